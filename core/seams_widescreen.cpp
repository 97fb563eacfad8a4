// Placeholders until the widescreen diagnostics land: the backdrop ring
// records nothing.
#include "core/seams_widescreen.h"

#define WEAK __attribute__((weak))

WEAK u32 g_ws_backdrop_lo = 0;
WEAK u32 g_ws_backdrop_hi = 0;

WEAK void psx_ws_backdrop_ring_note(u32, int, int, int, int, int, int, int, u32, u32) {}
