// OpenGL renderer: VRAM coherence between the GPU's CPU-side array and the
// GL copy (hi-res target plus the packed 15-bit texture). CPU writes reach
// GL through a queue of merged rectangles; GL drawing reaches the CPU array
// only when somebody reads it; 24-bit movie frames suspend uploads.
#include <SDL.h>

#include <algorithm>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "platform/env.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"
#include "state/psx_netplay.h"

using namespace glr;

namespace {

// One rectangle of VRAM words waiting for upload. Both corners are inclusive, so a single pixel
// has x1 == x2 and widths are x2 - x1 + 1.
struct UpRect {
  int x1, y1, x2, y2, used;
};
// The first s_up_nrects entries are live. Records hold positions only; the pixels are taken from
// the CPU array when the queue is flushed.
UpRect s_up_rects[kUpMax];
int s_up_nrects = 0;

// Display depth seen by the last depth24_upload_policy call. Comparing it with the current depth
// is how the start and end of a 24-bit picture are found.
int s_depth24_skip_up = 0;
struct Band {
  int x1, y1, x2, y2, valid;
};
// Union of the display areas whose frames were not uploaded. GL has no valid pixels there, so the
// area is cleared when 24-bit display ends.
Band s_d24_skip_fb{};

// Upload timing: flushes, rectangles, pixels, conversion, texture upload
// and target draw ticks.
GlRuntimeDiag s_rt_up_diag{};
platform::EnvSwitch s_perf_diag{"PSX_RUNTIME_PERF_DIAG", platform::EnvRule::kSetNotZero};

// Does no bounds check: up_add makes room before calling.
void queue_one(int x1, int y1, int x2, int y2) { s_up_rects[s_up_nrects++] = {x1, y1, x2, y2, 1}; }

// First rule that applies wins; false when the rectangle needs a record.
bool merge_into_queue(int x1, int y1, int x2, int y2) {
  // Only the first matching record is changed and the others are not compared again, so records
  // may come to overlap. That costs a repeated upload but no wrong pixel, since all of them read
  // the same CPU array at flush time.
  for (int i = 0; i < s_up_nrects; ++i) {
    UpRect& r = s_up_rects[i];
    if (x1 >= r.x1 && y1 >= r.y1 && x2 <= r.x2 && y2 <= r.y2) return true;
    if (x1 <= r.x1 && y1 <= r.y1 && x2 >= r.x2 && y2 >= r.y2) {
      r = {x1, y1, x2, y2, 1};
      return true;
    }
    // Same rows, overlapping or directly adjacent columns. The one-pixel allowance joins
    // neighbours: record 0..15 and new 16..31 pass because 16 <= 15 + 1, giving 0..31.
    if (y1 == r.y1 && y2 == r.y2 && x1 <= r.x2 + 1 && x2 >= r.x1 - 1) {
      r.x1 = std::min(r.x1, x1);
      r.x2 = std::max(r.x2, x2);
      return true;
    }
    if (x1 == r.x1 && x2 == r.x2 && y1 <= r.y2 + 1 && y2 >= r.y1 - 1) {
      r.y1 = std::min(r.y1, y1);
      r.y2 = std::max(r.y2, y2);
      return true;
    }
  }
  return false;
}

// Transfers wrap at the right and bottom edges, while a record cannot, so one transfer becomes up
// to four rectangles. With x = 1000 and w = 48, wa is 24: the first piece covers columns
// 1000..1023 and the second 0..23.
void up_add_transfer(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const int x0 = x & 1023, y0 = y & 511;
  const int ww = std::min(w, kVramW), hh = std::min(h, kVramH);
  const int wa = std::min(ww, kVramW - x0), ha = std::min(hh, kVramH - y0);
  up_add(x0, y0, x0 + wa - 1, y0 + ha - 1);
  if (ww > wa) up_add(0, y0, ww - wa - 1, y0 + ha - 1);
  if (hh > ha) up_add(x0, 0, x0 + wa - 1, hh - ha - 1);
  if (ww > wa && hh > ha) up_add(0, 0, ww - wa - 1, hh - ha - 1);
}

u64 ticks() { return SDL_GetPerformanceCounter(); }

// One record's rows: RGBA8 into the staging texture, raw words into the
// packed texture.
void upload_record(const UpRect& r) {
  const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
  const u64 t0 = ticks();
  // Converted rows are written without gaps, so s_conv needs w * h * 4 bytes, up to the whole VRAM
  // for one record.
  u8* out = s_conv;
  for (int y = r.y1; y <= r.y2; ++y) {
    const u16* row = s_vram + static_cast<size_t>(y) * kVramW;
    for (int x = r.x1; x <= r.x2; ++x) {
      const u16 c = row[x];
      // Five-bit channels move to the top of the byte with the low three bits zero, so 31 becomes
      // 248, not 255. Bit 15 travels as alpha.
      out[0] = static_cast<u8>((c & 31) << 3);
      out[1] = static_cast<u8>(((c >> 5) & 31) << 3);
      out[2] = static_cast<u8>(((c >> 10) & 31) << 3);
      out[3] = (c & 0x8000) ? 255 : 0;
      out += 4;
    }
  }
  const u64 t1 = ticks();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
  // The raw words are read in place from the full-width array, so GL has to step kVramW words per
  // row. This is set only after the staging upload, whose rows are w pixels long.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                  s_vram + static_cast<size_t>(r.y1) * kVramW + r.x1);
  // Back to the GL defaults; a leftover row length would skew later uploads that assume tight
  // rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (s_perf_diag.on()) {
    s_rt_up_diag.cpu_ticks += t1 - t0;
    s_rt_up_diag.tex_ticks += ticks() - t1;
    s_rt_up_diag.pixels += static_cast<u64>(w) * h;
  }
}

