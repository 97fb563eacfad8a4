/*
 * Turns the guest's display area into at most one host frame per vblank. present_vblank_frame
 * chooses between holding, a black frame and a picture kind; present_picture then either lets
 * OpenGL draw straight from its own VRAM copy or stages pixels in sdl_pixel_buf for OpenGL or
 * software_road. The staging buffer and texture are shared by the staged kinds, so a size has to
 * pass staging_fits before pixels are written. software_road remembers its rectangles, which lets
 * present_copy_held_frame draw the same texture again without a new guest frame.
 */
#include "render_gl/presentation.h"

#include <SDL.h>

#include <algorithm>
#include <numeric>

#include "core/fntrace.h"
#include "frontend/frontend_globals.h"
#include "frontend/frontend_service.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/mdec.h"
#include "gpu/gpu_ws.h"
#include "render_gl/display_cadence.h"
#include "render_gl/frame_smoothing.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "render_gl/present_helpers.h"
#include "render_gl/present_rings.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/netplay_frontend_glue.h"

// Edge memory of depth24_cutover_track: the decoder's activity at the last 24-bit vblank, and
// whether a gap has armed the next cut-over.
int s_d24_prev_mdec = 0, s_d24_saw_gap = 0;
bool s_disabled_frame_presented = false;
bool s_force_present_after_load = false;
u32 g_present_slow_count = 0;

static bool s_sw_hold_valid = false;
static SDL_Rect s_sw_hold_src{0, 0, 0, 0}, s_sw_hold_dst{0, 0, 0, 0};
static int s_sw_scale_nearest = -1;  // texture scale mode last applied (1 nearest)
static constexpr int kBlackPadPixels = 2560;

// With a 21:9 maximum, 1920x1080 compares 17280 < 22680 and reduces by 120 to 16:9, while
// 2560x1080 compares 23040 and gets the 21:9 maximum.
void adaptive_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den) {
  *num = 4;
  *den = 3;
  // The -1 gives one column of slack: 641x480 still counts as 4:3 (1920 <= 1920), 642x480 does
  // not.
  if (3 * (w - 1) <= 4 * h) return;  // not wider than 4:3
  // Ratios are compared by cross-multiplying, which avoids rounding; the 64-bit casts keep the
  // products from overflowing.
  if (static_cast<s64>(w) * max_den < static_cast<s64>(h) * max_num) {
    const int g = std::max(std::gcd(w, h), 1);
    *num = w / g;
    *den = h / g;
  } else {
    *num = max_num;
    *den = max_den;
  }
}

void adaptive_display_aspect_step() {
  if (!g_ws_adaptive_view || !sdl_window) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl_window, &w, &h);
  // A window that reports no size keeps the last aspect.
  if (w <= 0 || h <= 0) return;
  int num, den;
  adaptive_aspect_for(w, h, g_ws_adaptive_max_num, g_ws_adaptive_max_den, &num, &den);
  // Nothing below runs until the ratio changes, so a steady window costs only the size query.
  if (num == g_video_aspect_num && den == g_video_aspect_den) return;
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  gl_renderer_set_display_aspect(num, den);
  if (sdl_renderer) {
    // The division comes last to lose the least: 16:9 at scale 2 gives 15360 / 9 = 1706.
    g_logical_w = num * g_video_scale * 480 / den;
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, g_video_scale * 480);
  }
  refresh_widescreen_projection();
}

// The full-canvas case ignores lines. Pillarboxed at scale 2 on a 1706-wide canvas, the 1280-wide
// picture starts at x = 213; 224 lines become 896 rows with y = 32.
void present_sw_destination(bool pillarbox, int lines, int scale, int logical_w, SDL_Rect* dst) {
  if (!pillarbox) {
    *dst = SDL_Rect{0, 0, logical_w, 480 * scale};
    return;
  }
  dst->x = (logical_w - 640 * scale) / 2;
  dst->y = 0;
  dst->w = 640 * scale;
  dst->h = 480 * scale;
  // Fewer than 240 lines: line-doubled and centred rather than stretched.
  if (lines <= 239) {
    // The minimum of 1 keeps the rectangle from being empty when there are no lines.
    dst->h = std::max(2 * lines * scale, 1);
    dst->y = (480 * scale - dst->h) / 2;
  }
}

// Only copies: clearing and presenting are left to the caller. Draws nothing until software_road
// has shown a picture, because the rectangles mean nothing before that.
void present_copy_held_frame() {
  if (sdl_texture && s_sw_hold_valid) SDL_RenderCopy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
}

