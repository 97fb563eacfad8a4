// Placeholders until the GPU's widescreen module lands: widescreen off,
// which is the answer every query gives in 4:3 mode.
#include "geometry/seams_gpu.h"

__attribute__((weak)) int gpu_ws_precise_nclip_enabled() { return 0; }

__attribute__((weak)) void psx_ws_note_gte_project(int) {}
