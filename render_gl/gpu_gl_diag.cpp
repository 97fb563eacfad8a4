// What the debug server and the frontend's diagnostics read of the OpenGL
// renderer: the present ring with its probes, counters, and debug reads of
// the GL copy of VRAM.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "diag/device_trace.h"
#include "platform/env.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"

using namespace glr;

int g_bdg_applied = 0, g_bdg_prims = 0, g_bdg_clearx = -999999, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0,
    g_bdg_off = 0;

namespace {

// Record number n lives in slot n % 4096, so a new record replaces the one 4096 before it.
constexpr u64 kPresRingSize = 4096;
GlPresRecord* s_pres_ring = nullptr;
u64 s_pres_seq = 0;
platform::EnvSwitch s_probe{"PSX_GL_PRESENT_PROBE", platform::EnvRule::kStartsWithOne};

void read_rgb(int x, int y, u8* out) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

bool pipeline_up() { return s_raster_ok && s_ctx; }

}  // namespace

namespace glr {

void pres_record(int path, int sx, int sy, int sw, int sh, const Viewport& vp) {
  if (!s_pres_ring) s_pres_ring = static_cast<GlPresRecord*>(std::calloc(kPresRingSize, sizeof(GlPresRecord)));
  if (s_pres_ring) {
    // Built from zero and then copied over the slot, so a record taken without probing carries no
    // probe bytes of the record it replaces.
    GlPresRecord r{};
    r.frame = static_cast<u32>(s_frame_count);
    r.ms = SDL_GetTicks();
    r.path = static_cast<u8>(path);
    r.sx = static_cast<s16>(sx);
    r.sy = static_cast<s16>(sy);
    r.sw = static_cast<s16>(sw);
    r.sh = static_cast<s16>(sh);
    r.vx = static_cast<s16>(vp.x);
    r.vy = static_cast<s16>(vp.y);
    r.vw = static_cast<s16>(vp.w);
    r.vh = static_cast<s16>(vp.h);
    // Probing costs a pipeline stall per read, hence the switch. glGetError also clears the error
    // it returns, so later callers no longer see it.
    if (s_probe.on() && s_ctx) {
      r.gl_error = static_cast<u16>(glGetError());
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      if (vp.w > 0 && vp.h > 0) read_rgb(vp.x + vp.w / 2, vp.y + vp.h / 2, r.back);
      if (path == kPathVram && sw > 0 && sh > 0) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
        // The source centre is in VRAM pixels and the target is scaled: sx 0, sw 320 at scale 4
        // reads column 640.
        read_rgb((sx + sw / 2) * s_scale, (sy + sh / 2) * s_scale, r.src);
        r.src_valid = 1;
      }
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    s_pres_ring[s_pres_seq % kPresRingSize] = r;
  }
  // Counts even when the ring could not be allocated; the total then grows while
  // gl_renderer_pres_get returns 0.
  ++s_pres_seq;
}

// Publishes the counters gathered since the last call and restarts them, so readers see the totals
// of one finished span rather than a half-counted one.
void gl_perf_present_enter() {
  g_bdg_applied = s_bdg_applied;
  g_bdg_prims = s_bdg_prims;
  g_bdg_clearx = s_bdg_clearx;
  s_bdg_applied = s_bdg_prims = 0;
  s_bdg_clearx = -999999;
  g_bdg_cur = g_wide_cur != 0;
  g_bdg_base = g_wide_cur_base;
  g_bdg_w = g_wide_w;
  g_bdg_off = g_wide_off;
  psx_ws_dbg_gate_frame_snapshot();
}

}  // namespace glr

u64 gl_renderer_pres_total() { return s_pres_seq; }

int gl_renderer_pres_get(u64 index, GlPresRecord* out) {
  // Indexes are absolute, and only the newest 4096 remain readable: after 5000 records, 904 is the
  // oldest accepted and 903 fails.
  if (!s_pres_ring || !out || index >= s_pres_seq || s_pres_seq - index > kPresRingSize) return 0;
  *out = s_pres_ring[index % kPresRingSize];
  return 1;
}