// -1 equals neither mode, so the next software_road call is sure to apply one to the new texture.
void present_note_texture_replaced() { s_sw_scale_nearest = -1; }

// 24-bit cut-over: a movie that starts after a gap shows two black frames
// instead of whatever VRAM held before its first decode.
static void depth24_cutover_track(const GpuDisplayInfo& info) {
  // Leaving 24-bit mode drops black frames still owed and arms the cut-over for the next movie.
  if (!info.depth24) {
    s_d24_prev_mdec = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 1;
    return;
  }
  const int r3 = mdec_recently_active(3) ? 1 : 0;
  int start;
  // A decoder idle for the whole longer window counts as a gap even if the display stays 24-bit.
  if (!mdec_recently_active(30)) {
    s_d24_saw_gap = 1;
    start = r3;
  } else {
    // A pause longer than the short window but within the long one is no gap, so a movie that
    // merely stutters is not blanked again.
    start = r3 && s_d24_saw_gap;
  }
  // Acts only when activity begins. Clearing the gap flag here makes the two black frames happen
  // once per armed gap.
  if (start && !s_d24_prev_mdec) {
    s_d24_cutover_blank = 2;
    s_d24_saw_gap = 0;
  }
  s_d24_prev_mdec = r3;
}

// Uses the first active road, with the software one made on demand. If that fails nothing is
// drawn, yet the outcome is still kBlank.
static PresentOutcome present_black() {
  smooth_60_present(nullptr, 0, 0, false);
  if (g_gl_active) {
    gl_renderer_present_blank();
  } else if (g_vk_active) {
    vk_renderer_present_blank();
  } else if (ensure_sw_sdl_present() == 0) {
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
  }
  return PresentOutcome::kBlank;
}

namespace {
// Sizes are in staged pixels, after any render scale. ok turns true only once the pixels are
// written, and nothing is presented from the buffer without it.
struct Staged {
  int columns = 0, rows = 0;
  bool pillarbox = false;
  bool ok = false;
};
}  // namespace

// Grows what the staged picture needs (buffer, and the texture on the
// software road); false when it cannot fit.
static bool staging_fits(int columns, int rows) {
  // Rejected before the casts below, which would turn a negative size into a huge one.
  if (columns <= 0 || rows <= 0) return false;
  const size_t need = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  if (!present_staging_reserve(need)) return false;
  if (g_gl_active || g_vk_active) return true;
  // A texture that does not exist yet is no obstacle: software_road creates it and checks its size
  // again.
  return !sdl_texture || present_texture_fits(columns, rows);
}

// At scale 2 a 320x240 area is rendered as 640x480 with a pitch of 2560 bytes. When the size does
// not fit, out->ok stays false and the buffer is untouched.
static void stage_narrow(const GpuDisplayInfo& info, int s, Staged* out) {
  const int W = info.width, H = info.height;
  if (s >= 2) {
    if (!staging_fits(W * s, H * s)) return;
    gr_render_display_hires(sdl_pixel_buf, W * s * 4, info.vram_x, info.vram_y, W, H);
    out->columns = W * s;
    out->rows = H * s;
  } else {
    if (!staging_fits(W, H)) return;
    // Read after staging_fits, which may have grown the buffer. Rows are packed with no padding,
    // matching the columns * 4 pitch used at upload.
    u32* p = sdl_pixel_buf;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) *p++ = gpu_display_pixel_argb(&info, static_cast<unsigned>(x), static_cast<unsigned>(y));
    out->columns = W;
    out->rows = H;
  }
  out->ok = true;
}

