// Vblank tick, deferred present and the split-screen detection.
#include "gpu/gpu_internal.h"

void split_trace_note_draw_area() {}
void gpu_vblank_reset_split_trace() {}
