// TEMPORARY. Services that other engineers are building right now on their
// own branch (save states with the inert netplay interface), declared by the
// names and signatures the start-up calls them with. The stand-ins the vblank
// step needs too are in render_gl/pending_vblank_services.h; the rest are in
// frontend/pending_devices.cpp. When that branch lands, both go, and the
// callers include the real headers.
#pragma once
#include "core/cpu_state.h"
#include "render_gl/pending_vblank_services.h"

// ---- save states, rewind and the inert netplay and lobby interface
struct PsxNetplayConfig {
  s32 enabled;
  s32 slot;
  s32 slots;
  s32 input_player;  // -1: choose from the players' devices
  s32 delay;
  s32 prediction;
  s32 force_turn;
  s32 transport;  // 0 none, 1 ice, 2 lan
  s32 mode;       // 0 delay-based lockstep, 1 rollback
  u32 session_id;
  char bind[64];
  char peer[64];
};
void psx_netplay_config_defaults(PsxNetplayConfig* config);
void savestate_set_disc_scope(int disc);
void savestate_configure(const char* root, u32 bios_checksum, u32 entry_pc, const char* bios_token,
                         u32 reference_word_sum);
int savestate_request_load(int slot);
int psx_netplay_start(const PsxNetplayConfig* config);
const char* psx_netplay_transport_name();
u32 psx_netplay_sim_tick();
void psx_netplay_admit_wait_info(char* text, int size, u32* sim, int* lead);
void psx_netplay_cold_reset();
void psx_netplay_bind_guest_saves();
void psx_netplay_bind_cpu(CPUState* cpu);
void psx_rewind_set_enabled(int on);
void psx_rewind_set_depth(int frames);
void psx_rewind_set_interval(int frames);
void psx_rewind_configure(u32 bios_checksum, u32 entry_pc);
void psx_rewind_shutdown();
void psx_lobby_set_disc_fp(const char* fingerprint);
int psx_lobby_set_ready(int ready);
void psx_lobby_clear_launch_pending();
void psx_lobby_disconnect();
