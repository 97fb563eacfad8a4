// Netplay local viewport: in a side-by-side split screen each peer can show
// only its own player's half, widened to the configured aspect. Activity is
// re-derived at every query from the split ages and the display, so it
// follows the game in and out of split screen. Without a netplay session
// nothing enables it.
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"

namespace {

int ws_local_viewport_cfg = 0;
int ws_local_viewport_slot = 0;

struct Layout {
  int base_x, width, target_width, margin;
};

bool layout(Layout* out) {
  if (!ws_local_viewport_cfg || ws_mode != 2 || ws_cfg_num * 3 <= ws_cfg_den * 4) return false;
  int verdict = 0, left_age = 255, right_age = 255;
  gpu_vertical_split_debug(&verdict, &left_age, &right_age);
  if (left_age > 8 || right_age > 8) return false;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (info.depth24 || info.disabled || info.width <= 1 || (info.width & 1) || info.height == 0) return false;
  const int half = info.width / 2;
  const int target = (ws_cfg_num * info.height + ws_cfg_den / 2) / ws_cfg_den;
  const int extra = (target > half ? target : half) - half;
  if (extra < 2) return false;
  *out = Layout{info.vram_x + (ws_local_viewport_slot ? half : 0), half, half + (extra & ~1), extra / 2};
  return true;
}

}  // namespace

void gpu_ws_set_netplay_local_viewport(int enable, int slot) {
  ws_local_viewport_cfg = enable != 0;
  ws_local_viewport_slot = slot == 1;
  ws_nw_sync_target();
}

int ws_local_viewport_layout(int* base_x, int* width, int* target_width, int* margin) {
  Layout l{};
  if (!layout(&l)) return 0;
  if (base_x) *base_x = l.base_x;
  if (width) *width = l.width;
  if (target_width) *target_width = l.target_width;
  if (margin) *margin = l.margin;
  return 1;
}

int gpu_ws_netplay_local_viewport_width() {
  Layout l{};
  return layout(&l) ? l.target_width : 0;
}

int gpu_ws_netplay_local_viewport_base_x() {
  Layout l{};
  return layout(&l) ? l.base_x : 0;
}

int ws_local_viewport_draw_target(int* out) {
  Layout l{};
  if (!layout(&l)) return 0;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (!draw_area_overlaps(l.base_x, info.vram_y, l.width, info.height)) return 0;
  if (out) *out = l.base_x;
  return 1;
}

int ws_nw_present_width() {
  Layout l{};
  if (layout(&l)) return l.target_width;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  int w = info.width ? info.width : 320;
  if (ws_mode == 2 && !gpu_ws_present_native_43() && ws_cfg_num * 3 > ws_cfg_den * 4)
    w += 2 * ws_native_wide_margin(ws_disp_w());
  return w;
}
