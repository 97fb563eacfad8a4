#include "render_gl/vblank_step.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "core/fntrace.h"
#include "core/traps.h"
#include "diag/crash_trace.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"
#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "disc/cdrom.h"
#include "frontend/frontend_globals.h"
#include "frontend/frontend_service.h"
#include "frontend/guest_run.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "input/host_keymap.h"
#include "input/players.h"
#include "input/sio.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "platform/env.h"
#include "render_gl/display_cadence.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/frame_pacing.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "render_gl/present_helpers.h"
#include "render_gl/presentation.h"
#include "render_gl/savestate_menu_loop.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "render_gl/speed_control.h"
#include "render_gl/vblank_diag.h"
#include "state/netplay_frontend_glue.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/psx_rewind.h"
#include "state/psx_selfcheck.h"
#include "state/savestate_menu.h"

namespace {
VblankStepResult s_result{0, 0, -1, 0};
int s_menu_hotkey_was_down = 0;    // savestate_menu_poll_toggle_buttons::was_down
int s_rewind_hotkey_was_down = 0;  // rewind_poll_toggle_buttons::was_down
int s_netplay_depth24_present_skip = 0;
// The debug server's injected pad state, taken once per frame: a late
// re-sample of the host's pads in the same frame must not count it again.
u32 s_debug_pad_word = 0xFFFFFFFFu;
int s_debug_axes_set = 0;
u8 s_debug_axes[4] = {0x80, 0x80, 0x80, 0x80};
}  // namespace

static constexpr u16 kCtrlMask = KMOD_CTRL;  // either Ctrl key

const VblankStepResult& vblank_step_result() { return s_result; }

[[noreturn]] static void exit_after_window_close(const char* origin) {
  psx_crash_trace_set_exit_origin(origin);
  if (psx_netplay_active()) {
    if (g_netplay_vsync_forced_off) {
      g_netplay_vsync_forced_off = 0;
      apply_present_cadence();
    }
    psx_netplay_shutdown();
  }
  exit_run_now(origin);
}

// A termination signal asks for the same orderly end as closing the window.
static void soft_exit_check() {
  if (psx_crash_trace_soft_exit_requested()) exit_after_window_close("sdl_window_close");
}

static void cd_reinsert() {
  std::printf("[DEBUG] Forzando reinserción de CD...\n");
  debug_force_cd_reinsert();
  host_osd_push("CD reinsert", 1500);
}

static void toggle_fullscreen() {
  if (!sdl_window) return;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN) {
    SDL_SetWindowFullscreen(sdl_window, 0);
    host_osd_push("Windowed", 1500);
  } else {
    SDL_SetWindowFullscreen(sdl_window, g_fullscreen == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
    host_osd_push("Fullscreen", 1500);
  }
}

static bool hotkey(int action, const SDL_Keysym& k) {
  return host_keymap_match_event(action, k.sym, k.scancode, k.mod) != 0;
}

static void key_down(const SDL_KeyboardEvent& e) {
  const SDL_Keysym& k = e.keysym;
  const bool escape_netplay = k.sym == SDLK_ESCAPE && psx_netplay_active();
  const bool ctrl_c = k.sym == SDLK_c && (k.mod & kCtrlMask);
  if (e.repeat) {
    // A held key only repeats the volume steps.
    if (escape_netplay) exit_after_window_close("netplay_escape");
    if (ctrl_c) cd_reinsert();
    else if (hotkey(VolumeUp, k)) host_volume_adjust(+5);
    else if (hotkey(VolumeDown, k)) host_volume_adjust(-5);
    return;
  }
  if (escape_netplay) exit_after_window_close("netplay_escape");
  if (hotkey(Rewind, k)) {
    psx_rewind_toggle();
  } else if (hotkey(SaveStateMenu, k)) {
    if (psx_rewind_is_open()) return;
    if (savestate_menu_open) {
      savestate_menu_close_with_message();
    } else {
      savestate_menu_open_key = k.sym;
      savestate_menu_open = 1;
      savestate_menu_ignore_toggle_release = 1;
      psx_savestate_menu_set_state(1, savestate_menu_slot);
    }
  } else if (ctrl_c) {
    cd_reinsert();
  } else if (hotkey(DisplayPerf, k)) {
    vblank_diag_fps_toggle();
  } else if (hotkey(Scanlines, k)) {
    g_video_scanlines = !g_video_scanlines;
    gl_renderer_set_scanlines(g_video_scanlines ? 1 : 0, g_video_scanline_strength);
    char msg[48];
    std::snprintf(msg, sizeof msg, "Scanlines %s", g_video_scanlines ? "on" : "off");
    host_osd_push(msg, 1200);
  } else if (hotkey(VolumeUp, k)) {
    host_volume_adjust(+5);
  } else if (hotkey(VolumeDown, k)) {
    host_volume_adjust(-5);
  } else if (hotkey(Fullscreen, k)) {
    toggle_fullscreen();
  }
}

