// Placeholders for the widescreen pieces not built yet (UI transforms, the
// netplay local viewport, the ordering-table rank): each leaves the game's
// own picture unchanged.
#include "gpu/seams_ws.h"


#define WEAK __attribute__((weak))

WEAK u16 gp0_ot_rank = 0xFFFF;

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
WEAK int ws_auto_ui_transform_quad(int*, int*) { return 0; }
WEAK int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
WEAK int ws_sprt_fixed_transform(int*, int, int) { return 0; }
WEAK int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }
WEAK int ws_local_viewport_draw_target(int*) { return 0; }
WEAK void gpu_ws_set_netplay_local_viewport(int, int) {}
