// Placeholders for the OpenGL renderer's widened-target settings until
// that part of it lands.
#include "gpu/seams_render_gl.h"

__attribute__((weak)) int g_ws_bd_stretch_on = 1;
__attribute__((weak)) int g_ws_bd_stretch_pct = 0;