static void controller_removed(SDL_JoystickID id) {
  if (id != g_players[0].instance_id && id != g_players[1].instance_id) return;
  close_player(g_players[0]);
  close_player(g_players[1]);
  refresh_player_devices();
}

static void host_events_step() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_QUIT:
        exit_after_window_close("sdl_window_close");
      case SDL_CONTROLLERDEVICEADDED:
        refresh_player_devices();
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        controller_removed(ev.cdevice.which);
        break;
      case SDL_KEYDOWN:
        key_down(ev.key);
        break;
      default:
        break;
    }
  }
}

static void pad_hotkeys_step() {
  const int m = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
  if (m && !s_menu_hotkey_was_down && !psx_rewind_is_open()) {
    if (savestate_menu_open) {
      savestate_menu_close_with_message();
    } else {
      savestate_menu_open = 1;
      savestate_menu_ignore_toggle_release = 1;
      savestate_menu_open_key = 0;
      psx_savestate_menu_set_state(1, savestate_menu_slot);
    }
  }
  s_menu_hotkey_was_down = m;
  const int r = hotkey_pad_binding_down(g_hotkey_pad_rewind);
  if (r && !s_rewind_hotkey_was_down && !psx_rewind_is_open()) psx_rewind_toggle();
  s_rewind_hotkey_was_down = r;
}

// The rewind view's modal loop (the inert rewind interface never opens it).
static void rewind_modal_loop() {
  while (psx_rewind_is_open()) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      if (ev.type == SDL_QUIT) exit_after_window_close("sdl_window_close");
      if (ev.type == SDL_CONTROLLERDEVICEADDED) refresh_player_devices();
      if (ev.type == SDL_CONTROLLERDEVICEREMOVED) {
        close_player(g_players[0]);
        close_player(g_players[1]);
        refresh_player_devices();
      }
      if (ev.type == SDL_KEYDOWN && !ev.key.repeat && hotkey(Rewind, ev.key.keysym)) psx_rewind_toggle();
    }
    const u8* ks = SDL_GetKeyboardState(nullptr);
    int left = ks[SDL_SCANCODE_LEFT], right = ks[SDL_SCANCODE_RIGHT];
    int confirm = ks[SDL_SCANCODE_RETURN] | ks[SDL_SCANCODE_SPACE] | ks[SDL_SCANCODE_Z] | ks[SDL_SCANCODE_A];
    int cancel = ks[SDL_SCANCODE_ESCAPE] | ks[SDL_SCANCODE_BACKSPACE] | ks[SDL_SCANCODE_X] | ks[SDL_SCANCODE_B];
    if (SDL_GameController* c = g_players[0].controller) {
      const int lx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
      left |= SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_LEFT) | (lx < -16000);
      right |= SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) | (lx > 16000);
      confirm |= SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_A);
      cancel |= SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_B) |
                SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_BACK) |
                SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    }
    psx_rewind_nav_held(left, right, confirm, cancel, SDL_GetTicks64());
    rewind_pause_present();
    starvation_watchdog_heartbeat();
    freeze_heartbeat_modal_pass();
    SDL_Delay(8);
  }
}

// Multitap rule (offline): more than two local pads once the game runs.
static void multitap_rule() {
  if (g_offline_pad_count <= 2 || !fntrace_is_game_started() || sio_get_multitap()) return;
  sio_set_multitap(1);
  for (int pad = 0; pad < 2; ++pad) {
    if (sio_pad_on_multitap(pad) && sio_get_multitap_analog() == 0) {
      sio_set_pad_config_capable(pad, 0);
      sio_set_pad_analog(pad, 0, 0x80, 0x80, 0x80, 0x80);
    }
  }
}

