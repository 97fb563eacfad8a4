/*
 * Shared steps for putting a frame on screen: choosing the widescreen projection, staging 24-bit
 * rows, growing the staging buffer and texture, presenting while paused and taking screenshots.
 * They work on global SDL objects, which ensure_sw_sdl_present creates on demand in the order
 * renderer, texture, buffer. Growing either the buffer or the texture replaces the global pointer,
 * so callers must read it again afterwards.
 */
#include "render_gl/present_helpers.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "geometry/gte_widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"
#include "render_gl/display_cadence.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "render_gl/png_write.h"
#include "render_gl/presentation.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"
#include "state/psx_rewind.h"

// No mode is -1, so the first refresh once widescreen is engaged always applies its settings.
int g_ws_projection_mode = -1, g_ws_projection_num = 0, g_ws_projection_den = 0;
int g_ws_engaged = 0;
int s_d24_cutover_blank = 0;

static constexpr size_t kStagingPixelsPerScale2 = 640 * 576;

void refresh_widescreen_projection() {
  if (!g_ws_engaged) return;
  const int num = g_video_aspect_num, den = g_video_aspect_den;
  // Cross-multiplying avoids division and accepts unreduced ratios: 16:12 gives 48 on both sides
  // and counts as 4:3.
  const bool is43 = num * 3 == den * 4;
  int mode;
  if (is43)
    mode = 0;
  else if (g_netplay_local_viewport == 1)
    mode = (psx_netplay_active() && gpu_last_frame_vertical_split_screen() == 1) ? 2 : 1;
  else
    mode = g_ws_native_wide ? 2 : 1;
  if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
  g_ws_projection_mode = mode;
  // Native-wide draws a wider picture at 4:3 proportions; only the
  // projected mode squeezes the GTE's X.
  if (mode == 1)
    gte_set_display_aspect(num, den);
  else
    gte_set_display_aspect(4, 3);
  g_ws_projection_num = num;
  g_ws_projection_den = den;
  gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt ? 1 : 0, mode);
}

// The caller's buffer must hold width * frame_height pixels. All of it is blackened first, so rows
// above and below the picture stay black.
void depth24_stage_scanout(const GpuDisplayInfo* info, u32* pixels, int width) {
  if (!info || !pixels || width <= 0 || info->frame_height <= 0) return;
  const int fh = info->frame_height;
  std::fill(pixels, pixels + static_cast<size_t>(width) * fh, 0xFF000000u);
  if (info->frame_top >= fh) return;
  // Clips the picture to the frame: height 240 at frame_top 16 in a 240-row frame leaves 224 rows.
  const int rows = std::min(info->height, fh - info->frame_top);
  for (int i = 0; i < rows; ++i)
    gpu_depth24_present_row(info, static_cast<unsigned>(i + info->src_skip),
                            pixels + static_cast<size_t>(info->frame_top + i) * width,
                            static_cast<unsigned>(width));
  if (width < 8 || rows <= 0) return;
  u32* first = pixels + static_cast<size_t>(info->frame_top) * width;
  if (s_d24_cutover_blank > 0) {
    // The first frames of a movie show black rather than stale VRAM.
    --s_d24_cutover_blank;
    std::fill(first, first + static_cast<size_t>(rows) * width, 0xFF000000u);
    return;
  }
  // Blackens the right edge of each row from column m: at least the last 8 pixels, more if the
  // colour data ends sooner. Width 320 with a limit of 300 gives min(312, 300) = 300.
  int m = width - 8;
  const int limit = static_cast<int>(gpu_depth24_rgb_limit(static_cast<unsigned>(info->vram_x),
                                                           static_cast<unsigned>(width)));
  if (limit > 0 && limit < width) m = std::min(m, limit);
  for (int r = 0; r < rows; ++r)
    std::fill(first + static_cast<size_t>(r) * width + m, first + static_cast<size_t>(r + 1) * width,
              0xFF000000u);
}

int present_sw_scale() {
  return s_netplay_sw_gpu_locked ? 1 : std::clamp(g_video_scale, 1, 4);
}

// The start-up allocates sdl_pixel_buf itself (640 x 576 pixels per scale
// step squared); a buffer grown here is tracked exactly.
static u32* s_staging_known = nullptr;
static size_t s_staging_known_pixels = 0;

// Capacity is in pixels. Only a buffer grown by present_staging_reserve has an exact size on
// record; for another pointer it is worked out from the current scale, so scale 2 gives 640 * 576
// * 4 = 1474560.
size_t present_staging_capacity() {
  if (!sdl_pixel_buf) return 0;
  if (sdl_pixel_buf == s_staging_known) return s_staging_known_pixels;
  const bool native = s_netplay_sw_gpu_locked || s_netplay_gl_present || s_netplay_sim_native_scale;
  const size_t s = native ? 1 : static_cast<size_t>(std::clamp(g_video_scale, 1, 4));
  return kStagingPixelsPerScale2 * s * s;
}

