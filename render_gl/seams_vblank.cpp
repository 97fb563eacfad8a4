// Placeholders for the modules the vblank step calls before they exist: each
// answers "nothing there" and is overridden by the real definition.
#include "render_gl/seams_vblank.h"

#define WEAK __attribute__((weak))

WEAK void gpu_ws_get_debug(GpuWsDebug* out) {
  if (out) *out = GpuWsDebug{};
}
