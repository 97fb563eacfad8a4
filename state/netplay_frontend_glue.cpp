/*
 * Keeps the guest waiting at a frame boundary while the netplay session is pumped, the local pad
 * is staged and admission is polled, until the next frame is admitted or a lobby return is
 * requested. A disconnect, a failed load, a timeout, a window close or Escape ends the process
 * instead, through one exit path that does not return. While the wait lasts, the last picture can
 * be presented again at a limited rate, and those presents feed the same gap timing as others. The
 * remaining functions set the local viewport's aspect, read Start directly from the devices and
 * move the simulation to the software GPU.
 */
#include "state/netplay_frontend_glue.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/traps.h"
#include "diag/crash_trace.h"
#include "frontend/frontend_globals.h"
#include "frontend/frontend_service.h"
#include "frontend/guest_run.h"
#include "frontend/host_window.h"
#include "gpu/gpu_ws.h"
#include "input/players.h"
#include "input/psx_keybinds.h"
#include "render_gl/display_cadence.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "render_gl/present_helpers.h"
#include "render_gl/presentation.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"

// game.toml [netplay] local_viewport_aspect: 0 none, 1 "16:9", 2 "21:9",
// 3 "adaptive" (the start-up sets it).
extern int g_netplay_local_viewport_aspect;

namespace {

// The limits are compared with a strict greater-than, so 89999 fires from 90000 ms on and 19999
// from 20000 ms on.
constexpr u64 kBarrierLimitMs = 89999;
constexpr u64 kAdmitLimitMs = 19999;
constexpr int kGapSlots = 128;

// -1 means the environment has not been read yet; the answer is then kept, so later changes to the
// variable have no effect.
int s_timing = -1;
u32 s_gaps[kGapSlots];
int s_gap_count = 0;
u64 s_last_present_ms = 0;
u64 s_last_hold_ms = 0;
int s_sw_gpu_locked = 0;

// Admission timing totals (PSX_NETPLAY_TIMING).
struct AdmitTiming {
  // Units differ here: the tick fields hold performance counter ticks, wait_ms holds milliseconds.
  u64 entry_ticks = 0;
  u64 frames = 0;
  u64 guest_ticks = 0;
  u64 wait_ms = 0;
  bool ended_before = false;
  u64 last_end_ticks = 0;
};
AdmitTiming s_admit;
bool s_desync_noted = false;

bool timing_on() {
  if (s_timing < 0) {
    const char* v = std::getenv("PSX_NETPLAY_TIMING");
    s_timing = v != nullptr && v[0] != 0 && v[0] != '0' ? 1 : 0;
  }
  return s_timing == 1;
}

// Restores the present cadence before the session is shut down, and never returns, so callers need
// no code after it.
[[noreturn]] void leave(const char* origin) {
  psx_crash_trace_set_exit_origin(origin);
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = 0;
    apply_present_cadence();
  }
  psx_netplay_shutdown();
  netplay_soft_exit();
}

// The format must take %u, %s and %d in that order; it is not a literal at the call, so the
// compiler may not catch a mismatch.
void stall_line(const char* fmt) {
  char stall[64];
  u32 sim = 0;
  int lead = 0;
  psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
  std::fprintf(stderr, fmt, sim, stall[0] ? stall : "?", lead);
}

// Buttons are active low (a held Start is bit 0x0008 clear), so 0xFFFF holds nothing down.
PsxNetPad neutral_pad() { return PsxNetPad{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}; }

// Only pad -1 outside headless mode reads devices; any other value stages the neutral pad. The
// player's own slot is tried first, then the other one, and if both fail the sample is reset so
// that nothing left by a failed capture is staged.
void stage_local_sample(int pad) {
  PsxNetPad sample = neutral_pad();
  if (!g_headless && pad == -1) {
    const int own = psx_netplay_input_player() == 1 ? 1 : 0;
    if (!capture_pad_slot_exclusive(own, &sample, 0) &&
        !capture_pad_slot_exclusive(1 - own, &sample, 0))
      sample = neutral_pad();
    psx_netplay_normalize_pad(&sample);
    psx_netplay_pad_trace_dev(own, 0, &sample);
    if (psx_start_bisect_enabled())
      psx_start_bisect_log("cap", psx_netplay_sim_tick(), netplay_sdl_start_held(own),
                           (sample.buttons & 0x0008) == 0, -1, -1, 0,
                           psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
  }
  psx_netplay_stage_local(&sample);
}

// Drains the whole SDL queue, so event types not handled here are dropped during the wait.
void poll_admission_events() {
  if (g_headless) return;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT) leave("sdl_window_close");
    if (ev.type == SDL_KEYDOWN && ev.key.keysym.sym == SDLK_ESCAPE) leave("netplay_barrier_escape");
    if (ev.type == SDL_CONTROLLERDEVICEADDED || ev.type == SDL_CONTROLLERDEVICEREMOVED)
      refresh_player_devices();
  }
  if (!psx_start_bisect_no_gc_update_in_admit()) SDL_GameControllerUpdate();
}

}  // namespace

