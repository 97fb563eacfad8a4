// Placeholders until the precise-geometry services land: geometry
// correction off, no precise records.
#include "gpu/seams_gte.h"

__attribute__((weak)) int gte_geometry_correction_enabled() { return 0; }
__attribute__((weak)) int pgxp_get_precise_vertex(u32, u32, int, int, s32*, s32*, u16*) { return 0; }
__attribute__((weak)) int gte_precision_load_word(u32, u32, s32*, s32*, u16*) { return 0; }
__attribute__((weak)) void pgxp_set_enabled(int) {}
