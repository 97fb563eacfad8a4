// Widescreen answers of the GPU module that the geometry engine asks.
// Placeholders in seams_gpu.cpp until the widescreen machinery lands.
#pragma once
#include "gpu/seams_ws.h"  // gpu_ws_present_native_43

// 1 when NCLIP should also record the precise winding.
int gpu_ws_precise_nclip_enabled();
// Each perspective transform, with the number of vertices projected.
void psx_ws_note_gte_project(int n);
