// Placeholders until the widescreen module lands: widening is off, so no
// site is configured, margins are 0 and every replacement value is the
// game's own.
#include "core/seams_widescreen.h"

#define WEAK __attribute__((weak))

WEAK int g_ws_bd_from_interp = 0;
WEAK u32 g_ws_backdrop_lo = 0;
WEAK u32 g_ws_backdrop_hi = 0;

WEAK int psx_ws_angle_site(u32, u32, u32*) { return 0; }
WEAK int psx_ws_aspect_cone_site(CPUState*, u32, u32, int, int*) { return 0; }
WEAK int psx_ws_auto_cull_on() { return 0; }
WEAK int psx_ws_backdrop_preload() { return 0; }
WEAK void psx_ws_backdrop_ring_note(u32, int, int, int, int, int, int, int, u32, u32) {}
WEAK int psx_ws_backdrop_value(int value, int, int) {
  g_ws_bd_from_interp = 0;
  return value;
}
WEAK int psx_ws_cull_bltz_at(const u32*, int, int) { return 0; }
WEAK int psx_ws_cull_keep_site(u32, u32, int, int*) { return 0; }
WEAK int psx_ws_cull_slti(int x, int immediate) { return x < immediate; }
WEAK int psx_ws_cull_slti_lower(int x, int word) { return x < static_cast<s16>(word); }
WEAK int psx_ws_cull_sltiu(int x, int immediate) {
  return static_cast<u32>(static_cast<s16>(x)) < static_cast<u32>(immediate);
}
WEAK int psx_ws_cull_vxrange(int x, int immediate) {
  return static_cast<u32>(x & 0xFFFF) < static_cast<u32>(static_cast<s16>(immediate));
}
WEAK int psx_ws_cull_bltz(int x) { return x < 0; }
WEAK int psx_ws_depth_bound(int immediate) { return immediate; }
WEAK int psx_ws_plane_nx(int value) { return value; }
WEAK int psx_ws_xclip_bound(int value) { return value; }
WEAK int psx_ws_player_x_bound(int value) { return value; }
WEAK int psx_ws_backdrop_x(int value) { return static_cast<s16>(value); }
WEAK int psx_ws_func_has_screen_cull(const u32*, int) { return 0; }
WEAK int psx_ws_is_cull_w_imm(int) { return 0; }
WEAK int psx_ws_is_cull_bias_site(u32) { return 0; }
WEAK int psx_ws_is_cull_slti_site(u32) { return 0; }
WEAK int psx_ws_is_cull_slti_lower_site(u32) { return 0; }
WEAK int psx_ws_is_cull_range_site(u32) { return 0; }
WEAK int psx_ws_is_cull_negsub_site(u32) { return 0; }
WEAK int psx_ws_is_cull_vxrange_site(u32) { return 0; }
WEAK int psx_ws_is_cull_depth_site(u32) { return 0; }
WEAK int psx_ws_is_cull_plane_nx_site(u32) { return 0; }
WEAK int psx_ws_is_cull_xclip_load_site(u32) { return 0; }
WEAK int psx_ws_is_backdrop_site(u32) { return 0; }
WEAK int psx_ws_is_signed_x_bound_site(u32, u32) { return 0; }
WEAK int psx_ws_x_margin() { return 0; }
WEAK int psx_ws_activation_margin() { return 0; }
