// TEMPORARY stand-ins for services being built on other branches right now
// (see pending_devices.h). Not weak on purpose: when a real definition
// lands the link fails until the matching stand-in here is deleted.
#include "frontend/pending_devices.h"

#include <cstdio>

// ---- save states, rewind, netplay and lobby (branch savestate)
void psx_netplay_config_defaults(PsxNetplayConfig* c) {
  if (!c) return;
  *c = PsxNetplayConfig{};
  c->slots = 2;
  c->input_player = -1;
  c->delay = 2;
  c->prediction = 4;
  c->session_id = 1;
  std::snprintf(c->bind, sizeof c->bind, "%s", "127.0.0.1:7777");
}
void savestate_set_disc_scope(int) {}
void savestate_configure(const char*, u32, u32, const char*, u32) {}
int savestate_request_load(int) { return 0; }
int psx_netplay_start(const PsxNetplayConfig*) { return -1; }
const char* psx_netplay_transport_name() { return "none"; }
u32 psx_netplay_sim_tick() { return 0; }
void psx_netplay_admit_wait_info(char* text, int size, u32* sim, int* lead) {
  if (text && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", "off");
  if (sim) *sim = 0;
  if (lead) *lead = 0;
}
void psx_netplay_cold_reset() {}
void psx_netplay_bind_guest_saves() {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_rewind_set_enabled(int) {}
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_configure(u32, u32) {}
void psx_rewind_shutdown() {}
void psx_lobby_set_disc_fp(const char*) {}
int psx_lobby_set_ready(int) { return -1; }
void psx_lobby_clear_launch_pending() {}
void psx_lobby_disconnect() {}
