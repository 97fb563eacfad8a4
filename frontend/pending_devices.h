// TEMPORARY. Services that other engineers are building right now on their
// own branches (SPU, serial port and memory cards, host input, save states
// with the inert netplay interface, the per-vblank step and presentation),
// declared by the names and signatures the start-up calls them with.
// frontend/pending_devices.cpp holds stand-ins; when those branches land,
// this header and that file go, and the callers include the real headers.
#pragma once
#include <SDL.h>

#include "core/cpu_state.h"

// ---- SPU and its host audio pump
void spu_init();
extern int s_audio_gate;  // 0 normal, 1 muted, 2 sink
void sdl_audio_pump(bool sink);
void sdl_audio_pump_midframe();

// ---- serial port, pads and memory cards
void sio_init();
void sio_set_pad_connected(int slot, int on);
void sio_set_pad_analog(int slot, int analog, int lx, int ly, int rx, int ry);
void sio_set_pad_config_capable(int slot, int on);
int sio_pad_on_multitap(int slot);
int sio_get_multitap_analog();
void sio_set_multitap_analog(int on);
void sio_set_multitap_port(int on);
void sio_set_legacy_cfg(int on);
void sio_netplay_canonicalize_session_pads(int count);
// One memory-card slot: its image file (null: "<dir>/card<n>.mcd") and
// whether the slot holds a card at all.
struct MemcardSlotConfig {
  const char* path;
  int enabled;
};
void memcard_init_slots(const char* dir, const MemcardSlotConfig slots[2]);
void memcard_flush_all();

// ---- host input
struct PlayerInput {
  int kind;       // 0 none, 1 keyboard, 2 game controller
  char guid[40];  // the one controller to bind; empty: any
  int pad_mode;   // 1 analog, 2 digital
  int deadzone;
  SDL_GameController* controller;
  int instance_id;
  u8 rumble_small, rumble_large, rumble_valid, rumble_refusal_logged;
};
extern PlayerInput g_players[2];
void load_input_config(const char* argv0);
void refresh_player_devices();
void close_player(PlayerInput& player);
void host_keymap_load(const char* path);
bool dev_any_input_enabled();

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
void psx_netplay_shutdown();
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

// ---- per-vblank step, display cadence, speed control
void sdl_vblank_present();
int present_effective_swap_interval();
int present_vsync_owns_cadence();
void refresh_host_display_cadence(int force, int display_changed);
void apply_present_cadence();
extern double g_host_refresh_hz;
extern int g_netplay_vsync_forced_off;
extern int g_turbo_loads_enabled;
extern int g_turbo_audio_sink_enabled;
extern int g_ws_engaged;