static void software_road(const GpuDisplayInfo& info, const Staged& st, int lines, bool wide_render) {
  if (!st.ok) return;
  // Frame blend: software road, 15-bit, scale 1, not a widened render.
  if (!g_vk_active && !wide_render && !info.depth24 && present_sw_scale() == 1)
    frame_blend_apply(sdl_pixel_buf, static_cast<u32>(st.columns), static_cast<u32>(st.rows));
  // Both objects are tested again after creation, since a ready result alone does not prove that
  // the two pointers are set.
  if (!(sdl_renderer && sdl_texture) && !(ensure_sw_sdl_present() == 0 && sdl_renderer && sdl_texture)) return;
  // Needed even after staging_fits, which passes when there was no texture to measure.
  if (!present_texture_fits(st.columns, st.rows)) return;
  const SDL_Rect src{0, 0, st.columns, st.rows};
  SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, st.columns * 4);
  const int s = present_sw_scale();
  int tex_h = 0;
  SDL_QueryTexture(sdl_texture, nullptr, nullptr, nullptr, &tex_h);
  // One black row below the picture so linear filtering never reads stale
  // texels from an earlier, taller frame.
  if (st.rows < tex_h) {
    static u32 s_black_pad[kBlackPadPixels];
    // A static array starts with zero alpha, so the first use fills it with opaque black; the
    // first element tells whether that was done.
    if (s_black_pad[0] == 0) std::fill(s_black_pad, s_black_pad + kBlackPadPixels, 0xFF000000u);
    // Capped at the array's length, so the upload never reads past it; a wider picture gets only
    // its first 2560 columns padded.
    const SDL_Rect pad{0, st.rows, std::min(st.columns, kBlackPadPixels), 1};
    SDL_UpdateTexture(sdl_texture, &pad, s_black_pad, pad.w * 4);
  }
  SDL_Rect dst;
  // Takes guest lines, not staged rows: at scale 2 a 224-line picture has 448 rows but must still
  // count as under 240.
  present_sw_destination(st.pillarbox, lines, s, g_logical_w, &dst);
  const int nearest = (info.depth24 || !g_video_aa) ? 1 : 0;
  if (nearest != s_sw_scale_nearest) {
    SDL_SetTextureScaleMode(sdl_texture, nearest ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    s_sw_scale_nearest = nearest;
  }
  SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
  SDL_RenderClear(sdl_renderer);
  SDL_RenderCopy(sdl_renderer, sdl_texture, &src, &dst);
  host_osd_draw_sdl(sdl_renderer);
  char path[512];
  // Taken before the present, because the back buffer's contents are undefined afterwards, and
  // after the overlay is drawn, so the overlay is in the picture.
  if (present_shot_take(path, sizeof path) == 1) present_shot_done(sw_present_screenshot(path));
  s_sw_hold_src = src;
  s_sw_hold_dst = dst;
  s_sw_hold_valid = true;
  latency_ring_mark(2);
  // Only the present call is timed, so slow staging or a screenshot is not blamed on vsync.
  const u64 t0 = psx_host_perf_counter();
  SDL_RenderPresent(sdl_renderer);
  const u64 took = psx_host_perf_counter() - t0;
  latency_ring_mark(3);
  netplay_note_present();
  // A driver whose vsync blocks for ages is switched to immediate presents.
  if (took > psx_host_perf_frequency() / 4 && !g_present_vsync_disabled) {
    // Slow means over a quarter of a second. A fast present does not reset the count here, and a
    // failed switch leaves the flag clear so that the next slow present tries again.
    if (++g_present_slow_count >= 3 && SDL_RenderSetVSync(sdl_renderer, 0) == 0) g_present_vsync_disabled = 1;
  }
}

PresentOutcome present_vblank_frame() {
  if (gpu_depth24_present_hold_tick() == 1) return PresentOutcome::kHeld;
  if (g_ws_engaged) {
    refresh_widescreen_projection();
  } else if (fntrace_is_game_started()) {
    // Latched at the first vblank after the game starts; mode -1 makes the refresh recompute the
    // projection.
    g_ws_engaged = 1;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
  }
  // Must come while the flag is still set: both the display-off and the picture path clear it
  // below.
  if (s_force_present_after_load && g_gl_active) gl_renderer_flush_cpu_uploads();

  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  depth24_cutover_track(info);

  if (info.disabled || info.width == 0 || info.height == 0) {
    smooth_60_present(nullptr, 0, 0, false);
    // Recorded before the hold test, so blanked vblanks that present nothing still appear in the
    // ring.
    present_ring_commit(0, static_cast<u16>(info.width), static_cast<u16>(info.height), 0);
    // The first display-off vblank shows black and later ones hold it; a loaded state forces one
    // more, since the screen may show something older.
    if (s_disabled_frame_presented && !s_force_present_after_load) return PresentOutcome::kHeld;
    s_disabled_frame_presented = true;
    s_force_present_after_load = false;
    return present_black();
  }
  s_disabled_frame_presented = false;
  s_force_present_after_load = false;

  const int W = info.width;
  int kind, source_w = W;
  bool pillarbox;
  if (info.depth24 || !g_ws_engaged || gpu_ws_present_native_43()) {
    if (g_gl_active) gl_renderer_set_interpolation_suspended(1);
    kind = 1;
    pillarbox = true;
  } else {
    // Interpolation is also suspended while a movie is decoding, even for the wide kinds.
    if (g_gl_active) gl_renderer_set_interpolation_suspended(mdec_recently_active(2) != 0 ? 1 : 0);
    if (ws_native_wide_active() && gr_wide_supported()) {
      kind = 2;
      source_w = W + ws_nw_extra();
    } else {
      kind = 3;
    }
    // A 4:3 picture inside the native-wide canvas.
    pillarbox = g_ws_native_wide != 0;
  }
  // For kind 2 the flag has no effect: present_picture sets its own for the wide render and for
  // the fallback.
  return present_picture(info, kind, source_w, pillarbox);
}

