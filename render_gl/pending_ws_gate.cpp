// Stand-ins for the widescreen machinery's pieces the renderer reads until
// that machinery lands.
#include "render_gl/gpu_gl_internal.h"

void psx_ws_dbg_gate_frame_snapshot() {}
int gpu_ws_nw_flat_backdrop_enabled() { return 0; }
int g_ws_tex_edge_pct = 0;