void netplay_barrier_admit(int pad) {
  // Pumping first brings pending system events into the queue, so the flush also removes a quit
  // that was already waiting; one arriving during the wait still ends the session.
  SDL_PumpEvents();
  SDL_FlushEvent(SDL_QUIT);
  const u64 start = SDL_GetTicks64();
  if (timing_on()) {
    s_admit.entry_ticks = psx_host_perf_counter();
    // Guest time runs from the end of one admission to the next entry, so the first entry has
    // nothing to measure.
    if (s_admit.ended_before) {
      ++s_admit.frames;
      s_admit.guest_ticks += s_admit.entry_ticks - s_admit.last_end_ticks;
    }
  }
  u64 link_up_at = 0, last_wait_line = 0;
  bool first = true;
  for (;;) {
    const u64 now = SDL_GetTicks64();
    // Sampled before the pump, so a link that comes up inside the pump counts from the next pass.
    const bool up = psx_netplay_is_running() != 0;
    psx_netplay_pump();
    if (first) psx_netplay_touch_peer_liveness();
    first = false;
    if (up && link_up_at == 0) link_up_at = now;
    if (psx_netplay_peer_disconnected()) leave("netplay_peer_disconnect");
    if (psx_netplay_consume_load_apply_failed()) leave("netplay_load_failed");
    if (psx_netplay_in_load_barrier() && now - start > kBarrierLimitMs) {
      stall_line("korvalith: netplay state barrier timeout sim=%u stall=%s lead=%d — returning to lobby\n");
      leave("netplay_load_stall");
    }
    if (!up && now - start > kBarrierLimitMs) {
      stall_line("korvalith: netplay link stall timeout sim=%u stall=%s lead=%d — returning to lobby\n");
      leave("netplay_link_stall");
    }
    // The clock for this limit starts when this call first sees the link up: a link up 30 s after
    // entry has until 50 s after entry.
    if (up && now - link_up_at > kAdmitLimitMs) {
      stall_line("korvalith: netplay admit stall timeout sim=%u stall=%s lead=%d — returning to lobby\n");
      leave("netplay_admit_stall");
    }
    // last_wait_line starts at 0, so once SDL's clock has reached 2000 the first line appears as
    // soon as time moves past the start; later ones are at least 2 s apart.
    if (now - last_wait_line >= 2000 && now != start) {
      char stall[64];
      u32 sim = 0;
      int lead = 0;
      psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
      std::fprintf(stderr, "korvalith: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n",
                   sim, stall[0] ? stall : "?", lead,
                   static_cast<unsigned long long>(now - (up ? link_up_at : start)),
                   up ? "" : ", linking");
      last_wait_line = now;
    }
    psx_lobby_pump();
    u32 tick = 0, local = 0, remote = 0;
    // A desync stages no sample and is printed once until the next admission. The loop goes on, so
    // the limits above still apply.
    if (psx_netplay_input_desync(&tick, &local, &remote)) {
      if (!s_desync_noted)
        std::printf("korvalith: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n",
                    tick, local, remote);
      s_desync_noted = true;
      SDL_Delay(16);
    } else if (psx_netplay_needs_local_sample() ||
               (psx_netplay_rb_tip_holding() && !psx_start_bisect_no_tiphold_capture())) {
      stage_local_sample(pad);
    } else if (psx_start_bisect_spin_log() && !g_headless) {
      psx_start_bisect_log("spin", psx_netplay_sim_tick(), netplay_sdl_start_held(0), -1, -1, -1,
                           0, psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
    }
    // Polled after staging, so a sample staged in this pass is already there. The timing totals
    // change only on an admission.
    if (psx_netplay_poll_admit()) {
      s_desync_noted = false;
      if (timing_on()) {
        s_admit.wait_ms += SDL_GetTicks64() - start;
        s_admit.last_end_ticks = psx_host_perf_counter();
        s_admit.ended_before = true;
      }
      return;
    }
    psx_netplay_rb_flush_resume();
    poll_admission_events();
    // This return comes without an admission and the function gives no result, so the caller has
    // to look at the request itself.
    if (psx_return_to_lobby_requested()) return;
    if (psx_netplay_rb_tip_holding() || psx_netplay_rb_media_kf_busy() ||
        (psx_netplay_rb_fmv_media_active() && psx_netplay_rb_active() &&
         !psx_netplay_is_resimulating()))
      netplay_hold_last_present_tick();
    psx_netplay_wait_recv(1);
    starvation_watchdog_heartbeat();
  }
}

// For example, 16.68 gives 17, 4.0 gives 8 and 50.0 gives 33.
int netplay_hold_interval_ms(double period) {
  const long ms = std::lround(period);
  return static_cast<int>(ms < 8 ? 8 : ms > 33 ? 33 : ms);
}

void netplay_hold_last_present_tick() {
  const int interval = netplay_hold_interval_ms(g_frame_period_ms);
  // Done before the rate check, so interpolation is suspended even on a call that presents
  // nothing.
  if (g_gl_active) gl_renderer_set_interpolation_suspended(1);
  const u64 now = SDL_GetTicks64();
  // 0 means no held present yet, so the first one goes out at once; with an interval of 17 ms,
  // calls 1 ms apart then present on every 17th.
  if (s_last_hold_ms != 0 && now - s_last_hold_ms < static_cast<u64>(interval)) return;
  if (g_gl_active) {
    gl_renderer_present_hold_last();
  } else if (!g_vk_active && sdl_renderer && sdl_texture) {
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    present_copy_held_frame();
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
  } else {
    // With no path to present on, neither the gap record nor the hold time is touched.
    return;
  }
  netplay_note_present();
  s_last_hold_ms = now;
}

u64 netplay_note_present() {
  if (!psx_netplay_active() || !timing_on()) return 0;
  u64 now = SDL_GetTicks64();
  // 0 is reserved for timing being off and for no present yet.
  if (now == 0) now = 1;
  // Keeps the first 128 gaps and ignores later ones; it does not wrap round.
  if (s_last_present_ms != 0 && s_gap_count < kGapSlots)
    s_gaps[s_gap_count++] = static_cast<u32>(now - s_last_present_ms);
  s_last_present_ms = now;
  return now;
}

// Hands out the static array itself, not a copy, so later presents may add entries behind the
// returned count.
int netplay_present_gaps(const u32** gaps) {
  if (gaps) *gaps = s_gaps;
  return s_gap_count;
}

void apply_netplay_local_viewport_aspect(bool on) {
  const int choice = g_netplay_local_viewport_aspect;
  // Turning the viewport off leaves the video aspect globals as they were last set.
  if (!on || g_netplay_local_viewport != 1 || choice < 1 || choice > 3) {
    gpu_ws_set_netplay_local_viewport(0, 0);
    return;
  }
  gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot());
  // Choices 1 and 3 both start at 16:9; the adaptive one may then widen up to 21:9.
  const int num = choice == 2 ? 21 : 16, den = 9;
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  g_ws_adaptive_view = choice == 3;
  std::printf("korvalith: mod selected fixed display aspect %u:%u\n", num, den);
  if (choice == 3) {
    g_ws_adaptive_max_num = 21;
    g_ws_adaptive_max_den = 9;
    std::printf("korvalith: mod selected adaptive display aspect (initial %d:%d, range 4:3 through "
                "%u:%u)\n",
                16, 9, 21u, 9u);
  }
  gl_renderer_set_display_aspect(num, den);
}