// Sets the band to the displayed area, or grows a valid band to include it. A 24-bit pixel takes
// one and a half VRAM words, so width 320 covers (960 + 1) / 2 = 480 columns. The area is cut at
// the VRAM edge, not wrapped.
void band_from_display(Band* band) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int x1 = info.vram_x & 1023, y1 = info.vram_y & 511;
  const int x2 = std::min(x1 + std::max(8, (info.width * 3 + 1) / 2) - 1, kVramW - 1);
  const int y2 = std::min(y1 + std::max(1, info.height) - 1, kVramH - 1);
  if (!band->valid) {
    *band = {x1, y1, x2, y2, 1};
    return;
  }
  band->x1 = std::min(band->x1, x1);
  band->y1 = std::min(band->y1, y1);
  band->x2 = std::max(band->x2, x2);
  band->y2 = std::max(band->y2, y2);
}

void depth24_mark_scanout_band() { band_from_display(&s_d24_skip_fb); }

// The band a 24-bit picture covered is cleared to black once the picture
// ends, in both GL textures.
void clear_band_in_gl() {
  // Drawing queued earlier must land before the clear, or it would reappear on top of the black.
  flush_batches();
  const Band& b = s_d24_skip_fb;
  const int S = s_scale, w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
  glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(b.x1 * S, b.y1 * S, w * S, h * S);
  // glClear obeys the colour and stencil write masks, so both are opened fully first.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(0xFF);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
  glScissor(b.x1, b.y1, w, h);
  const GLuint zero[4] = {0, 0, 0, 0};
  // The packed texture holds unsigned integers, which glClear cannot fill with a defined value;
  // the integer clear call is required.
  glClearBufferuiv(GL_COLOR, 0, zero);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  pack_dirty_union(b.x1, b.y1, b.x2, b.y2);
  coh_record(kCohFill, b.x1, b.y1, b.x2, b.y2);
}

// Acts only when the display depth changes, and must run before each CPU write so that
// movie_frame_skipped sees the current mode.
void depth24_upload_policy() {
  const int now = gpu_display_is_depth24();
  const int before = s_depth24_skip_up;
  if (now && !before) {
    // Must come before the queue is emptied. A readback uploads the queued rectangles first;
    // without them, old GL pixels would overwrite newer CPU words.
    read_rule();
    s_up_nrects = 0;
    s_d24_skip_fb.valid = 0;
  } else if (before && !now) {
    // The clear comes before the flush, so writes queued during the movie end up on top of the
    // black instead of beneath it.
    if (s_raster_ok && s_d24_skip_fb.valid) clear_band_in_gl();
    s_d24_skip_fb.valid = 0;
    if (s_raster_ok) flush_pending_uploads();
    gpu_depth24_upload_span_reset();
    gl_renderer_invalidate_present();
  }
  s_depth24_skip_up = now;
}

