// Display area: turns the GP1 display state into what presentation shows.
#include <algorithm>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

namespace {
// Both tables are indexed by hres1 & 3: nominal pixels per line, then clock cycles per pixel. When
// hres2 is set they are bypassed for 368 and 7.
constexpr int kHresLut[4] = {256, 320, 512, 640};
constexpr int kCycLut[4] = {10, 8, 5, 4};

// lo and hi clamp the programmed line range and frame is the full line count. centre_sum is the
// start plus end that gives offset 0: a full NTSC range (16 + 256) gives 0, a full PAL range (20 +
// 308) gives 1.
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
    // Cycles become pixels, rounded to a multiple of 4. A range of 2560 cycles at 8 per pixel
    // gives 320; at 7 per pixel it gives 365, then 364. An empty or reversed range keeps the
    // nominal width.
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
  // An empty or reversed line range falls back to 240 lines, in PAL too, instead of blanking the
  // picture.
  if (y1 >= y2) {
    d.height = d.frame_height = 240 * k;
  } else {
    const int s = y1 < win.lo ? win.lo : std::min(y1, win.hi);
    const int e = y2 < win.lo ? win.lo : std::min(y2, win.hi);
    // The range lies wholly outside the window: height stays 0, but a 24-bit display still reports
    // a full frame.
    if (e <= s) {
      d.frame_height = d.depth24 ? win.frame * k : 0;
    } else {
      const int H = (e - s) * k, top = (s - win.lo) * k;
      // Source rows lost above the window: with y1 = 10 on NTSC, 6 rows, or 12 when vres doubles
      // the lines.
      const int skip = (y1 < win.lo ? win.lo - y1 : 0) * k;
      d.v_offset = ((s + e - win.centre_sum) / 2) * k;
      // A 15-bit picture is only as tall as its range, capped at VRAM's 512 rows when doubled. A
      // 24-bit one keeps a full-size frame and is placed inside it by frame_top.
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

// ---------------------------------------------------------------------------
// Pixels, 24-bit rows and the display colour model

#include <cstdlib>

#include "gpu/color_lut.h"

static int s_screen_kind_cfg = 0;
static ScreenLut* s_screen_lut = nullptr;
static int s_screen_lut_init = 0;
static u32 s_screen_lut_generation = 0;

// Only marks the table stale. The next lookup destroys the old one, so a pointer from
// gpu_screen_lut must not be kept across a kind change.
void gpu_set_screen_kind(unsigned kind) {
  const int k = kind > 3 ? 0 : static_cast<int>(kind);
  if (k != s_screen_kind_cfg) s_screen_lut_init = 0;
  s_screen_kind_cfg = k;
}

// Built on the first 15-bit pixel after start-up or a kind change;
// PSX_SCREEN, re-read at every rebuild, wins over the configured kind.
static const ScreenLut* screen_lut() {
  if (s_screen_lut_init) return s_screen_lut;
  // Set before building, so a failed or unneeded table is remembered as null and not retried for
  // each pixel.
  s_screen_lut_init = 1;
  ++s_screen_lut_generation;
  color_lut_destroy(s_screen_lut);
  s_screen_lut = nullptr;
  int kind = s_screen_kind_cfg;
  if (const char* env = std::getenv("PSX_SCREEN")) screen_kind_from_name(env, &kind);
  if (kind != 0) {
    const ScreenLutParams params{kind, -1.0, 0};
    s_screen_lut = color_lut_create(&params);
    if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
      color_lut_destroy(s_screen_lut);
      s_screen_lut = nullptr;
    }
  }
  return s_screen_lut;
}

const ScreenLut* gpu_screen_lut(u32* generation) {
  // The lookup comes first because it may rebuild the table and raise the generation.
  const ScreenLut* lut = screen_lut();
  if (generation) *generation = s_screen_lut_generation;
  return lut;
}

// Bytes 3x..3x+2 of a 24-bit display row; false when they leave the row.
static bool depth24_pixel(const GpuDisplayInfo* info, unsigned x, unsigned y, u8* r, u8* g, u8* b) {
  // A row holds 2048 bytes. From vram_x 0, pixel 681 ends at byte 2045 and fits, while pixel 682
  // would need byte 2048.
  const unsigned byte0 = 2u * (static_cast<unsigned>(info->vram_x) & 0x3FF) + 3u * x;
  if (byte0 + 2 > 2047) return false;
  const u8* row = reinterpret_cast<const u8*>(g_gpu.vram[(static_cast<unsigned>(info->vram_y) + y) & 0x1FF]);
  *r = row[byte0];
  *g = row[byte0 + 1];
  *b = row[byte0 + 2];
  return true;
}

// 24-bit pixels bypass the screen table and turn black past the row end; 15-bit pixels wrap around
// VRAM in both directions.
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, unsigned x, unsigned y, u8* r, u8* g, u8* b) {
  if (info->depth24) {
    if (!depth24_pixel(info, x, y, r, g, b)) *r = *g = *b = 0;
    return;
  }
  const u16 c = g_gpu.vram[(static_cast<unsigned>(info->vram_y) + y) & 0x1FF]
                          [(static_cast<unsigned>(info->vram_x) + x) & 0x3FF];
  if (const ScreenLut* lut = screen_lut()) {
    color_lut_map555(lut, c, r, g, b);
    return;
  }
  *r = static_cast<u8>((c & 0x1F) << 3);
  *g = static_cast<u8>(((c >> 5) & 0x1F) << 3);
  *b = static_cast<u8>(((c >> 10) & 0x1F) << 3);
}

u32 gpu_display_pixel_argb(const GpuDisplayInfo* info, unsigned x, unsigned y) {
  u8 r, g, b;
  gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
  return 0xFF000000u | static_cast<u32>(r) << 16 | static_cast<u32>(g) << 8 | b;
}

void gpu_depth24_present_row(const GpuDisplayInfo* info, unsigned line, u32* out, unsigned count) {
  const unsigned x0 = static_cast<unsigned>(info->vram_x) & 0x3FF;
  // Whole 3-byte pixels left in the row, the same bound as depth24_pixel; the rest of the output
  // is filled with opaque black.
  const unsigned fit = x0 == 1023 ? 0 : (2048 - 2 * x0) / 3;
  const unsigned n = count < fit ? count : fit;
  const u8* row = reinterpret_cast<const u8*>(g_gpu.vram[(static_cast<unsigned>(info->vram_y) + line) & 0x1FF]);
  for (unsigned i = 0; i < n; ++i) {
    const u8* p = row + 2 * x0 + 3 * i;
    out[i] = 0xFF000000u | static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2];
  }
  for (unsigned i = n; i < count; ++i) out[i] = 0xFF000000u;
}

unsigned gpu_depth24_rgb_limit(unsigned vram_x, unsigned width) {
  if (!g_gpu.display_depth || width == 0) return width;
  const unsigned x = vram_x & 0x3FF;
  if (x < static_cast<unsigned>(g_gpu.s_d24_upload_x1)) {
    // Halfwords up to the upload's right edge become bytes, then pixels: 480 halfwords are 960
    // bytes, so 320 pixels.
    const unsigned d = (static_cast<unsigned>(g_gpu.s_d24_upload_x1) - x) * 2;
    if (d > 2) return std::min(width, d / 3);
  }
  return 0;
}

void gpu_depth24_upload_span_reset() { g_gpu.s_d24_upload_x1 = 0; }

// Uses up one held present per call, so a hold of 3 returns 1 three times and then 0.
int gpu_depth24_present_hold_tick() {
  if (g_gpu.s_d24_present_hold > 0) {
    --g_gpu.s_d24_present_hold;
    return 1;
  }
  return 0;
}

// The countdown is among the registers a save state carries, so it is cleared to keep a restored
// one from holding presents.
void gpu_depth24_on_savestate_loaded() { g_gpu.s_d24_present_hold = 0; }

int gpu_display_is_depth24() { return g_gpu.display_depth & 1; }
