// Widescreen services the interpreter asks at its hook instructions: the
// site queries and answers are gpu/gpu_ws.h. The backdrop ring of the
// widescreen diagnostics is not built yet; core/seams_widescreen.cpp holds
// its weak placeholders.
#pragma once
#include "core/cpu_state.h"
#include "gpu/gpu_ws.h"

extern u32 g_ws_backdrop_lo, g_ws_backdrop_hi;

void psx_ws_backdrop_ring_note(u32 pc, int kind, int adjustment, int input, int output, int s7_half,
                               int scratch_hi, int byte, u32 s4, u32 s0);
