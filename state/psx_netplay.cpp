// Netplay session layer without a transport: fixed "no session" answers.
#include "state/psx_netplay.h"

#include <algorithm>
#include <cstring>

// Must run before psx_netplay_apply_env: it overwrites the whole record, so it would wipe out
// overrides already applied.
void psx_netplay_config_defaults(PsxNetplayConfig* c) {
  if (c == nullptr) return;
  // Clearing comes first because the assignments below set only the fields whose default is not
  // zero. Enabled, slot, force_turn, transport, mode and the peer text keep this zero.
  std::memset(c, 0, sizeof *c);
  c->slots = 2;
  c->input_player = -1;
  c->delay = 2;
  c->prediction = 4;
  c->session_id = 1;
  // strcpy checks no bounds. The default takes 15 bytes with its terminator, and a replacement
  // must stay within the 64 bytes of the field.
  std::strcpy(c->bind, kPsxNetplayDefaultBind);
}

int psx_netplay_active() { return 0; }
int psx_netplay_is_running() { return 0; }
int psx_netplay_is_host() { return 0; }
int psx_netplay_is_resimulating() { return 0; }
int psx_netplay_ice_failed() { return 0; }
int psx_netplay_peer_disconnected() { return 0; }
int psx_netplay_in_load_barrier() { return 0; }
int psx_netplay_consume_load_apply_failed() { return 0; }
int psx_netplay_needs_local_sample() { return 0; }
int psx_netplay_cd_bisect_active() { return 0; }
int psx_netplay_input_desync(u32*, u32*, u32*) { return 0; }
int psx_netplay_request_save() { return 0; }
int psx_netplay_request_load() { return 0; }
int psx_netplay_start(const PsxNetplayConfig*) { return -1; }
int psx_netplay_local_slot() { return -1; }
// Answers 0, not the -1 that the configuration uses for an automatic choice.
int psx_netplay_input_player() { return 0; }
u32 psx_netplay_sim_tick() { return 0; }
int psx_netplay_remote_lead() { return 0; }
int psx_netplay_catchup_budget() { return 0; }
u32 psx_netplay_resolved_through() { return 0; }
u32 psx_netplay_hash_confirm_through() { return 0; }
int psx_netplay_rollback_mode() { return 0; }
// Equals the default delay in the configuration but is a constant: a delay set through the
// environment does not show here.
int psx_netplay_input_delay() { return 2; }
int psx_netplay_running_liveness_timeout_ms() { return 1500; }
// Answers 1 where the session queries above answer 0: with no peer to wait for, the frame is
// admitted on the first poll.
int psx_netplay_poll_admit() { return 1; }
const char* psx_netplay_transport_name() { return "none"; }

int psx_netplay_live_pad_buttons(u16* out) {
  // Buttons are active-low, so all bits set means nothing is held. A zero here would read as every
  // button pressed.
  if (out != nullptr) *out = 0xFFFF;
  return 0;
}

// "off" cut to fit: nothing for no room, an empty text for one byte.
static void put_off(char* text, int size) {
  // The size is tested before the subtraction below, which in size_t would wrap to a huge value
  // for size 0.
  if (text == nullptr || size <= 0) return;
  // One byte stays reserved for the terminator: size 4 or more copies all 3 letters, size 3 copies
  // "of", size 1 copies none.
  const size_t n = std::min<size_t>(3, static_cast<size_t>(size) - 1);
  std::memcpy(text, "off", n);
  // n is at most size - 1, so the terminator lands inside the buffer even when the text was cut.
  text[n] = 0;
}

void psx_netplay_admit_wait_info(char* text, int size, u32* out_sim, int* out_lead) {
  // Text and numbers are handled separately, so a caller can pass null for the ones it does not
  // want.
  put_off(text, size);
  if (out_sim != nullptr) *out_sim = 0;
  if (out_lead != nullptr) *out_lead = 0;
}

int psx_netplay_diag_snapshot(char* text, int size, u32* out_a, u32* out_b) {
  put_off(text, size);
  if (out_a != nullptr) *out_a = 0;
  if (out_b != nullptr) *out_b = 0;
  return 0;
}

void psx_netplay_shutdown() {}
void psx_netplay_cold_reset() {}
void psx_netplay_diag_tick() {}
void psx_netplay_stage_local(const PsxNetPad*) {}
void psx_netplay_pad_trace_dev(int, int, const PsxNetPad*) {}
void psx_netplay_on_rb_snap_loaded() {}
void psx_netplay_hc_fork_recovery_restart() {}
void psx_netplay_hc_fork_recovery_clear() {}
void psx_netplay_cd_bisect_arm() {}
void psx_netplay_touch_peer_liveness() {}
void psx_netplay_bind_guest_saves() {}
void psx_netplay_pump() {}
void psx_netplay_finish_frame() {}
void psx_netplay_catchup_consume_frame() {}
void psx_netplay_wait_recv(int) {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_poll_snap(CPUState*, u32) {}