PresentOutcome present_picture(const GpuDisplayInfo& info, int kind, int source_w, bool pillarbox) {
  const int W = info.width, H = info.height;
  // A 24-bit picture is measured by its frame height when there is one, otherwise by the display
  // height.
  const int L = (info.depth24 && info.frame_height != 0) ? info.frame_height : H;
  const bool force_4_3 = pillarbox;
  // Committed before the render is tried, so the pointer is kept and the entry amended if the wide
  // render fails.
  PresentRingEntry* entry = present_ring_commit(static_cast<u8>(kind), static_cast<u16>(W),
                                                static_cast<u16>(L), static_cast<u16>(source_w));

  if (g_gl_active && g_gl_fbo_present && !info.depth24) {
    if (kind == 2) {
      if (gl_renderer_present_wide_fbo(info.vram_x, info.vram_y, H, g_video_aa ? 1 : 0)) {
        netplay_note_present();
        return PresentOutcome::kPicture;
      }
      // The direct wide present failed, so control goes on to staging, which needs the CPU side
      // brought up to date first.
      gl_renderer_sync_cpu();
    } else {
      gl_renderer_present_vram(info.vram_x, info.vram_y, W, H, g_video_aa ? 1 : 0, force_4_3 ? 1 : 0);
      netplay_note_present();
      return PresentOutcome::kPicture;
    }
  } else if (g_gl_active && !info.depth24) {
    gl_renderer_sync_cpu();
  }

  // CPU staging.
  const int s = present_sw_scale();
  Staged st;
  st.pillarbox = pillarbox;
  bool wide_render = false;
  if (info.depth24) {
    // With no frame height or no room, st.ok stays false and no pixels are presented.
    if (info.frame_height > 0 && staging_fits(W, L)) {
      depth24_stage_scanout(&info, sdl_pixel_buf, W);
      st = Staged{W, L, true, true};
    }
  } else if (kind == 2) {
    // The wide render follows gr_scale() while the fallback uses present_sw_scale(), so the two
    // can differ in size.
    const int scale = gr_scale();
    const int cols = source_w * scale, rows = H * scale;
    // A widened frame larger than the staging area grows it, or falls back
    // to the 4:3 picture; it is never written past the end.
    if (staging_fits(cols, rows) &&
        gr_render_wide_display(sdl_pixel_buf, cols * 4, info.vram_x, info.vram_y, H,
                               static_cast<int>(std::min<size_t>(present_staging_capacity(), 0x7FFFFFFF))) >= 1) {
      st = Staged{cols, rows, false, true};
      wide_render = true;
    } else {
      // The record now tells what is shown: a 320-wide frame logged as kind 2 with source width
      // 428 becomes kind 3 with 320. The local kind stays 2.
      entry->kind = 3;
      entry->fallback = 1;
      entry->c = static_cast<u16>(W);
      st.pillarbox = g_ws_native_wide != 0;
      stage_narrow(info, s, &st);
    }
  } else {
    stage_narrow(info, s, &st);
  }
  if (st.ok)
    smooth_60_present(sdl_pixel_buf, static_cast<u32>(st.columns), static_cast<u32>(st.rows),
                      !g_gl_active && !g_vk_active && !info.depth24 && kind != 1);

  if (g_gl_active) {
    if (st.ok) {
      gl_renderer_set_fmv_filter(g_video_fmv_filter);
      gl_renderer_present(sdl_pixel_buf, st.columns, st.rows, g_video_aa ? 1 : 0, st.pillarbox ? 1 : 0, 0);
    }
    netplay_note_present();
    return PresentOutcome::kPicture;
  }
  software_road(info, st, L, wide_render);
  return PresentOutcome::kPicture;
}
