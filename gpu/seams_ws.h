// Widescreen pieces not built yet that the GPU decoder and the software
// renderer consult: the UI transforms, the netplay local viewport and the
// ordering-table rank. seams_ws.cpp holds placeholders that answer "no
// change", except ws_axis_aligned_quad, which the quad paths need for real.
// The built machinery is gpu/gpu_ws.h.
#pragma once
#include "gpu/gpu_ws.h"
#include "platform/types.h"

extern u16 gp0_ot_rank;  // ordering-table rank of the linked-list node; 0xFFFF none

int ws_disp_x();
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);
int ws_auto_ui_transform_quad(int xs[4], int ys[4]);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_sprt_fixed_transform(int* x, int y, int size);
int ws_local_viewport_layout(int* base_x, int* width, int* target_width, int* margin);
int ws_local_viewport_draw_target(int* out);
// The local player's half of a split-screen netplay view.
void gpu_ws_set_netplay_local_viewport(int on, int slot);