void netplay_soft_exit() {
  shutdown_runtime();
  psx_crash_trace_begin_exit();
  // std::exit runs static destructors but does not unwind the stack, so locals of the callers are
  // not destroyed.
  std::exit(0);
}

int netplay_sdl_start_held(int player) {
  if (player < 0 || player > 1) return 0;
  const PlayerInput& p = g_players[player];
  // The pad word is active low and the key bindings count players from 1, hence the + 1 and the
  // test for a clear bit.
  if (p.kind == kDeviceKeyboard)
    return (psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), player + 1) & 0x0008) == 0 ? 1 : 0;
  if (p.kind == kDeviceController && p.controller != nullptr)
    return SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_START) ? 1 : 0;
  return 0;
}

void psx_frontend_netplay_force_sw_gpu() {
  // Once locked, a repeat call only sets the simulation scale back to 1.
  if (s_sw_gpu_locked) {
    s_netplay_sim_native_scale = 1;
    return;
  }
  if (g_gl_active) {
    gl_renderer_sync_cpu();
    s_netplay_gl_present = 1;
    s_netplay_sim_native_scale = 1;
    // Only the presented picture is scaled, within 1 to 4 (a setting of 8 becomes 4); the
    // simulation stays at 1.
    g_video_scale = g_video_scale < 1 ? 1 : g_video_scale > 4 ? 4 : g_video_scale;
    std::printf("korvalith: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO "
                "readback)\n",
                g_video_scale);
    s_sw_gpu_locked = 1;
    return;
  }
  s_netplay_sim_native_scale = 1;
  if (ensure_sw_sdl_present() == 0) {
    std::printf("korvalith: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
    // Locked only on success, so a failed present path is tried again on the next call.
    s_sw_gpu_locked = 1;
  } else {
    std::printf("korvalith: netplay SW GPU forced but present path failed (expect black/empty "
                "window — will retry)\n");
  }
}
