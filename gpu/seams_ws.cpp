// Placeholders for the widescreen machinery until it lands: widescreen is
// off, so every answer leaves the game's own picture unchanged.
#include "gpu/seams_ws.h"

#include "gpu/gpu.h"

#define WEAK __attribute__((weak))

WEAK int ws_mode = 0;
WEAK int ws_xnum = 1;
WEAK int ws_xden = 1;
WEAK u32 ws_anchor_addr = 0;
WEAK int ws_hud_sprt = 0;
WEAK int ws_nw_backdrop = 0;
WEAK int ws_clear_reveal = 0;
WEAK int ws_precise_nclip_cfg = 0;
WEAK u16 gp0_ot_rank = 0xFFFF;
WEAK int ws_fb_base[4] = {0, 0, 0, 0};
WEAK int ws_fb_n = 0;
WEAK int s_ws_fmv_frame_cache = -1;
WEAK int s_ws_fmv_cached = 0;
WEAK u32 s_bg_phase_frame = 0;
WEAK int s_bg_phase_over = 0;
WEAK u32 ws_last_3d_stamp = 0;
WEAK u32 ws_ovh_frame = 0;
WEAK u32 ws_ovh_prev = 0;
WEAK u32 ws_ovh_count = 0;
WEAK u32 ws_last_ovh_stamp = 0;
WEAK u32 ws_sust_ovh_stamp = 0;

// The displayed width; the netplay local viewport (never active here)
// would halve it.
WEAK int ws_disp_w() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  int base = 0, width = 0;
  if (ws_local_viewport_layout(&base, &width, nullptr, nullptr)) return info.width / 2;
  return info.width;
}

WEAK int ws_axis_aligned_quad(const int xs[4], const int ys[4]) {
  int x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
  for (int i = 1; i < 4; ++i) {
    x0 = xs[i] < x0 ? xs[i] : x0;
    x1 = xs[i] > x1 ? xs[i] : x1;
    y0 = ys[i] < y0 ? ys[i] : y0;
    y1 = ys[i] > y1 ? ys[i] : y1;
  }
  if (x0 == x1 || y0 == y1) return 0;
  // Each corner of the box used exactly once.
  int seen = 0;
  for (int i = 0; i < 4; ++i) {
    const bool left = xs[i] == x0, right = xs[i] == x1, top = ys[i] == y0, bottom = ys[i] == y1;
    if (!(left || right) || !(top || bottom)) return 0;
    const int corner = (right ? 1 : 0) | (bottom ? 2 : 0);
    if (seen & (1 << corner)) return 0;
    seen |= 1 << corner;
  }
  return seen == 15 ? 1 : 0;
}

WEAK int ws_disp_x() { return 0; }
WEAK int gpu_ws_present_native_43() { return 0; }  // widescreen off: never native 4:3
WEAK int ws_nw_offset() { return 0; }
WEAK int ws_nw_hud_shift(int, int) { return 0; }
WEAK void ws_nw_hud_shift_vertices(int*) {}
WEAK void ws_nw_sync_target() {}
WEAK int ws_tagged_anchor(int*) { return 0; }
WEAK int ws_auto_ui_transform_quad(int*, int*) { return 0; }
WEAK int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
WEAK int ws_sprt_fixed_transform(int*, int, int) { return 0; }
WEAK int ws_nw_backdrop_stretch_quad(int*, int*) { return 0; }
WEAK int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }
WEAK int ws_local_viewport_draw_target(int*) { return 0; }
WEAK int ws_display_viewport_draw_target(int*) { return 0; }
WEAK int psx_ws_prim_is_tagged() { return 0; }
WEAK int psx_ws_prim_in_backdrop() { return 0; }
WEAK void gpu_ws_set_netplay_local_viewport(int, int) {}
