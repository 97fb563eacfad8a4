#include "config/seams_ws.h"

// Placeholders until the widescreen machinery lands; the real definitions
// override them. Without it there is nothing to configure.
__attribute__((weak)) void gpu_ws_set_auto_ui_squash(int) {}
__attribute__((weak)) void gpu_ws_set_full_2d(int) {}
__attribute__((weak)) void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                 uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void gpu_ws_set_gte_game_mode(int) {}
__attribute__((weak)) void gpu_ws_set_precise_nclip(int) {}
__attribute__((weak)) void gpu_ws_set_gameplay_state_gate(uint32_t, const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_nw_hud_corners(int) {}
__attribute__((weak)) void gpu_ws_set_nw_left_hud_packet_range(uint32_t, uint32_t) {}
__attribute__((weak)) void gpu_ws_set_nw_backdrop(int) {}
__attribute__((weak)) void gpu_ws_set_nw_flat_backdrop(int) {}
__attribute__((weak)) void gpu_ws_set_nw_phase_backdrop(int) {}
__attribute__((weak)) void gpu_ws_set_nw_textured_edges(int, int) {}
__attribute__((weak)) void gpu_ws_set_signed_x_bound_sites(const uint32_t*, const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_clear_reveal(int) {}
__attribute__((weak)) void gpu_ws_set_cull_guard_pixels(int) {}
__attribute__((weak)) void gpu_ws_set_activation_guard_pixels(int) {}
__attribute__((weak)) void gpu_ws_set_explicit_cull_sites(const uint32_t*, int, const uint32_t*,
                                                          int, const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_slti_lower_cull_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_negsub_cull_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_vxrange_cull_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_depth_cull_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_plane_nx_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_xclip_load_sites(const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_cull_keep_sites(const uint32_t*, const uint32_t*,
                                                      const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_angle_sites(const uint32_t*, const uint32_t*, int) {}
__attribute__((weak)) void gpu_ws_set_aspect_cone(const uint32_t*, const uint32_t*, const uint32_t*,
                                                  const uint32_t*, const uint32_t*, const uint32_t*,
                                                  const uint32_t*, const uint32_t*, int, uint32_t,
                                                  uint32_t, uint32_t, uint32_t, const uint32_t*,
                                                  const uint32_t*, const uint32_t*) {}
__attribute__((weak)) void gpu_ws_set_auto_hooks(int, int) {}
__attribute__((weak)) void gpu_ws_set_cull_imms(const uint32_t*, int, const uint32_t*, int) {}
__attribute__((weak)) void psx_ws_set_backdrop_sites(const uint32_t*, int) {}