static void take_debug_input() {
  s_debug_pad_word = debug_server_get_input_override();
  s_debug_axes_set = debug_server_get_axis_override(s_debug_axes);
}

// Injected input replaces what the host's pads gave port 1.
static void apply_debug_input() {
  if (s_debug_pad_word != 0xFFFFFFFFu) sio_set_pad_state_slot(0, static_cast<u16>(s_debug_pad_word));
  if (s_debug_axes_set) sio_set_pad_sticks(0, s_debug_axes[0], s_debug_axes[1], s_debug_axes[2], s_debug_axes[3]);
}

static void feed_pads() {
  u16 word = 0xFFFF;
  if (psx_selfcheck_mash_override(&word)) {
    apply_input_override_to_sio(word);
  } else if (g_headless) {
    // No host pads: nothing held and the sticks at rest, so that what the
    // debug server injected ends when it is cleared.
    for (int slot = 0; slot < 2; ++slot) {
      sio_set_pad_state_slot(slot, 0xFFFF);
      sio_set_pad_sticks(slot, 0x80, 0x80, 0x80, 0x80);
    }
  } else {
    sample_pad_into_sio();
  }
  if (__builtin_expect(g_debug_server_live != 0, 0)) apply_debug_input();
}

static void pads_step() {
  s_result.netplay = psx_netplay_active() != 0 ? 1 : 0;
  if (s_result.netplay) {
    psx_netplay_finish_frame();
    return;
  }
  multitap_rule();
  if (!psx_selfcheck_replay_input()) {
    if (__builtin_expect(g_debug_server_live != 0, 0)) take_debug_input();
    feed_pads();
  }
  psx_selfcheck_finish_frame(g_offline_pad_count > 2 && sio_get_multitap() == 0 ? 1 : 0);
}

static void pace(double period_ms) {
  const u64 t0 = psx_host_perf_counter();
  frame_pacer_wait(&s_frame_pacer, period_ms);
  vblank_diag_add_ticks(&g_runtime_perf.pacer_ticks, t0);
}

static bool interpolation_owns_cadence() {
  return g_frame_interpolation && g_gl_active && gl_renderer_interpolation_owns_cadence();
}

// The debug server's turbo flag holds the key for as long as it is set.
static int turbo_key_held() {
  if (g_debug_server_live && debug_server_turbo_enabled()) return 1;
  if (sdl_window && !(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS)) return 0;
  return host_keymap_down(Turbo, SDL_GetKeyboardState(nullptr), SDL_GetModState());
}

// Netplay movie divisor: under netplay a 24-bit movie is shown at a
// fraction of its frames. 1 when this vblank presents nothing.
static int netplay_movie_divisor_step() {
  static int divisor = -1;
  if (!(psx_netplay_active() && gpu_display_is_depth24() && mdec_recently_active(8))) {
    if (!psx_netplay_active()) s_netplay_depth24_present_skip = 0;
    return 0;
  }
  if (divisor < 0) {
    divisor = 2;
    const char* v = std::getenv("PSX_NET_FMV_PRESENT_DIV");
    unsigned n = 0;
    if (v && *v && std::sscanf(v, "%u", &n) == 1 && n >= 1 && n <= 8) divisor = static_cast<int>(n);
  }
  if (divisor <= 1) return 0;
  if (s_netplay_depth24_present_skip > 0) {
    --s_netplay_depth24_present_skip;
    return 1;
  }
  s_netplay_depth24_present_skip = divisor - 1;
  return 0;
}

// Step 14: speed control. 1 when this vblank ends without a present;
// *paced says a pacing wait already ran.
static int speed_skip_step(int turbo, int skipping, int* paced) {
  const FastForwardStep ff = fast_forward_step(turbo_key_held());
  if (ff.held) {
    if (ff.wait_ms > 0) {
      pace(ff.wait_ms);
      latency_ring_mark(1);
    }
    if (ff.skip) return 1;
    *paced = 1;
  }
  if (turbo) {
    double wait_ms = 0;
    const int skip = load_accel_present_step(&wait_ms);
    // A vblank fast forward has paced is not paced a second time.
    if (wait_ms > 0 && !*paced) {
      pace(wait_ms);
      latency_ring_mark(1);
      *paced = 1;
    }
    if (skip) return 1;
  }
  if (movie_present_skip_step(skipping)) return 1;
  netplay_movie_divisor_step();
  return 0;
}

