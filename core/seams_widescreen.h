// Widescreen services the interpreter asks at its hook instructions. The
// widescreen module defines them; core/seams_widescreen.cpp holds weak
// placeholders (widescreen off: no site is configured, no value changes)
// until it lands.
#pragma once
#include "core/cpu_state.h"

extern int g_ws_bd_from_interp;
extern u32 g_ws_backdrop_lo, g_ws_backdrop_hi;

int psx_ws_angle_site(u32 pc, u32 word, u32* out);
int psx_ws_aspect_cone_site(CPUState* ctx, u32 pc, u32 word, int result, int* out);
int psx_ws_auto_cull_on();
int psx_ws_backdrop_preload();
void psx_ws_backdrop_ring_note(u32 pc, int kind, int adjustment, int input, int output, int s7_half,
                               int scratch_hi, int byte, u32 s4, u32 s0);
int psx_ws_backdrop_value(int value, int high_bound, int adjustment);
int psx_ws_cull_bltz_at(const u32* words, int count, int index);
int psx_ws_cull_keep_site(u32 pc, u32 word, int result, int* out);
int psx_ws_cull_slti(int x, int immediate);
int psx_ws_cull_slti_lower(int x, int word);  // immediate = low 16 bits of word
int psx_ws_cull_sltiu(int x, int immediate);
int psx_ws_cull_vxrange(int x, int immediate);
int psx_ws_cull_bltz(int x);
int psx_ws_depth_bound(int immediate);
int psx_ws_plane_nx(int value);
int psx_ws_xclip_bound(int value);
int psx_ws_player_x_bound(int value);
int psx_ws_backdrop_x(int value);
int psx_ws_func_has_screen_cull(const u32* words, int count);
int psx_ws_is_cull_w_imm(int immediate);
int psx_ws_is_cull_bias_site(u32 pc);
int psx_ws_is_cull_slti_site(u32 pc);
int psx_ws_is_cull_slti_lower_site(u32 pc);
int psx_ws_is_cull_range_site(u32 pc);
int psx_ws_is_cull_negsub_site(u32 pc);
int psx_ws_is_cull_vxrange_site(u32 pc);
int psx_ws_is_cull_depth_site(u32 pc);
int psx_ws_is_cull_plane_nx_site(u32 pc);
int psx_ws_is_cull_xclip_load_site(u32 pc);
int psx_ws_is_backdrop_site(u32 pc);
int psx_ws_is_signed_x_bound_site(u32 pc, u32 word);
int psx_ws_x_margin();
int psx_ws_activation_margin();