// Half-open test: rectangles that only share an edge do not overlap, and zero or negative sizes
// are not expected.
bool overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// A movie frame uploaded to the 24-bit display is shown from CPU VRAM and
// never queued (a whole-VRAM transfer excepted).
bool movie_frame_skipped(int x, int y, int w, int h) {
  // Returns true when the transfer is already dealt with and the caller must not queue it.
  if (!s_depth24_skip_up || !gpu_display_is_depth24() || w <= 0 || h <= 0) return false;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int ax = info.vram_x & 1023, ay = info.vram_y & 511;
  const int aw = std::max(8, (info.width * 3 + 1) / 2), ah = std::max(1, info.height);
  // For a 320x240 picture aw is 480 and ah 240. A transfer counts as a frame at heights 232..256
  // with at least 360 columns, or at half the area, 57600 words. A 24x240 strip fails the size
  // test and is queued normally.
  const bool big = w > 256 || h > 256;
  const bool shaped = (h >= ah - 8 && h <= ah + 16 && 4 * w >= 3 * aw) ||
                      2 * static_cast<s64>(w) * h >= static_cast<s64>(aw) * ah;
  if (!big || !overlaps(x & 1023, y & 511, w, h, ax, ay, aw, ah) || !shaped) return false;
  if (w >= kVramW && h >= kVramH) {
    // Queued here, so true keeps the caller from adding it twice. The record covers the whole
    // band, which then no longer needs blacking out.
    up_add_transfer(x, y, w, h);
    s_d24_skip_fb.valid = 0;
    return true;
  }
  if (gpu_display_is_depth24()) depth24_mark_scanout_band();
  return true;
}

}  // namespace