void gl_renderer_present_probe_reset() { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

void gl_renderer_present_probe_take(u64* skips, u64* swaps, u64* dirty_marks, int* forced) {
  // Reading a counter also clears it, but only when its pointer is given; a null pointer leaves
  // the count running. The forced-present value is read without being cleared.
  if (skips) *skips = s_probe_skip, s_probe_skip = 0;
  if (swaps) *swaps = s_probe_swap, s_probe_swap = 0;
  if (dirty_marks) *dirty_marks = s_probe_dirty_marks, s_probe_dirty_marks = 0;
  if (forced) *forced = s_force_present_remaining;
}

void gl_renderer_batch_diag(u64 out[8]) {
  out[0] = s_batch_total;
  // The seven reasons keep the numbering of tex_flush_for, so reason r lands in out[r + 1].
  std::copy(s_batch_reason, s_batch_reason + 7, out + 1);
}

u64 gl_renderer_perf_prim_split(double* tex_share) {
  if (tex_share)
    *tex_share = s_scene_prims ? static_cast<double>(s_scene_prims_tex) / static_cast<double>(s_scene_prims) : 0.0;
  return s_scene_prims;
}

int gl_renderer_perf_aggregate(int, GlPerfAggregate* out) {
  if (out) *out = GlPerfAggregate{};
  return 0;
}

void gl_renderer_diag(int* gpu_dirty, int upload[5], int pack[5]) {
  if (gpu_dirty) *gpu_dirty = s_gpu_dirty;
  if (upload) {
    int recs[kUpMax][4];
    const int n = up_records(recs, kUpMax);
    upload[0] = n;
    upload[1] = upload[2] = upload[3] = upload[4] = 0;
    for (int i = 0; i < n; ++i) {
      // The first record seeds the bounding box of the pending uploads and later ones widen it.
      // Without uploads the box stays all zero, so upload[0] must be checked first.
      upload[1] = i ? std::min(upload[1], recs[i][0]) : recs[i][0];
      upload[2] = i ? std::min(upload[2], recs[i][1]) : recs[i][1];
      upload[3] = i ? std::max(upload[3], recs[i][2]) : recs[i][2];
      upload[4] = i ? std::max(upload[4], recs[i][3]) : recs[i][3];
    }
  }
  if (pack) {
    pack[0] = s_pack_valid;
    pack[1] = s_pack_x1;
    pack[2] = s_pack_y1;
    pack[3] = s_pack_x2;
    pack[4] = s_pack_y2;
  }
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, u16* out) {
  if (!pipeline_up() || !out || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kVramW || y + h > kVramH) return 0;
  // Queued draws and uploads must reach the target before it is packed. Adding the rectangle to
  // the dirty box makes the pack cover it even if no draw had marked it.
  flush_batches();
  flush_pending_uploads();
  pack_dirty_union(x, y, x + w - 1, y + h - 1);
  pack_flush();
  coh_record(kCohPeek, x, y, x + w - 1, y + h - 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
  // Rows of 16-bit pixels must be tight: at the default alignment of 4, a row of width 3 would
  // take 8 bytes instead of 6.
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

int gl_renderer_vram_diff(int* count, int box[4], int positions[16], u32 values[8]) {
  if (!pipeline_up() || !s_vram) return 0;
  u16* gl = static_cast<u16*>(std::malloc(static_cast<size_t>(kVramW) * kVramH * 2));
  if (!gl) return 0;
  flush_batches();
  flush_pending_uploads();
  pack_dirty_union(0, 0, kVramW - 1, kVramH - 1);
  pack_flush();
  coh_record(kCohDiff, 0, 0, kVramW - 1, kVramH - 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gl);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int n = 0, samples = 0;
  int bx1 = kVramW, by1 = kVramH, bx2 = -1, by2 = -1;
  for (int y = 0; y < kVramH; ++y) {
    for (int x = 0; x < kVramW; ++x) {
      const size_t i = static_cast<size_t>(y) * kVramW + x;
      if (gl[i] == s_vram[i]) continue;
      // Takes differences 0, 977, 1954 and so on up to 6839, at most eight, so the samples spread
      // over a large mismatch instead of crowding its first line.
      if (n % 977 == 0 && samples < 8) {
        if (positions) positions[2 * samples] = x, positions[2 * samples + 1] = y;
        // The CPU copy's pixel sits in the high half and the GL copy's in the low half.
        if (values) values[samples] = static_cast<u32>(s_vram[i]) << 16 | gl[i];
        ++samples;
      }
      ++n;
      bx1 = std::min(bx1, x);
      by1 = std::min(by1, y);
      bx2 = std::max(bx2, x);
      by2 = std::max(by2, y);
    }
  }
  std::free(gl);
  if (count) *count = n;
  if (box) box[0] = bx1, box[1] = by1, box[2] = bx2, box[3] = by2;
  // 0 is kept for failure, so 1 means the two copies match and 9 is the maximum. On a match the
  // box is inverted, with -1 as its far corner.
  return 1 + samples;
}