bool present_staging_reserve(size_t pixels) {
  if (present_staging_capacity() >= pixels && sdl_pixel_buf) return true;
  // A failed realloc leaves the old buffer valid and still in the global. After a successful one,
  // earlier copies of the pointer are dead and the added pixels are uninitialised.
  void* grown = std::realloc(sdl_pixel_buf, pixels * sizeof(u32));
  if (!grown) return false;
  sdl_pixel_buf = static_cast<u32*>(grown);
  s_staging_known = sdl_pixel_buf;
  s_staging_known_pixels = pixels;
  return true;
}

bool present_texture_fits(int w, int h) {
  if (!sdl_renderer || !sdl_texture) return false;
  int tw = 0, th = 0;
  if (SDL_QueryTexture(sdl_texture, nullptr, nullptr, &tw, &th) != 0) return false;
  if (w <= tw && h <= th) return true;
  // Each axis takes the larger size, so the texture never shrinks: 640x576 asked to hold 800x480
  // becomes 800x576. The old texture is destroyed only once the new one exists, but its picture is
  // not carried over.
  SDL_Texture* t = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                     std::max(w, tw), std::max(h, th));
  if (!t) return false;
  SDL_SetTextureScaleMode(t, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  SDL_DestroyTexture(sdl_texture);
  sdl_texture = t;
  present_note_texture_replaced();
  return true;
}

// Returns 0 when window, renderer, texture and buffer all exist, else -1. Whatever was created
// before a failure is kept, so a later call carries on from there.
int ensure_sw_sdl_present() {
  if (!sdl_window) return -1;
  if (!sdl_renderer) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    const Uint32 vsync = present_effective_swap_interval() != 0 ? SDL_RENDERER_PRESENTVSYNC : 0;
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED | vsync);
    // The second attempt drops vsync, so a driver that refuses it can still present.
    if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED);
    if (!sdl_renderer) {
      std::fprintf(stderr, "korvalith: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return -1;
    }
    const int s = present_sw_scale();
    // Width follows the aspect at 480 rows per scale step: 16:9 at scale 1 gives 853, 4:3 at scale
    // 2 gives 1280. The max keeps a zero denominator from dividing.
    g_logical_w = s * g_video_aspect_num * 480 / std::max(g_video_aspect_den, 1);
    if (g_logical_w <= 0) g_logical_w = 640;
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, 480 * s);
  }
  const int s = present_sw_scale();
  if (!sdl_texture) {
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                    640 * s, 576 * s);
    if (!sdl_texture) {
      std::fprintf(stderr, "korvalith: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
      return -1;
    }
    SDL_SetTextureScaleMode(sdl_texture, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    present_note_texture_replaced();
  }
  if (!sdl_pixel_buf && !present_staging_reserve(kStagingPixelsPerScale2 * s * s)) {
    std::fprintf(stderr, "korvalith: netplay SW present: staging alloc failed\n");
    return -1;
  }
  return 0;
}

// Keeps the window alive while the game is paused, using whichever backend is active; with none,
// only the tick runs. On GL it suspends interpolation and does not lift that here.
void rewind_pause_present() {
  psx_rewind_present_tick(SDL_GetTicks64());
  if (g_gl_active) {
    gl_renderer_set_interpolation_suspended(1);
    // The menu can open before the game's first frame: a blank one still
    // carries the panel, where nothing shown would leave the window black.
    if (!gl_renderer_present_hold_last()) gl_renderer_present_blank();
  } else if (g_vk_active) {
    vk_renderer_present_blank();
  } else if (sdl_renderer) {
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    // The held frame goes down first, so the overlays are drawn over it before the present.
    present_copy_held_frame();
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
  }
}

int sw_present_screenshot(const char* path) {
  int w = 0, h = 0;
  if (!sdl_renderer || SDL_GetRendererOutputSize(sdl_renderer, &w, &h) != 0 || w <= 0 || h <= 0) return 0;
  SDL_Rect vp{0, 0, 0, 0};
  float sx = 1.0f, sy = 1.0f;
  SDL_RenderGetViewport(sdl_renderer, &vp);
  SDL_RenderGetScale(sdl_renderer, &sx, &sy);
  std::vector<u8> rgb;
  try {
    rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The viewport is in logical units, so the scale turns it into output pixels: 640 at 2.0 is
  // 1280. A result outside the output falls back to the full width.
  int cw = static_cast<int>(static_cast<float>(vp.w) * sx);
  if (cw < 1 || cw > w) cw = w;
  // A null rectangle reads the current viewport. The pitch of cw * 3 packs rows without padding,
  // as png_write_rgb expects.
  if (SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), cw * 3) != 0) return 0;
  int ch = static_cast<int>(static_cast<float>(vp.h) * sy);
  if (ch < 1 || ch > h) ch = h;
  return png_write_rgb_file(path, rgb.data(), cw, ch) ? 1 : 0;
}