namespace glr {

void up_reset() { s_up_nrects = 0; }
int up_pending() { return s_up_nrects; }

// Copies out at most max records as inclusive corners and leaves the queue as it is; the result is
// the number copied.
int up_records(int (*out)[4], int max) {
  const int n = std::min(max, s_up_nrects);
  for (int i = 0; i < n; ++i) {
    out[i][0] = s_up_rects[i].x1;
    out[i][1] = s_up_rects[i].y1;
    out[i][2] = s_up_rects[i].x2;
    out[i][3] = s_up_rects[i].y2;
  }
  return n;
}

// Tries in turn to merge, append, flush then append, and finally collapse. Only the far corner is
// clipped, so callers pass x1 and y1 already masked to VRAM.
void up_add(int x1, int y1, int x2, int y2) {
  x2 = std::min(x2, kVramW - 1);
  y2 = std::min(y2, kVramH - 1);
  if (x1 > x2 || y1 > y2) return;
  if (merge_into_queue(x1, y1, x2, y2)) return;
  if (s_up_nrects < kUpMax) return queue_one(x1, y1, x2, y2);
  if (s_raster_ok) {
    flush_cpu_upload();
    return queue_one(x1, y1, x2, y2);
  }
  // Pipeline down: everything collapses into one bounding box.
  for (int i = 0; i < s_up_nrects; ++i) {
    x1 = std::min(x1, s_up_rects[i].x1);
    y1 = std::min(y1, s_up_rects[i].y1);
    x2 = std::max(x2, s_up_rects[i].x2);
    y2 = std::max(y2, s_up_rects[i].y2);
  }
  s_up_nrects = 0;
  queue_one(x1, y1, x2, y2);
}

// Draws the queued rectangles into the hi-res target as well as filling both native-size textures.
// Batches go first because their primitives were issued before these writes and must lie beneath
// them.
void flush_cpu_upload() {
  flush_batches();
  UpRect recs[kUpMax];
  const int n = s_up_nrects;
  std::copy(s_up_rects, s_up_rects + n, recs);
  // The queue is emptied before any upload, so code called from here cannot send the same records
  // again. It is emptied even when the next test returns early.
  s_up_nrects = 0;
  if (!s_raster_ok || !s_vram || n == 0) return;
  for (int i = 0; i < n; ++i) {
    coh_record(kCohUpload, recs[i].x1, recs[i].y1, recs[i].x2, recs[i].y2);
    upload_record(recs[i]);
  }
  const u64 t0 = ticks();
  const int S = s_scale;
  hr_begin(0);
  glDisable(GL_BLEND);
  glUseProgram(s_prog.blit);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  glUniform1i(s_blit_u.src, 0);
  glUniform1i(s_blit_u.maskset, 0);
  glUniform1i(s_blit_u.src_div, S);
  glUniform2i(s_blit_u.src_off, 0, 0);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  // Stencil bit 0 mirrors the mask bit. GL_REPLACE writes the reference value, and the write mask
  // leaves the other stencil bits alone.
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  for (int i = 0; i < n; ++i) {
    const UpRect& r = recs[i];
    const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
    glScissor(r.x1 * S, r.y1 * S, w * S, h * S);
    blit_quad(r.x1, r.y1, w, h);
    // Uploaded pixels carry their own bit 15 as the mask bit, whatever
    // the check bit says.
    glStencilFunc(GL_ALWAYS, 0, 1);
    glUniform1i(s_blit_u.stp_pass, 1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    // The stencil reference is fixed for a whole draw, so pixels with bit 15 clear and set need
    // separate passes, one writing 0 and one writing 1.
    glStencilFunc(GL_ALWAYS, 1, 1);
    glUniform1i(s_blit_u.stp_pass, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  hr_end();
  if (s_perf_diag.on()) {
    ++s_rt_up_diag.calls;
    s_rt_up_diag.rects += static_cast<u64>(n);
    s_rt_up_diag.draw_ticks += ticks() - t0;
  }
}

void flush_pending_uploads() {
  // Testing s_raster_ok here keeps a queue built while the pipeline is down, which
  // flush_cpu_upload would discard.
  if (s_up_nrects > 0 && s_raster_ok) flush_cpu_upload();
}

// Converts the region drawn in the hi-res target into the packed native-size texture, the only one
// ensure_cpu reads. Without a pending region it does nothing.
void pack_flush() {
  if (!s_pack_valid) return;
  s_pack_valid = 0;
  coh_record(kCohPack, s_pack_x1, s_pack_y1, s_pack_x2, s_pack_y2);
  glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
  glViewport(0, 0, kVramW, kVramH);
  glEnable(GL_SCISSOR_TEST);
  glScissor(s_pack_x1, s_pack_y1, s_pack_x2 - s_pack_x1 + 1, s_pack_y2 - s_pack_y1 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glUseProgram(s_prog.pack);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_hr_tex);
  glUniform1i(s_pack_u_hr, 0);
  glUniform1i(s_pack_u_scale, s_scale);
  glBindVertexArray(s_empty_vao);
  // Three vertices without any attribute data; the scissor box limits the result to the pending
  // region.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindTexture(GL_TEXTURE_2D, 0);
  hr_end();
}

// Replaces the whole CPU array with GL's contents. Queued uploads go first because the CPU is
// newer there, and packing comes last so that the texture includes both batches and uploads.
void ensure_cpu() {
  flush_batches();
  if (!s_raster_ok || !s_vram) return;
  flush_pending_uploads();
  pack_flush();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_vram);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // The CPU array changed under the GPU's row tracking.
  gpu_vram_dirty_mark_all();
  s_gpu_dirty = 0;
  coh_record(kCohReadBack, 0, 0, kVramW - 1, kVramH - 1);
}

// Each CPU-side reader calls this first. With dual authority or netplay the CPU array is taken as
// it stands and the flag is dropped; otherwise one full readback serves all reads until the flag
// is set again.
void read_rule() {
  if (!s_raster_ok || !s_gpu_dirty) return;
  if (s_cpu_auth_dual || psx_netplay_active())
    s_gpu_dirty = 0;
  else
    ensure_cpu();
}

void coherence_reset_at_creation() {
  s_pack_valid = 0;
  up_reset();
  s_gpu_dirty = 0;
}

void coherence_shutdown() {
  s_depth24_skip_up = 0;
  s_d24_skip_fb.valid = 0;
}

}  // namespace glr

// ---------------------------------------------------------------------------
// VRAM slots

// The 24-bit policy runs before the CPU write: a picture that starts may read
// GL back into the CPU array, which must not overwrite the incoming pixels.
void glb_vram_transfer_in(int x, int y, int w, int h, const u16* src) {
  depth24_upload_policy();
  sw_vram_transfer_in(x, y, w, h, src);
  if (!movie_frame_skipped(x, y, w, h)) up_add_transfer(x, y, w, h);
  coh_record(kCohTransfer, x, y, x + w - 1, y + h - 1);
}

void glb_vram_write(int x, int y, u16 value) {
  depth24_upload_policy();
  sw_vram_write(x, y, value);
  // Coordinates wrap like the VRAM itself. Successive writes along a row merge: pixel 10 and then
  // 11 become one record 10..11.
  up_add(x & 1023, y & 511, x & 1023, y & 511);
}

u16 glb_vram_read(int x, int y) {
  read_rule();
  return sw_vram_read(x, y);
}

void glb_vram_transfer_out(int x, int y, int w, int h, u16* dst) {
  read_rule();
  sw_vram_transfer_out(x, y, w, h, dst);
}

int glb_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  read_rule();
  return sw_render_display(dst, pitch_bytes, x, y, w, h);
}

int glb_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  read_rule();
  return sw_render_display_hires(dst, pitch_bytes, x, y, w, h);
}

