// Stand-in for the widescreen machinery's gate snapshot until it lands.
#include "render_gl/gpu_gl_internal.h"

void psx_ws_dbg_gate_frame_snapshot() {}
