// Widescreen machinery the GPU decoder and the software renderer consult.
// Nobody builds it yet: seams_ws.cpp holds placeholders that answer "no
// change" (widescreen off), except ws_disp_w and ws_axis_aligned_quad,
// which the quad paths need for real.
#pragma once
#include "platform/types.h"

extern int ws_mode;          // 0 off, 1 scale, 2 native-wide
extern int ws_xnum, ws_xden; // scale-mode X ratio
extern u32 ws_anchor_addr;   // tagged-sprite anchor; 0 = none
extern int ws_hud_sprt;
extern int ws_nw_backdrop;
extern int ws_clear_reveal;
extern int ws_precise_nclip_cfg;
extern u16 gp0_ot_rank;      // ordering-table rank of the linked-list node; 0xFFFF none
extern int ws_fb_base[4];    // display buffers seen through GP1 05
extern int ws_fb_n;
extern int s_ws_fmv_frame_cache;
extern int s_ws_fmv_cached;
// Per-frame notes the native 4:3 decision reads.
extern u32 s_bg_phase_frame;
extern int s_bg_phase_over;
extern u32 ws_last_3d_stamp;
extern u32 ws_ovh_frame, ws_ovh_prev, ws_ovh_count, ws_last_ovh_stamp, ws_sust_ovh_stamp;

int ws_disp_w();
int ws_disp_x();
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);
int gpu_ws_present_native_43();
int ws_nw_offset();
int ws_nw_hud_shift(int x, int w);
void ws_nw_hud_shift_vertices(int xs[3]);
void ws_nw_sync_target();
int ws_tagged_anchor(int* out);
int ws_auto_ui_transform_quad(int xs[4], int ys[4]);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_sprt_fixed_transform(int* x, int y, int size);
int ws_nw_backdrop_stretch_quad(int xs[4], int ys[4]);
int ws_local_viewport_layout(int* base_x, int* width, int* target_width, int* margin);
int ws_local_viewport_draw_target(int* out);
int ws_display_viewport_draw_target(int* out);
int psx_ws_prim_is_tagged();
int psx_ws_prim_in_backdrop();
// The local player's half of a split-screen netplay view.
void gpu_ws_set_netplay_local_viewport(int on, int slot);
