// Display area: turns the GP1 display state into what presentation shows.
#include <algorithm>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

namespace {
constexpr int kHresLut[4] = {256, 320, 512, 640};
constexpr int kCycLut[4] = {10, 8, 5, 4};

struct VideoWindow {
  int lo, hi, frame, centre_sum;
};
constexpr VideoWindow kNtsc{16, 256, 240, 272};
constexpr VideoWindow kPal{20, 308, 288, 326};
}  // namespace

// Displayed width; `unclamped` receives the value before the 640 cap.
int gpu_display_width(int* unclamped) {
  const GpuCore& g = g_gpu;
  const int base = g.hres2 ? 368 : kHresLut[g.hres1 & 3];
  const unsigned cycles = g.hres2 ? 7 : kCycLut[g.hres1 & 3];
  int w = base;
  if (g.h_display_x1 < g.h_display_x2) {
    w = static_cast<int>((static_cast<unsigned>(g.h_display_x2 - g.h_display_x1) / cycles + 2) & ~3u);
    if (w == 0) w = 4;
  }
  if (unclamped) *unclamped = w;
  return std::min(w, 640);
}

int gpu_get_display_info(GpuDisplayInfo* out) {
  const GpuCore& g = g_gpu;
  GpuDisplayInfo d{};
  d.vram_x = g.display_area_x;
  d.vram_y = g.display_area_y;
  d.depth24 = g.display_depth & 1;
  d.disabled = g.display_disabled;
  d.width = gpu_display_width(nullptr);
  const VideoWindow& win = g.video_mode ? kPal : kNtsc;
  const int k = g.vres ? 2 : 1;
  const int y1 = g.v_display_y1, y2 = g.v_display_y2;
  if (y1 >= y2) {
    d.height = d.frame_height = 240 * k;
  } else {
    const int s = y1 < win.lo ? win.lo : std::min(y1, win.hi);
    const int e = y2 < win.lo ? win.lo : std::min(y2, win.hi);
    if (e <= s) {
      d.frame_height = d.depth24 ? win.frame * k : 0;
    } else {
      const int H = (e - s) * k, top = (s - win.lo) * k;
      const int skip = (y1 < win.lo ? win.lo - y1 : 0) * k;
      d.v_offset = ((s + e - win.centre_sum) / 2) * k;
      if (!d.depth24) {
        d.height = d.frame_height = k == 2 ? std::min(H, 512) : H;
      } else {
        const int F = win.frame * k;
        d.frame_height = F;
        d.frame_top = std::min(top, F);
        d.src_skip = skip;
        d.height = top < F ? std::min(F - d.frame_top, H) : 0;
      }
    }
  }
  if (out) *out = d;
  return d.v_offset;
}
