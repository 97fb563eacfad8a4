// Placeholders for the modules the vblank step calls before they exist: each
// answers "nothing there" and is overridden by the real definition.
#include "render_gl/seams_vblank.h"

#include "diag/device_trace.h"
#include "render_gl/vblank_diag.h"

#define WEAK __attribute__((weak))

WEAK void overlay_autocapture_tick() {}
WEAK const CodeProvider* code_provider_active() { return nullptr; }

WEAK void runtime_perf_diag_tick() {}
WEAK RuntimePerfSnapshot runtime_perf_snapshot(u64 now) {
  RuntimePerfSnapshot s{};
  s.time = now;
  s.frame = s_frame_count;
  s.guest_work_ticks = g_runtime_perf.guest_work_ticks;
  s.pacer_ticks = g_runtime_perf.pacer_ticks;
  s.autocapture_ticks = g_runtime_perf.autocapture_ticks;
  s.provider_poll_ticks = g_runtime_perf.provider_poll_ticks;
  return s;
}
WEAK void post_load_probe_on_vblank(int, int) {}
WEAK int present_shot_take(char*, int) { return 0; }
WEAK void present_shot_done(int) {}
WEAK std::vector<void (*)()>& mod_frame_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}
WEAK bool g_ws_adaptive_view = false;
WEAK int g_ws_adaptive_max_num = 16;
WEAK int g_ws_adaptive_max_den = 9;

WEAK void gpu_ws_get_debug(GpuWsDebug* out) {
  if (out) *out = GpuWsDebug{};
}

WEAK void gl_renderer_set_scanlines(int, float) {}
WEAK void gl_renderer_set_display_aspect(int, int) {}
WEAK int gl_renderer_interpolation_owns_cadence() { return 0; }
WEAK void gl_renderer_set_interpolation_suspended(int) {}
WEAK int gl_renderer_present_vram(int, int, int, int, int, int) { return 0; }
WEAK int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
WEAK void gl_renderer_present(const u32*, int, int, int, int, int) {}
WEAK void gl_renderer_present_blank() {}
WEAK void gl_renderer_present_hold_last() {}
WEAK void gl_renderer_set_fmv_filter(int) {}

