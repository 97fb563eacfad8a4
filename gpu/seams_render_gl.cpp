// Placeholders until the OpenGL renderer lands: no GL table, so the
// backend selection falls back to software.
#include "gpu/gpu_render.h"
#include "gpu/seams_render_gl.h"

__attribute__((weak)) int g_ws_bd_stretch_on = 1;
__attribute__((weak)) int g_ws_bd_stretch_pct = 0;
__attribute__((weak)) const RendererBackend* gl_backend_get() { return nullptr; }