void gl_renderer_sync_cpu() { read_rule(); }

void gl_renderer_flush_cpu_uploads() {
  if (!s_raster_ok) return;
  // Called separately because flush_pending_uploads does nothing on an empty queue, and batched
  // primitives would then stay undrawn.
  flush_batches();
  flush_pending_uploads();
}

// The loaded CPU array is the truth here, so older records are dropped and the whole VRAM is
// uploaded.
void gl_renderer_restage_vram_after_savestate() {
  if (!s_raster_ok || !s_vram) return;
  up_reset();
  s_d24_skip_fb.valid = 0;
  s_depth24_skip_up = 0;
  up_add(0, 0, kVramW - 1, kVramH - 1);
  flush_cpu_upload();
  if (gpu_display_is_depth24()) {
    // The mode is set directly. Left at 0, the next CPU write would look like the start of a
    // picture and could read GL back over the CPU array.
    s_depth24_skip_up = 1;
    s_d24_skip_fb.valid = 0;
    depth24_mark_scanout_band();
  }
  if (s_cpu_auth_dual) s_gpu_dirty = 0;
}

void gl_renderer_set_cpu_auth_dual(int on) {
  s_cpu_auth_dual = on != 0;
  // Turning dual authority on cancels an outstanding readback, which would overwrite the array now
  // treated as correct.
  if (s_cpu_auth_dual) s_gpu_dirty = 0;
}

int gl_renderer_cpu_auth_dual() { return s_cpu_auth_dual; }

void gl_renderer_runtime_diag(GlRuntimeDiag* out) {
  if (out) *out = s_rt_up_diag;
}

// Tests 16x16-pixel tiles, one bit per column in a 64-bit word per tile row. x = 20, w = 30 ends
// at 49 and covers columns 1..3, bits 14. A change elsewhere in a touched tile also counts.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h) {
  if (!s_raster_ok || w <= 0 || h <= 0) return 0;
  const int x1 = std::max(x, 0), y1 = std::max(y, 0);
  const int x2 = std::min(x + w - 1, kVramW - 1), y2 = std::min(y + h - 1, kVramH - 1);
  if (x1 > x2 || y1 > y2) return 0;
  u64 bits = 0;
  for (int c = x1 / 16; c <= x2 / 16; ++c) bits |= 1ull << c;
  for (int b = y1 / 16; b <= y2 / 16; ++b)
    if (s_present_dirty[b] & bits) return 1;
  return 0;
}
