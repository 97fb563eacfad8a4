// Placeholders for the modules the vblank step calls before they exist: each
// answers "nothing there" and is overridden by the real definition.
#include "render_gl/seams_vblank.h"

#define WEAK __attribute__((weak))

WEAK void overlay_autocapture_tick() {}
WEAK const CodeProvider* code_provider_active() { return nullptr; }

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

