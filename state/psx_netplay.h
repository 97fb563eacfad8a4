// Netplay session layer. This build carries no netplay transport: every
// operation answers as if no session exists, so callers take their offline
// path. psx_netplay_start always fails (-1); its caller reports and stops.
#pragma once
#include "core/cpu_state.h"

// Netplay settings, filled at start-up by the frontend.
struct PsxNetplayConfig {
  s32 enabled;
  s32 slot;
  s32 slots;
  s32 input_player;  // -1 = choose from the players' devices
  s32 delay;
  s32 prediction;
  s32 force_turn;
  s32 transport;  // 0 none, 1 ice, 2 lan
  s32 mode;       // 0 delay-based lockstep, 1 rollback
  u32 session_id;
  char bind[64];
  char peer[64];
};

// One pad sample as netplay input capture exchanges it (8 bytes).
struct PsxNetPad {
  u16 buttons;  // active-low, 0xFFFF = released
  u8 lx, ly, rx, ry;
  u8 analog;
  u8 valid;
};
static_assert(sizeof(PsxNetPad) == 8, "PsxNetPad is an 8-byte sample");

// The listener binds to loopback unless the user names another address.
constexpr const char* kPsxNetplayDefaultBind = "127.0.0.1:7777";

// Zeroes the record, then: slots 2, input player -1, delay 2, prediction 4,
// session 1, bind kPsxNetplayDefaultBind. A null record is ignored.
void psx_netplay_config_defaults(PsxNetplayConfig* config);
// Overrides fields from PSX_NETPLAY and PSX_NET_*; a null record is ignored.
void psx_netplay_apply_env(PsxNetplayConfig* config);
// Valid 1; sticks within 23 of the centre become 0x80, all of them without
// analog.
void psx_netplay_normalize_pad(PsxNetPad* pad);
// Both pads to their session start state (nothing calls it offline).
void psx_netplay_release_pads();

// Start-button diagnostics (each switch on only for exactly "1").
int psx_start_bisect_enabled();
int psx_start_bisect_no_gc_update_in_admit();
int psx_start_bisect_no_tiphold_capture();
int psx_start_bisect_no_catchup();
int psx_start_bisect_no_replay_produce();
int psx_start_bisect_spin_log();
// One Start-sample line; a sample below 0 prints "na".
void psx_start_bisect_log(const char* path, u32 sim, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resim);
int psx_start_consumer_enabled();
u32 psx_start_consumer_offline_frame();
void psx_start_consumer_note(int slot, u32 sim, u16 buttons);
// Switches read again, counters back to 0 (tests).
void psx_netplay_diag_reset_for_tests();

int psx_netplay_active();
int psx_netplay_is_running();
int psx_netplay_is_host();
int psx_netplay_is_resimulating();
int psx_netplay_ice_failed();
int psx_netplay_peer_disconnected();
int psx_netplay_in_load_barrier();
int psx_netplay_consume_load_apply_failed();
int psx_netplay_needs_local_sample();
int psx_netplay_cd_bisect_active();
// Leaves the outputs untouched.
int psx_netplay_input_desync(u32* out_tick, u32* out_local, u32* out_remote);
int psx_netplay_request_save();
int psx_netplay_request_load();
int psx_netplay_start(const PsxNetplayConfig* config);
int psx_netplay_local_slot();
int psx_netplay_input_player();
u32 psx_netplay_sim_tick();
int psx_netplay_remote_lead();
int psx_netplay_catchup_budget();
u32 psx_netplay_resolved_through();
u32 psx_netplay_hash_confirm_through();
int psx_netplay_rollback_mode();
int psx_netplay_input_delay();
int psx_netplay_running_liveness_timeout_ms();
int psx_netplay_poll_admit();
const char* psx_netplay_transport_name();
// Writes 0xFFFF (nothing pressed) to a non-null out; returns 0.
int psx_netplay_live_pad_buttons(u16* out);
// "off" into the text (cut to size - 1), 0 into the non-null outputs.
void psx_netplay_admit_wait_info(char* text, int size, u32* out_sim, int* out_lead);
int psx_netplay_diag_snapshot(char* text, int size, u32* out_a, u32* out_b);

void psx_netplay_shutdown();
void psx_netplay_cold_reset();
void psx_netplay_diag_tick();
void psx_netplay_stage_local(const PsxNetPad* pad);
void psx_netplay_pad_trace_dev(int player, int source, const PsxNetPad* pad);
void psx_netplay_on_rb_snap_loaded();
void psx_netplay_hc_fork_recovery_restart();
void psx_netplay_hc_fork_recovery_clear();
void psx_netplay_cd_bisect_arm();
void psx_netplay_touch_peer_liveness();
void psx_netplay_bind_guest_saves();
void psx_netplay_pump();
void psx_netplay_finish_frame();
void psx_netplay_catchup_consume_frame();
void psx_netplay_wait_recv(int ms);
void psx_netplay_bind_cpu(CPUState* cpu);
void psx_netplay_poll_snap(CPUState* cpu, u32 hint);
