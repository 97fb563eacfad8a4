// Precise-geometry services of the geometry engine the GPU decoder asks.
#pragma once
#include "platform/types.h"

int gte_geometry_correction_enabled();
// 2 / 1 precise (16.16 in x_out, y_out), 0 native.
int pgxp_get_precise_vertex(u32 address, u32 raw, int ix, int iy, s32* x_out, s32* y_out, u16* w_out);
// 1 with a non-zero depth of the word's precise record.
int gte_precision_load_word(u32 address, u32 raw, s32* x_out, s32* y_out, u16* depth_out);
void pgxp_set_enabled(int on);
