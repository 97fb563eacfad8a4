/*
 * Matches frame pacing to the display's refresh rate and decides whether vsync may time the
 * frames. refresh_host_display_cadence probes the display and hands the result to
 * host_display_cadence_update, which sets g_frame_period_ms and then has apply_present_cadence
 * pass the swap interval to the active renderer. The choice rests on shared globals, so code that
 * changes one of them must call apply_present_cadence for the renderer to follow.
 */
#include "render_gl/display_cadence.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu_vk_renderer.h"
#include "render_gl/gpu_gl_renderer.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"

double g_host_refresh_hz = 0.0;
// No valid SDL display index is -1, so the first successful probe counts as a new display.
int g_host_refresh_display_idx = -1;
u64 g_host_refresh_last_probe_ms = 0;
int g_present_vsync_disabled = 0;
int g_netplay_vsync_forced_off = 0;

static bool within_two_percent(double hz, double guest_hz) {
  // For a 60 Hz guest this accepts 58.8 to 61.2 Hz; a 50 Hz guest on a 60 Hz panel is refused.
  return std::fabs(hz - guest_hz) <= 0.02 * guest_hz;
}

int present_vsync_owns_cadence() {
  if (g_video_vsync == 0 || !(g_frame_period_ms > 0)) return 0;
  if (g_present_vsync_disabled || g_frame_interpolation || g_netplay_vsync_forced_off) return 0;
  if (psx_netplay_active()) return 0;
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(g_host_refresh_hz > 0) || !(g_guest_frame_period_ms > 0)) return 0;
  return within_two_percent(g_host_refresh_hz, 1000.0 / g_guest_frame_period_ms) ? 1 : 0;
}

int psx_present_vsync_owns_cadence() { return present_vsync_owns_cadence(); }

int present_effective_swap_interval() {
  if (g_netplay_vsync_forced_off) return 0;
  return present_vsync_owns_cadence() ? g_video_vsync : 0;
}

void apply_present_cadence() {
  const int interval = g_netplay_vsync_forced_off ? 0 : present_effective_swap_interval();
  if (g_gl_active)
    gl_renderer_set_swap_interval(interval);
  else if (g_vk_active)
    vk_renderer_set_present_mode(interval);
  // SDL's renderer is given only on or off, so an interval of 2 becomes 1 here.
  if (sdl_renderer) SDL_RenderSetVSync(sdl_renderer, interval != 0 ? 1 : 0);
  latency_ring_set_present_mode(interval);
}

int host_display_cadence_update(int force, int display_changed, u64 now_ms, int idx, double hz) {
  const bool same_display = idx == g_host_refresh_display_idx;
  // A repeat probe of the same display goes on only after 1000 ms. force does not lift this limit;
  // it skips only the jitter test below.
  if (!display_changed && same_display && g_host_refresh_last_probe_ms != 0 &&
      now_ms - g_host_refresh_last_probe_ms <= 999)
    return 0;
  // Zero means never probed, so a probe at time 0 is stored as 1.
  g_host_refresh_last_probe_ms = now_ms ? now_ms : 1;
  if (!(hz > 0)) hz = 0;
  // Drivers report slightly different rates for one panel: ignore jitter.
  if (!force && same_display && std::fabs(hz - g_host_refresh_hz) <= 0.05) return 0;
  g_host_refresh_display_idx = idx;
  // Starts again from the guest's own period, so that one fitted to an earlier panel does not
  // survive a move to a panel that does not match.
  g_frame_period_ms = g_guest_frame_period_ms;
  if (hz == 0) {
    g_host_refresh_hz = 0;
    std::printf("korvalith: host refresh unknown; keeping %.2f Hz pacing\n",
                g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 0.0);
  } else {
    g_host_refresh_hz = hz;
    if (!(g_guest_frame_period_ms > 0)) {
      std::printf("korvalith: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                  hz, 0.0);
    } else {
      const double guest_hz = 1000.0 / g_guest_frame_period_ms;
      if (within_two_percent(hz, guest_hz)) {
        // A 59.94 Hz guest on a 60 Hz panel goes from 16.6833 to 16.6667 ms per frame, running
        // slightly fast to stay in step.
        g_frame_period_ms = 1000.0 / hz;
        std::printf("korvalith: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", hz,
                    1000.0 / hz);
      } else {
        std::printf("korvalith: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                    hz, guest_hz);
      }
    }
  }
  // Comes last because the vsync decision reads the refresh rate and frame period set above.
  apply_present_cadence();
  return 1;
}

void refresh_host_display_cadence(int force, int display_changed) {
  if (!sdl_window) return;
  const u64 now = SDL_GetTicks64();
  const int idx = SDL_GetWindowDisplayIndex(sdl_window);
  // The rate limit comes first so the mode query runs at most once a second.
  if (!display_changed && idx == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
      now - g_host_refresh_last_probe_ms <= 999)
    return;
  // Stays 0 when the query fails or SDL reports no rate, which the update treats as unknown.
  double hz = 0;
  SDL_DisplayMode mode;
  if (idx >= 0 && SDL_GetCurrentDisplayMode(idx, &mode) == 0 && mode.refresh_rate > 0)
    hz = mode.refresh_rate;
  host_display_cadence_update(force, display_changed, now, idx, hz);
}
