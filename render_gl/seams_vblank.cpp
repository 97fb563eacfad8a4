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
WEAK void gpu_ws_configure(int, int, u32, int, int) {}
WEAK int ws_native_wide_active() { return 0; }
WEAK int ws_nw_extra() { return 0; }
