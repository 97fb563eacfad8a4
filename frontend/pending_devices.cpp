// TEMPORARY stand-ins for services being built on other branches right now
// (see pending_devices.h). Not weak on purpose: when a real definition
// lands the link fails until the matching stand-in here is deleted.
#include "frontend/pending_devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/crash_trace.h"
#include "diag/device_trace.h"
#include "frontend/guest_run.h"
#include "frontend/frontend_globals.h"

// ---- SPU and its host audio pump (branch spu)
void spu_init() {}
int s_audio_gate = 0;
void sdl_audio_pump(bool) {}
void sdl_audio_pump_midframe() {}

// ---- serial port, pads, memory cards (branch sio)
static int s_multitap_analog = 1;
void sio_init() {}
void sio_set_pad_connected(int, int) {}
void sio_set_pad_analog(int, int, int, int, int, int) {}
void sio_set_pad_config_capable(int, int) {}
int sio_pad_on_multitap(int) { return 0; }
int sio_get_multitap_analog() { return s_multitap_analog; }
void sio_set_multitap_analog(int on) { s_multitap_analog = on; }
void sio_set_multitap_port(int) {}
void sio_set_legacy_cfg(int) {}
void sio_netplay_canonicalize_session_pads(int) {}
void memcard_init_slots(const char*, const MemcardSlotConfig*) {}
void memcard_flush_all() {}

// ---- host input (branch input)
PlayerInput g_players[2] = {{0, {}, 1, 3277, nullptr, -1, 0, 0, 0, 0},
                            {0, {}, 1, 3277, nullptr, -1, 0, 0, 0, 0}};
void load_input_config(const char*) {}
void refresh_player_devices() {}
void close_player(PlayerInput& p) {
  if (p.controller) SDL_GameControllerClose(p.controller);
  p.controller = nullptr;
  p.instance_id = -1;
  p.rumble_small = p.rumble_large = p.rumble_valid = p.rumble_refusal_logged = 0;
}
void host_keymap_load(const char*) {}
bool dev_any_input_enabled() { return false; }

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
void psx_netplay_shutdown() {}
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

// ---- per-vblank step and presentation (branch present)
double g_host_refresh_hz = 0.0;
int g_netplay_vsync_forced_off = 0;
int g_turbo_loads_enabled = 0;
int g_turbo_audio_sink_enabled = 0;
int g_ws_engaged = 0;
int present_effective_swap_interval() { return 0; }
int present_vsync_owns_cadence() { return 0; }
void refresh_host_display_cadence(int, int) {}
void apply_present_cadence() {}

// Counts frames and ends the run in order when the window is closed or a
// termination signal came in; presents nothing.
void sdl_vblank_present() {
  static bool claimed = false;
  if (!claimed) {
    psx_crash_trace_claim_soft_exit();
    claimed = true;
  }
  ++s_frame_count;
  bool quit = psx_crash_trace_soft_exit_requested() != 0;
  if (!g_headless && SDL_WasInit(SDL_INIT_VIDEO)) {
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if (e.type == SDL_QUIT) quit = true;
  }
  if (!quit) return;
  psx_crash_trace_set_exit_origin("sdl_window_close");
  shutdown_runtime();
  std::exit(0);
}