static void pacing_and_late_input(int paced) {
  if (!paced && !interpolation_owns_cadence() && g_frame_period_ms > 0) pace(g_frame_period_ms);
  latency_ring_mark(1);
  if (!g_low_latency_input || psx_selfcheck_input_locked()) return;
  // Sample again after the wait: the guest reads the freshest input.
  SDL_GameControllerUpdate();
  SDL_PumpEvents();
  feed_pads();
  latency_ring_restamp_input();
}

static void steps_until_present(int* turbo) {
  vblank_diag_perf_step();
  runtime_perf_diag_tick();
  vblank_diag_fps_sample();
  vblank_diag_stack_sample();

  u64 t0 = psx_host_perf_counter();
  overlay_autocapture_tick();
  vblank_diag_add_ticks(&g_runtime_perf.autocapture_ticks, t0);
  if (const CodeProvider* provider = code_provider_active(); provider && provider->poll) {
    t0 = psx_host_perf_counter();
    provider->poll();
    vblank_diag_add_ticks(&g_runtime_perf.provider_poll_ticks, t0);
  }

  soft_exit_check();
  if (!g_headless) {
    host_events_step();
    pad_hotkeys_step();
    psx_rewind_note_frame();
    psx_rewind_present_tick(SDL_GetTicks64());
    if (savestate_menu_open) {
      while (savestate_menu_open) savestate_menu_run_modal();
      savestate_menu_set_input_guards();
    }
    if (psx_rewind_is_open()) {
      rewind_modal_loop();
      savestate_menu_set_input_guards();
    }
  }
  pads_step();
  if (!g_headless) {
    rumble_update_player(0);
    rumble_update_player(1);
  }

  const bool resim = psx_netplay_is_resimulating() || psx_selfcheck_resim_active();
  latency_ring_frame_begin();
  if (!resim) cdrom_savestate_boost_vblank();
  *turbo = speed_loads_step();
  const int skipping = movie_autoskip_step();
  if (!resim) audio_gate_step(*turbo, skipping);

  if (g_headless) {
    s_result.tail_skip = 1;
    return;
  }
  if (sdl_window) refresh_host_display_cadence(0, 0);
  int paced = 0;
  if (speed_skip_step(*turbo, skipping, &paced)) {
    s_result.tail_skip = 1;
    return;
  }
  if (!psx_netplay_active() && !psx_selfcheck_resim_active()) pacing_and_late_input(paced);
  // By index: a hook may register another one.
  for (size_t i = 0; i < mod_frame_hooks::hooks.size(); ++i) mod_frame_hooks::hooks[i]();
  adaptive_display_aspect_step();
  s_result.presented = present_vblank_frame() != PresentOutcome::kHeld ? 1 : 0;
}

static void end_of_step(int turbo) {
  vblank_diag_end_of_step();
  post_load_probe_on_vblank(turbo, s_result.presented);
}

void sdl_vblank_present_body() {
  s_result = VblankStepResult{0, 0, -1, 0};
  psx_scheduler_top_level_resume_clear();
  // The frame that just ended goes into the debug server's rings under its
  // own number, before the count moves on.
  if (__builtin_expect(g_debug_server_live != 0, 0)) debug_server_record_frame();
  ++s_frame_count;
  int turbo = 0;
  try {
    steps_until_present(&turbo);
  } catch (...) {
    end_of_step(turbo);
    throw;
  }
  end_of_step(turbo);
}

void sdl_vblank_present() {
  sdl_vblank_present_body();
  psx_selfcheck_flush_load();
  // Offline, all pacing happened inside the step.
  if (!s_result.netplay) return;
  if (!psx_return_to_lobby_requested() && psx_netplay_active()) netplay_barrier_admit(s_result.admission_frame);
  psx_netplay_rb_flush_resume();
  if (s_result.tail_skip || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
      psx_netplay_rb_tip_holding())
    return;
  if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() > 0) {
    psx_netplay_catchup_consume_frame();
    return;
  }
  if (!interpolation_owns_cadence() && g_frame_period_ms > 0) pace(g_frame_period_ms);
  latency_ring_mark(1);
}
