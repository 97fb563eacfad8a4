// OpenGL renderer drawing: the hi-res target's shared rules (clip, blend
// modes, mask bit in alpha and stencil, dirty bookkeeping), flat and
// textured batches, lines, fills and copies.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "diag/device_trace.h"
#include "gpu/gpu_sw_renderer.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"

using namespace glr;

namespace {

// ---------------------------------------------------------------------------
// Coherence ring: allocated with the first event.

constexpr u64 kCohRingSize = 65536;
// Event n occupies slot n % kCohRingSize. The sequence number goes on counting even if the ring
// could not be allocated.
GlCohRecord* s_coh_ring = nullptr;
u64 s_coh_seq = 0;

// ---------------------------------------------------------------------------
// Batches

// Triangles also carry the whole triangle in every vertex (its corners in
// target pixels, walk = 1 + the vertex's index, 0 for rectangles and
// lines): the shaders then step spans, texture coordinates and colours as
// the software rasteriser does instead of GL's plane interpolation.
struct FlatVertex {
  // Position stays in unscaled VRAM pixels, fractional when precise data is used, while corner is
  // already multiplied by s_scale. Alpha carries the mask bit as 0 or 1, not an opacity.
  float x, y, r, g, b, a;
  float corner[6], walk;
  float c[3];  // the three 15-bit colours
};
// 6 + 7 + 3 floats of 4 bytes. Vertices are uploaded as raw memory, so the attribute layout must
// change together with this struct.
static_assert(sizeof(FlatVertex) == 64);

struct TexVertex {
  // For sprites the corner, wu and wv slots hold other values than for triangles; tex_submit fills
  // them and walk tells the cases apart.
  float x, y, u, v, r, g, b, a;
  float tpage_x, tpage_y, clut_x, clut_y, depth, raw;
  float lim_u0, lim_v0, lim_u1, lim_v1, semi, q;
  float corner[6], walk;
  float wu[3], wv[3], wq[3];
  float wc[3];  // modulation of each corner, 5 bits per channel packed as 15-bit words
};
// 8 + 6 + 6 + 7 + 9 + 3 floats, 39 in all, with no padding between them.
static_assert(sizeof(TexVertex) == 156);

FlatVertex s_fb[kBatchVerts];
int s_fb_n = 0;
// -2 means no state yet, -1 opaque and 0 to 3 a blend mode. The textured batch adds 4 for the
// single-pass blend.
int s_fb_semi = -2;
int s_fb_mask = -1;

TexVertex s_tb[kBatchVerts];
int s_tb_n = 0;
int s_tb_semi = -2;
int s_tb_mask = 0, s_tb_filter = 0, s_tb_gate = 0;
int s_tb_twin[4] = {};

int prim_semi() { return s_semi_en ? s_semi_mode : -1; }
// The software renderer draws as well while the CPU copy of VRAM is kept up to date, and alone
// when the GL pipeline is not up.
bool dual_or_down() { return s_cpu_auth_dual || !s_raster_ok; }

// Precise positions and perspective values belong to one triangle. The triangle slots clear them
// after submitting, or the next primitive would be drawn at the old corners.
void clear_one_shot() {
  s_pc_valid = 0;
  s_pq_valid = 0;
}

void reset_draw_state() {
  glDisable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void set_blend_for(int semi) {
  if (semi < 0)
    glDisable(GL_BLEND);
  else
    apply_psx_blend(semi);
}

// Respecifying the whole buffer lets the driver hand out new storage instead of waiting for
// earlier draws that still read the old one.
void stream(GLuint vbo, const void* data, size_t bytes) {
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_STREAM_DRAW);
}

// A primitive's box: clipped to the drawing area for the event, and clamped
// to VRAM as well for the pack-dirty box.
void mark_box(int x1, int y1, int x2, int y2) {
  x1 = std::max(x1, s_area_x1);
  y1 = std::max(y1, s_area_y1);
  x2 = std::min(x2, s_area_x2);
  y2 = std::min(y2, s_area_y2);
  const int cx1 = std::max(x1, 0), cy1 = std::max(y1, 0);
  const int cx2 = std::min(x2, kVramW - 1), cy2 = std::min(y2, kVramH - 1);
  if (cx1 <= cx2 && cy1 <= cy2) pack_dirty_union(cx1, cy1, cx2, cy2);
  // While the software renderer draws the same primitive, the CPU copy is already current, so the
  // GL copy must not be flagged as ahead of it.
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(kCohPrim, x1, y1, x2, y2);
}

// A triangle's corners in target pixels, as the software rasteriser's
// scaled copy places them.
void walk_corners(const int xs[3], const int ys[3], bool precise, float out[6]) {
  const int S = s_scale;
  for (int i = 0; i < 3; ++i) {
    // At scale 1 the integer corners are used even for precise triangles. At scale 4 a precise x
    // of 10.3 becomes round(41.2) = 41, where the integer 10 would give 40.
    const bool sub = precise && S > 1;
    out[2 * i] = sub ? std::round(static_cast<double>(s_pc_x[i]) * S) : static_cast<float>(S * xs[i]);
    out[2 * i + 1] = sub ? std::round(static_cast<double>(s_pc_y[i]) * S) : static_cast<float>(S * ys[i]);
  }
}

void flat_colour(u16 c, int set_bit, FlatVertex* v) {
  v->r = vram_channel(c);
  v->g = vram_channel(c >> 5);
  v->b = vram_channel(c >> 10);
  v->a = set_bit ? 1.0f : 0.0f;
}

// Appends one triangle to the flat batch; precise positions replace the
// integer ones when `use_precise` and they are valid.
void flat_append(const int xs[3], const int ys[3], const u16 cs[3], bool use_precise, bool walk) {
  // At most one of the two batches holds vertices: each kind flushes the other before appending,
  // which keeps the guest's drawing order. Pending uploads go out before the triangle is queued.
  flush_tex_batch();
  flush_pending_uploads();
  const bool precise = use_precise && s_pc_valid;
  mark_prim_dirty(xs, ys, precise);
  const int semi = prim_semi();
  // Blend mode and mask setting are GL state for a whole draw call, so a change of either ends the
  // batch. Blended flat triangles with equal state may share one, since GL blends them in
  // submission order.
  if (s_fb_n > 0 && (s_fb_semi != semi || s_fb_mask != s_mask_set)) flush_flat_batch();
  // Leaves room for three more vertices, so a triangle is not split over two draws.
  if (s_fb_n > kBatchVerts - 3) flush_flat_batch();
  s_fb_semi = semi;
  s_fb_mask = s_mask_set;
  float corners[6];
  walk_corners(xs, ys, precise, corners);
  for (int i = 0; i < 3; ++i) {
    FlatVertex& v = s_fb[s_fb_n++];
    v.x = precise ? s_pc_x[i] : static_cast<float>(xs[i]);
    v.y = precise ? s_pc_y[i] : static_cast<float>(ys[i]);
    flat_colour(cs[i], s_mask_set, &v);
    std::copy(corners, corners + 6, v.corner);
    v.walk = walk ? static_cast<float>(i + 1) : 0.0f;
    // Bit 15 is dropped here because the mask bit already travels in alpha.
    for (int k = 0; k < 3; ++k) v.c[k] = static_cast<float>(cs[k] & 0x7FFF);
  }
}

// ---------------------------------------------------------------------------
// Textured primitives

struct TexPrim {
  // us and vs may be moved by one texel for GL's sampling, while wus and wvs keep the guest's
  // values for the stepped path. lim bounds the fetch in both cases.
  int xs[3], ys[3], us[3], vs[3];
  float col[3][3];
  int raw;
  int texpage, clut_x, clut_y;
  int lim[4];  // u min, v min, u max, v max
  bool walk;   // a triangle stepped as the software rasteriser steps it
  int wus[3], wvs[3];  // its coordinates as given
  int wc[3];           // its corners' modulation, 5 bits per channel
  // A sprite's texels as the software rasteriser picks them: 4 = one texel
  // per pixel, 5 = scaled; 0 = not a sprite. Corner, size, start and end
  // coordinates as given.
  int sprite;
  int sx, sy, sw, sh, sus, svs, sue, sve;
};

// Page rule: limits inside one 256-texel page, else the whole page.
void page_limits(int lo, int hi, int* out_lo, int* out_hi) {
  // 300 to 310 lies in one page and becomes 44 to 54. 250 to 260 crosses a page edge, where
  // wrapped texels come from both ends, so the limits open to 0 to 255.
  if ((lo >> 8) == (hi >> 8)) {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  } else {
    *out_lo = 0;
    *out_hi = 255;
  }
}

int sign_of(s64 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Bounds of the texels a triangle can fetch; a coordinate that decreases
// across the primitive is raised by one so GL's sampling lands on the
// console's texel.
void triangle_limits(TexPrim& p) {
  const int* x = p.xs;
  const int* y = p.ys;
  // Twice the signed area, in 64 bits because the products can outgrow int. Its sign depends on
  // the winding and is divided out of the gradient below; 0 means a degenerate triangle, whose
  // coordinates are left alone.
  const s64 D = static_cast<s64>(x[1] - x[0]) * (y[2] - y[0]) - static_cast<s64>(x[2] - x[0]) * (y[1] - y[0]);
  auto axis = [&](int* c, int* lo_out, int* hi_out) {
    int lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
    if (D != 0) {
      const s64 gx = static_cast<s64>(c[0]) * (y[1] - y[2]) + static_cast<s64>(c[1]) * (y[2] - y[0]) +
                     static_cast<s64>(c[2]) * (y[0] - y[1]);
      const s64 gy = static_cast<s64>(c[0]) * (x[2] - x[1]) + static_cast<s64>(c[1]) * (x[0] - x[2]) +
                     static_cast<s64>(c[2]) * (x[1] - x[0]);
      // gx and gy are the coordinate's slopes along x and y, each times D. Only a coordinate that
      // varies along a single screen axis is adjusted; with both slopes nonzero, or both zero, g
      // is 0 and nothing moves.
      const s64 g = gx == 0 ? gy : (gy == 0 ? gx : 0);
      const int s = sign_of(g) * sign_of(D);
      // When rising, the far coordinate is an exclusive end, so 0 to 16 fetches texels 0 to 15.
      // When falling from 16 to 0, the limits become 1 to 16 and the coordinates 17 to 1.
      if (s > 0 && lo < hi) {
        --hi;
      } else if (s < 0) {
        if (lo < hi) ++lo;
        for (int i = 0; i < 3; ++i) ++c[i];
      }
    }
    page_limits(lo, hi, lo_out, hi_out);
  };
  axis(p.us, &p.lim[0], &p.lim[2]);
  axis(p.vs, &p.lim[1], &p.lim[3]);
}

// Does the pack-dirty box reach texels or CLUT entries this page reads?
bool needs_pack(int base_x, int base_y, int depth, int clut_x, int clut_y) {
  if (!s_pack_valid) return false;
  auto overlaps = [](int x1, int y1, int x2, int y2) {
    return x1 <= s_pack_x2 && x2 >= s_pack_x1 && y1 <= s_pack_y2 && y2 >= s_pack_y1;
  };
  // A page is 256 texels wide, which at 4, 8 and 16 bits per texel covers 64, 128 and 256 VRAM
  // words.
  const int width = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
  if (overlaps(base_x, base_y, base_x + width - 1, base_y + 255)) return true;
  // Direct-colour pages have no CLUT. The others read 16 or 256 entries from a single line, which
  // can be dirty even when the page itself is not.
  if (depth >= 2) return false;
  const int entries = depth == 0 ? 16 : 256;
  const int cy = clut_y & 511;
  return overlaps(clut_x, cy, clut_x + entries - 1, cy);
}

// Reasons are 0 a semi-transparent primitive arriving, 1 an opaque one after a semi-transparent
// batch, 2 mask setting, 3 filter, 4 gate, 5 texture window and 6 a full buffer.
void tex_flush_for(int reason) {
  ++s_batch_reason[reason];
  flush_tex_batch();
}

// `second_half` is the second triangle of a sprite: it joins the batch its
// first triangle opened, so a semi-transparent sprite stays one batch.
void tex_submit(TexPrim& p, bool second_half = false) {
  ++s_scene_prims_tex;
  const int base_x = (p.texpage & 15) * 64, base_y = ((p.texpage >> 4) & 1) * 256;
  int depth = (p.texpage >> 7) & 3;
  if (depth == 3) depth = 2;
  flush_pending_uploads();
  // Texels are sampled from the packed copy, not from the target being drawn. If earlier draws
  // touched this page or its CLUT, they must be drawn and packed first, or the primitive would
  // sample old pixels.
  if (needs_pack(base_x, base_y, depth, p.clut_x, p.clut_y)) {
    flush_batches();
    pack_flush();
  }
  // Marked only after the overlap test, so the triangle's own output does not count against
  // itself; a later primitive that samples this area finds it in the dirty box.
  mark_prim_dirty(p.xs, p.ys, s_pc_valid);
  flush_flat_batch();
  const int gate = wide_prim_gate(p.xs, 3);
  if (gate) ++s_bdg_prims;
  const int semi = prim_semi();
  const int twin[4] = {s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y};
  const bool same_twin = std::equal(twin, twin + 4, s_tb_twin);
  int mode = -1;
  if (semi >= 0) {
    // Modes 0, 1 and 3 can be written as source plus a factor times the destination, so one pass
    // with a per-texel factor suffices. Subtraction needs another blend equation and mask checking
    // needs the stencil passes, so those keep two passes.
    mode = (s_mask_check || semi == 2) ? semi : 4;
    // Two-pass drawing puts a batch's opaque texels before all its blended ones, which would
    // reorder overlapping primitives. The two halves of a sprite do not overlap and may share the
    // batch.
    if (s_tb_n > 0 && !second_half) tex_flush_for(0);
  } else if (s_tb_n > 0) {
    if (s_tb_semi >= 0)
      tex_flush_for(1);
    else if (s_tb_mask != s_mask_set)
      tex_flush_for(2);
    else if (s_tb_filter != s_tex_filter)
      tex_flush_for(3);
    else if (s_tb_gate != gate)
      tex_flush_for(4);
    else if (!same_twin)
      tex_flush_for(5);
  }
  if (s_tb_n > kBatchVerts - 3) tex_flush_for(6);
  if (s_tb_n == 0) {
    // The batch keeps the settings of its first triangle, since the live ones may change before
    // the flush. s_mask_check is not kept and is read at draw time, so a batch must be flushed
    // before that setting changes.
    s_tb_semi = mode;
    s_tb_gate = gate;
    s_tb_mask = s_mask_set;
    s_tb_filter = s_tex_filter;
    std::copy(twin, twin + 4, s_tb_twin);
  }
  float corners[6];
  walk_corners(p.xs, p.ys, s_pc_valid, corners);
  // Sprites need no triangle corners, so the same slots carry the scaled corner and size plus the
  // scale itself.
  if (p.sprite) {
    const int S = s_scale;
    const float sc[6] = {static_cast<float>(S * p.sx), static_cast<float>(S * p.sy), static_cast<float>(S * p.sw),
                         static_cast<float>(S * p.sh), static_cast<float>(S), 0.0f};
    std::copy(sc, sc + 6, corners);
  }
  for (int i = 0; i < 3; ++i) {
    TexVertex& v = s_tb[s_tb_n++];
    std::copy(corners, corners + 6, v.corner);
    // 1 to 3 marks a stepped triangle's vertex, 4 or 5 a sprite kind, and 0 leaves the
    // interpolation to GL.
    v.walk = p.sprite ? static_cast<float>(p.sprite) : (p.walk ? static_cast<float>(i + 1) : 0.0f);
    for (int k = 0; k < 3; ++k) {
      v.wu[k] = static_cast<float>(p.wus[k]);
      v.wv[k] = static_cast<float>(p.wvs[k]);
      v.wq[k] = s_pq_valid ? s_pq[k] : 0.0f;
      v.wc[k] = static_cast<float>(p.wc[k]);
    }
    if (p.sprite) {
      // Sprites reuse slots 0 and 1 for the start and end coordinates as the guest gave them,
      // before any mirror adjustment.
      v.wu[0] = static_cast<float>(p.sus);
      v.wu[1] = static_cast<float>(p.sue);
      v.wv[0] = static_cast<float>(p.svs);
      v.wv[1] = static_cast<float>(p.sve);
    }
    v.x = s_pc_valid ? s_pc_x[i] : static_cast<float>(p.xs[i]);
    v.y = s_pc_valid ? s_pc_y[i] : static_cast<float>(p.ys[i]);
    v.u = static_cast<float>(p.us[i]);
    v.v = static_cast<float>(p.vs[i]);
    v.r = p.col[i][0];
    v.g = p.col[i][1];
    v.b = p.col[i][2];
    v.a = 1.0f;
    v.tpage_x = static_cast<float>(base_x);
    v.tpage_y = static_cast<float>(base_y);
    v.clut_x = static_cast<float>(p.clut_x);
    v.clut_y = static_cast<float>(p.clut_y);
    v.depth = static_cast<float>(depth);
    v.raw = static_cast<float>(p.raw);
    v.lim_u0 = static_cast<float>(p.lim[0]);
    v.lim_v0 = static_cast<float>(p.lim[1]);
    v.lim_u1 = static_cast<float>(p.lim[2]);
    v.lim_v1 = static_cast<float>(p.lim[3]);
    // Shifted by one so that 0 can mean opaque; blend modes 0 to 3 arrive as 1 to 4.
    v.semi = semi < 0 ? 0.0f : static_cast<float>(semi + 1);
    v.q = s_pq_valid ? s_pq[i] : 0.0f;
  }
}

void mod_colours(TexPrim& p) {
  for (auto& c : p.col) {
    c[0] = static_cast<float>(s_mod_r) / 255.0f;
    c[1] = static_cast<float>(s_mod_g) / 255.0f;
    c[2] = static_cast<float>(s_mod_b) / 255.0f;
  }
  // Each channel keeps its top five bits: a modulation of 128 in all three gives 16 | 16 << 5 | 16
  // << 10 = 16912.
  for (int& c : p.wc) c = (s_mod_r >> 3) | (s_mod_g >> 3) << 5 | (s_mod_b >> 3) << 10;
  p.raw = s_mod_raw;
}

// The triangle's own coordinates, kept before the limits rule moves them.
void keep_walk_coords(TexPrim& p) {
  p.walk = true;
  std::copy(p.us, p.us + 3, p.wus);
  std::copy(p.vs, p.vs + 3, p.wvs);
}

void tex_draw(int semipass) {
  glUniform1i(s_tex_u.semipass, semipass);
  glDrawArrays(GL_TRIANGLES, 0, s_tb_n);
}

// Draws the buffered triangles in the passes their mode needs, for the normal target and again for
// the widened one. The program, its textures and the vertex data must already be bound.
void tex_batch_draw_passes(int m) {
  glUniform1i(s_tex_u.semimode, std::max(m, 0));
  if (m == -1) {
    glDisable(GL_BLEND);
    stencil_first_pass(s_tb_mask);
    tex_draw(0);
    // A pixel whose mask bit the first pass already set has stencil 1 and fails this test, so the
    // invert cannot flip it back to 0.
    if (s_mask_check) {
      // Texels carrying STP set the mask bit: mirror it into the stencil.
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      stencil_stp_pass();
      tex_draw(2);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!s_tb_mask) {
      // The pass wrote 0 into the stencil everywhere, yet texels with STP put the mask bit into
      // alpha. The stencil no longer mirrors alpha and must be rebuilt before it is relied on.
      s_stencil_valid = 0;
    }
  } else if (m <= 3) {
    // Texels without STP are drawn opaque first, then those with STP are blended. Each texel
    // belongs to one pass, so no pixel is covered twice by the same triangle.
    glDisable(GL_BLEND);
    stencil_first_pass(s_tb_mask);
    tex_draw(1);
    apply_psx_blend(m);
    stencil_stp_pass();
    tex_draw(2);
  } else {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // The shader's second output supplies the destination factor for each texel, so opaque and
    // blended texels share a draw. Alpha takes the source value, which keeps the mask bit out of
    // the blend.
    glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (s_tb_mask) {
      stencil_stp_pass();
    } else {
      glDisable(GL_STENCIL_TEST);
      s_stencil_valid = 0;
    }
    tex_draw(0);
  }
}

// ---------------------------------------------------------------------------
// Lines

void line_draw(int x0, int y0, u16 c0, int x1, int y1, u16 c1) {
  // Lines are drawn at once rather than batched, so both batches are flushed on the way to keep
  // the order.
  flush_tex_batch();
  flush_pending_uploads();
  ++s_scene_prims;
  const int extra = s_pc_valid ? 1 : 0;
  mark_box(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + extra, std::max(y0, y1) + extra);
  flush_flat_batch();
  FlatVertex v[2]{};
  v[0].x = static_cast<float>(x0);
  v[0].y = static_cast<float>(y0);
  v[1].x = static_cast<float>(x1);
  v[1].y = static_cast<float>(y1);
  flat_colour(c0, s_mask_set, &v[0]);
  flat_colour(c1, s_mask_set, &v[1]);
  hr_begin(1);
  set_blend_for(prim_semi());
  stencil_first_pass(s_mask_set);
  // One guest pixel spans s_scale target pixels, so the line is widened to match; the width is put
  // back to 1 afterwards.
  glLineWidth(static_cast<float>(s_scale));
  glUseProgram(s_prog.geo);
  glBindVertexArray(s_flat_vao);
  stream(s_flat_vbo, v, sizeof v);
  glDrawArrays(GL_LINES, 0, 2);
  if (wide_redraw_wanted()) {
    const int xs[2] = {x0, x1};
    const int gate = g_ws_bd_stretch_on && glr::g_wide_w > 0 && gpu_ws_nw_flat_backdrop_enabled() ? 1 : wide_prim_gate(xs, 2);
    const bool skip = !g_ws_bd_stretch_on && wide_inside_43(static_cast<float>(std::min(x0, x1)),
                                                            static_cast<float>(std::max(x0, x1)));
    if (!skip) {
      s_bd_gate = gate;
      wide_target_begin(s_prog.geo, gate);
      if (s_ws_ablate != 2) glDrawArrays(GL_LINES, 0, 2);
      wide_target_end(s_prog.geo);
    }
  }
  glLineWidth(1.0f);
  hr_end();
}

// x range of a batch's vertices.
template <class V>
void x_range(const V* v, int n, float* lo, float* hi) {
  *lo = *hi = v[0].x;
  // Starts from the first vertex, so n must be at least 1; the flushes return early on an empty
  // batch.
  for (int i = 1; i < n; ++i) {
    *lo = std::min(*lo, v[i].x);
    *hi = std::max(*hi, v[i].x);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared target rules

namespace glr {

void hr_begin(int clip) {
  const int S = s_scale;
  glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, kVramW * S, kVramH * S);
  glEnable(GL_SCISSOR_TEST);
  if (clip) {
    // The area's corners are inclusive: 0 to 319 at scale 2 gives 640 pixels. An inverted area
    // gives size 0 and draws nothing, where a negative size would be a GL error that left the old
    // scissor in place.
    const int w = std::max(0, (s_area_x2 - s_area_x1 + 1) * S);
    const int h = std::max(0, (s_area_y2 - s_area_y1 + 1) * S);
    glScissor(s_area_x1 * S, s_area_y1 * S, w, h);
  } else {
    glScissor(0, 0, kVramW * S, kVramH * S);
  }
}

void hr_end() { reset_draw_state(); }

// Uploads two triangles covering the rectangle but does not draw them. The vertex array stays
// bound, so the caller can issue several passes of six vertices over the same quad.
void blit_quad(int x, int y, int w, int h) {
  const float x1 = static_cast<float>(x), y1 = static_cast<float>(y);
  const float x2 = static_cast<float>(x + w), y2 = static_cast<float>(y + h);
  const float v[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x1, y2, x2, y2};
  glBindVertexArray(s_blit_vao);
  stream(s_blit_vbo, v, sizeof v);
}

// For a destination channel of 200 and a source of 80, modes 0 to 3 give 140, 255 (280 clamped),
// 120 and 220. Alpha uses factors one and zero with plain addition in every mode, so the source's
// mask bit replaces the old one instead of being blended.
void apply_psx_blend(int mode) {
  glEnable(GL_BLEND);
  switch (mode & 3) {
    case 0:
      glBlendColor(0.0f, 0.0f, 0.0f, 0.5f);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    case 1:
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    default:
      glBlendColor(0.0f, 0.0f, 0.0f, 0.25f);
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
  }
}

// With mask checking, only pixels whose stencil bit is 0 are drawn. The reference must be 0 for
// that test, so GL_REPLACE could not write a 1; inverting the tested 0 does. Without checking, the
// new mask bit is simply written.
void stencil_first_pass(int set_bit) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, set_bit ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, set_bit ? 1 : 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

// For texels that carry STP: the mask bit ends up set whatever the mask setting says, so there is
// no set_bit parameter.
void stencil_stp_pass() {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
  } else {
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

// A single inclusive box stands for all the dirty areas, so distant marks also cover the gap:
// columns 0 to 9 and 100 to 109 become 0 to 109. This may pack too much but does not miss a marked
// pixel.
void pack_dirty_union(int x1, int y1, int x2, int y2) {
  if (!s_pack_valid) {
    s_pack_x1 = x1;
    s_pack_y1 = y1;
    s_pack_x2 = x2;
    s_pack_y2 = y2;
    s_pack_valid = 1;
    return;
  }
  s_pack_x1 = std::min(s_pack_x1, x1);
  s_pack_y1 = std::min(s_pack_y1, y1);
  s_pack_x2 = std::max(s_pack_x2, x2);
  s_pack_y2 = std::max(s_pack_y2, y2);
}

void mark_prim_dirty(const int xs[3], const int ys[3], int precise) {
  ++s_scene_prims;
  // Precise corners are fractional and can reach past the integer ones, so the box grows by one
  // pixel to the right and downwards.
  const int extra = precise ? 1 : 0;
  mark_box(std::min({xs[0], xs[1], xs[2]}), std::min({ys[0], ys[1], ys[2]}),
           std::max({xs[0], xs[1], xs[2]}) + extra, std::max({ys[0], ys[1], ys[2]}) + extra);
}

void coh_record(int kind, int x1, int y1, int x2, int y2) {
  if (!s_coh_ring) s_coh_ring = static_cast<GlCohRecord*>(std::calloc(kCohRingSize, sizeof(GlCohRecord)));
  if (s_coh_ring) {
    GlCohRecord& r = s_coh_ring[s_coh_seq % kCohRingSize];
    r = {static_cast<u32>(s_frame_count), static_cast<u8>(kind), static_cast<s16>(x1), static_cast<s16>(y1),
         static_cast<s16>(x2), static_cast<s16>(y2)};
  }
  ++s_coh_seq;
  // Only events that change VRAM go on to mark cells for presenting; peeks, diffs and copy sources
  // are just logged.
  if (kind != kCohUpload && kind != kCohFill && kind != kCohCopyDst && kind != kCohPrim) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, kVramW - 1);
  y2 = std::min(y2, kVramH - 1);
  if (x1 > x2 || y1 > y2) return;
  u64 bits = 0;
  // Each bit is a cell 16 pixels wide, each array entry a row of cells 16 lines high. Columns 100
  // to 140 touch cells 6 to 8 and set 0x1C0. The 64-bit constant is needed for cells from 32 up.
  for (int c = x1 / 16; c <= x2 / 16; ++c) bits |= 1ull << c;
  for (int b = y1 / 16; b <= y2 / 16; ++b) s_present_dirty[b] |= bits;
  ++s_probe_dirty_marks;
}

// Derives the stencil from the colour already in the target: everything is cleared to 0, then the
// stencil program writes 1 for the fragments it lets through.
void rebuild_target_stencil(GLuint fbo, int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // The scissor would otherwise clip both the clear and the blits into the scratch target.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glUseProgram(s_prog.stencil);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
  glUniform1i(s_stencil_u_src, 0);
  glBindVertexArray(s_empty_vao);
  // A widened target may be wider than the scratch target: column strips
  // of the scratch target's width, each copied there and marked from it.
  const int strip = kVramW * s_scale;
  // At scale 1 a target 2500 pixels wide takes strips of 1024, 1024 and 452. The copy is needed
  // because GL leaves sampling a texture undefined while it is attached to the framebuffer being
  // drawn.
  for (int x0 = 0; x0 < width; x0 += strip) {
    const int w = std::min(strip, width - x0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    glBlitFramebuffer(x0, 0, x0 + w, height, 0, 0, w, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(x0, 0, w, height);
    // Only the stencil may change here; the colour written by the marking draw would destroy the
    // picture it is derived from.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glUniform1i(s_stencil_u_src_x, x0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  reset_draw_state();
}

void flush_flat_batch() {
  if (s_fb_n == 0) return;
  const int n = s_fb_n;
  s_fb_n = 0;
  if (!s_raster_ok) return;
  hr_begin(1);
  set_blend_for(s_fb_semi);
  stencil_first_pass(s_fb_mask);
  glUseProgram(s_prog.geo);
  glBindVertexArray(s_flat_vao);
  stream(s_flat_vbo, s_fb, sizeof(FlatVertex) * static_cast<size_t>(n));
  glDrawArrays(GL_TRIANGLES, 0, n);
  if (wide_redraw_wanted() && !s_wide_suppress) {
    float lo = 0, hi = 0;
    x_range(s_fb, n, &lo, &hi);
    // The widened target gets a second draw of the same vertices, skipped when the stretch is off
    // and wide_inside_43 accepts the batch's whole x range.
    if (g_ws_bd_stretch_on || !wide_inside_43(lo, hi)) {
      s_bd_gate = 0;
      wide_target_begin(s_prog.geo, 0);
      if (s_ws_ablate != 2) glDrawArrays(GL_TRIANGLES, 0, n);
      wide_target_end(s_prog.geo);
    }
  }
  hr_end();
}

void flush_tex_batch() {
  if (s_tb_n == 0) return;
  ++s_batch_total;
  const int n = s_tb_n;
  if (!s_raster_ok) {
    s_tb_n = 0;
    return;
  }
  hr_begin(1);
  glUseProgram(s_prog.tex);
  glActiveTexture(GL_TEXTURE0);
  // Sampling reads the packed copy, which tex_submit brought up to date before queuing any
  // triangle that needed it.
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  glUniform1i(s_tex_u.vram, 0);
  glUniform4i(s_tex_u.twin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
  glUniform1i(s_tex_u.maskset, s_tb_mask);
  glUniform1i(s_tex_u.filter, s_tb_filter);
  glBindVertexArray(s_tex_vao);
  stream(s_tex_vbo, s_tb, sizeof(TexVertex) * static_cast<size_t>(n));
  tex_batch_draw_passes(s_tb_semi);
  if (wide_redraw_wanted()) {
    float lo = 0, hi = 0;
    x_range(s_tb, n, &lo, &hi);
    // A batch with a nonzero gate is redrawn in the widened target whatever its x range. The gate
    // is uniform over the batch, at least for opaque primitives, because a change flushes it.
    if (s_tb_gate != 0 || !wide_inside_43(lo, hi)) {
      s_bd_gate = s_tb_gate;
      wide_target_begin(s_prog.tex, s_tb_gate);
      glUseProgram(s_prog.tex);
      if (s_ws_ablate != 2) tex_batch_draw_passes(s_tb_semi);
      wide_target_end(s_prog.tex);
    }
  }
  s_tb_n = 0;
  glBindTexture(GL_TEXTURE_2D, 0);
  hr_end();
}

// The order of the two calls does not affect the picture, because appending to one batch empties
// the other first.
void flush_batches() {
  flush_flat_batch();
  flush_tex_batch();
}

// Drops the queued vertices without drawing them. The -2 markers match no real mode, so nothing of
// the old state is taken for current.
void reset_batches() {
  s_fb_n = 0;
  s_fb_semi = -2;
  s_fb_mask = -1;
  s_tb_n = 0;
  s_tb_semi = -2;
}

}  // namespace glr

u64 gl_renderer_coh_total() { return s_coh_seq; }

int gl_renderer_coh_get(u64 index, GlCohRecord* out) {
  // Only the newest kCohRingSize events can still be read; older indexes have been overwritten and
  // return 0. out must point to a record.
  if (!s_coh_ring || index >= s_coh_seq || s_coh_seq - index > kCohRingSize) return 0;
  *out = s_coh_ring[index % kCohRingSize];
  return 1;
}

// ---------------------------------------------------------------------------
// Drawing slots

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
  // The software copy is drawn before the GL checks, so it is complete even when the GL part
  // returns early.
  if (dual_or_down()) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
  if (!s_raster_ok) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const u16 cs[3] = {colour, colour, colour};
  flat_append(xs, ys, cs, true, true);
  clear_one_shot();
}

void glb_draw_gouraud_triangle(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2) {
  if (dual_or_down()) sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  if (!s_raster_ok) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const u16 cs[3] = {c0, c1, c2};
  flat_append(xs, ys, cs, true, true);
  clear_one_shot();
}

void glb_draw_flat_rect(int x, int y, int w, int h, u16 colour) {
  if (dual_or_down()) sw_draw_flat_rect(x, y, w, h, colour);
  if (!s_raster_ok || w < 1 || h < 1) return;
  const u16 cs[3] = {colour, colour, colour};
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  const int w4 = glr::g_wide_w - 2 * glr::g_wide_off;
  // The widened width less both margins is the normal picture width: 428 - 2 * 54 = 320. A
  // rectangle that starts at or left of the picture's base and is at least that wide counts as a
  // full backdrop.
  const bool full_width = glr::g_wide_cur != 0 && w4 > 0 && x <= glr::g_wide_cur_base && w >= w4;
  s_wide_suppress = full_width;
  flat_append(xa, ya, cs, false, false);
  flat_append(xb, yb, cs, false, false);
  s_wide_suppress = 0;
  if (full_width && s_ws_ablate != 1) {
    // A backdrop as wide as the picture covers the whole widened target.
    FlatVertex c{};
    flat_colour(colour, s_mask_set, &c);
    const float rgba[4] = {c.r, c.g, c.b, c.a};
    wide_full_rect(y, h, rgba, prim_semi(), s_mask_set);
    reset_draw_state();
  }
}

void glb_draw_line(int x0, int y0, int x1, int y1, u16 colour) {
  if (dual_or_down()) sw_draw_line(x0, y0, x1, y1, colour);
  if (!s_raster_ok) return;
  line_draw(x0, y0, colour, x1, y1, colour);
}

void glb_draw_shaded_line(int x0, int y0, u16 c0, int x1, int y1, u16 c1) {
  if (dual_or_down()) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  if (!s_raster_ok) return;
  line_draw(x0, y0, c0, x1, y1, c1);
}

void glb_fill_rect(int x, int y, int w, int h, u16 colour) {
  if (dual_or_down()) sw_fill_rect(x, y, w, h, colour);
  if (!s_raster_ok || w <= 0 || h <= 0) return;
  // The fill clears the target directly, so everything queued before it must be drawn first, or it
  // would later appear on top.
  flush_batches();
  flush_pending_uploads();
  const int x0 = x & 1023, y0 = y & 511;
  const int ww = std::min(w, kVramW), hh = std::min(h, kVramH);
  const int S = s_scale;
  glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, kVramW * S, kVramH * S);
  glEnable(GL_SCISSOR_TEST);
  // glClear obeys the colour and stencil write masks, so both are opened fully. Drawing area,
  // blending and mask checking play no part in a fill.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(0xFF);
  // The flat colours' 5-to-8-bit step, so later blending over a fill
  // gives the console's 5-bit results.
  FlatVertex c{};
  flat_colour(colour, 0, &c);
  // Alpha 0 together with stencil 0 clears the mask bit in both places where it is kept.
  glClearColor(c.r, c.g, c.b, 0.0f);
  glClearStencil(0);
  // Up to four segments: the parts past column 1023 or line 511 wrap to 0.
  const int wa = std::min(ww, kVramW - x0), ha = std::min(hh, kVramH - y0);
  // x 1000 with width 100 gives 24 columns at 1000 and 76 at column 0. Segments of zero size are
  // skipped below.
  const int segs[4][4] = {{x0, y0, wa, ha}, {0, y0, ww - wa, ha}, {x0, 0, wa, hh - ha}, {0, 0, ww - wa, hh - ha}};
  for (const auto& s : segs) {
    if (s[2] <= 0 || s[3] <= 0) continue;
    glScissor(s[0] * S, s[1] * S, s[2] * S, s[3] * S);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pack_dirty_union(s[0], s[1], s[0] + s[2] - 1, s[1] + s[3] - 1);
  }
  reset_draw_state();
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  coh_record(kCohFill, x0, y0, x0 + ww - 1, y0 + hh - 1);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (dual_or_down()) sw_copy_rect(sx, sy, dx, dy, w, h);
  if (!s_raster_ok || w < 1 || h < 1) return;
  flush_batches();
  flush_pending_uploads();
  sx = std::max(sx, 0);
  sy = std::max(sy, 0);
  dx = std::max(dx, 0);
  dy = std::max(dy, 0);
  // The size is cut so that neither rectangle leaves VRAM: sx 1000, dx 0 and width 100 copy 24
  // columns.
  w = std::min({w, kVramW - sx, kVramW - dx});
  h = std::min({h, kVramH - sy, kVramH - dy});
  if (w < 1 || h < 1) return;
  const int S = s_scale;
  // Through the scratch target, so overlapping copies read the old pixels.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
  glBlitFramebuffer(sx * S, sy * S, (sx + w) * S, (sy + h) * S, sx * S, sy * S, (sx + w) * S, (sy + h) * S,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, kVramW * S, kVramH * S);
  glEnable(GL_SCISSOR_TEST);
  glScissor(dx * S, dy * S, w * S, h * S);
  glDisable(GL_BLEND);
  glUseProgram(s_prog.blit);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
  glUniform1i(s_blit_u.src, 0);
  glUniform1i(s_blit_u.maskset, s_mask_set);
  glUniform1i(s_blit_u.src_div, 1);
  // The scratch copy sits at the source's own position, so the shader adds just this offset. From
  // sx 64 to dx 320 at scale 2 it is -512: target column 640 reads column 128.
  glUniform2i(s_blit_u.src_off, (sx - dx) * S, (sy - dy) * S);
  blit_quad(dx, dy, w, h);
  // Two passes over the same quad, pixels without STP and then those with it, so the stencil
  // follows the mask bit copied into alpha. Both passes respect mask checking.
  stencil_first_pass(s_mask_set);
  glUniform1i(s_blit_u.stp_pass, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  stencil_stp_pass();
  glUniform1i(s_blit_u.stp_pass, 2);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindTexture(GL_TEXTURE_2D, 0);
  reset_draw_state();
  pack_dirty_union(dx, dy, dx + w - 1, dy + h - 1);
  if (!s_cpu_auth_dual) s_gpu_dirty = 1;
  // Both ends are logged, but only the destination event marks cells for presenting.
  coh_record(kCohCopySrc, sx, sy, sx + w - 1, sy + h - 1);
  coh_record(kCohCopyDst, dx, dy, dx + w - 1, dy + h - 1);
}

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage) {
  if (dual_or_down())
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
  if (!s_raster_ok) return;
  TexPrim p{{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {}, 0, texpage, clut_x, clut_y, {}, false,
            {}, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  mod_colours(p);
  // Must come before triangle_limits, which may raise all three coordinates of an axis by one.
  keep_walk_coords(p);
  triangle_limits(p);
  tex_submit(p);
  clear_one_shot();
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1, int v1,
                                       u32 c1, int x2, int y2, int u2, int v2, u32 c2, u16 clut_x, u16 clut_y,
                                       u16 texpage, int raw) {
  if (dual_or_down())
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     texpage, raw);
  if (!s_raster_ok) return;
  TexPrim p{{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {}, raw, texpage, clut_x, clut_y, {}, false,
            {}, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const u32 cs[3] = {c0, c1, c2};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) p.col[i][k] = static_cast<float>((cs[i] >> (8 * k)) & 255) / 255.0f;
    // Red is the lowest byte. 0x804020 has red 32, green 64 and blue 128, which become 4, 8 and 16
    // and pack to 4 | 8 << 5 | 16 << 10 = 16644.
    p.wc[i] = static_cast<int>(((cs[i] >> 3) & 31) | ((cs[i] >> 11) & 31) << 5 | ((cs[i] >> 19) & 31) << 10);
  }
  keep_walk_coords(p);
  triangle_limits(p);
  tex_submit(p);
  clear_one_shot();
}

namespace {

// A sprite as two triangles; a mirrored axis samples one texel higher so
// GL's sampling lands where the console's stepping does.
void sprite(int x, int y, int w, int h, int us, int vs, int ue, int ve, u16 clut_x, u16 clut_y, u16 texpage,
            int kind) {
  const int given_us = us, given_vs = vs, given_ue = ue, given_ve = ve;
  int lim[4];
  auto axis = [](int s, int e, int* lo_out, int* hi_out) {
    int a = std::min(s, e), b = std::max(s, e);
    // The end coordinate is exclusive: 0 to 16 fetches 0 to 15, and mirrored 16 to 0 fetches 1 to
    // 16. Equal ends keep their single texel.
    if (e > s && a < b) --b;
    if (e < s && a < b) ++a;
    page_limits(a, b, lo_out, hi_out);
  };
  axis(us, ue, &lim[0], &lim[2]);
  axis(vs, ve, &lim[1], &lim[3]);
  // Both ends move together, so the slope stays the same; the values saved at the top still go to
  // the shader unmoved.
  if (ue < us) ++us, ++ue;
  if (ve < vs) ++vs, ++ve;
  TexPrim a{{x, x + w, x}, {y, y, y + h}, {us, ue, us}, {vs, vs, ve}, {}, 0, texpage, clut_x, clut_y, {}, false,
            {}, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  mod_colours(a);
  std::copy(lim, lim + 4, a.lim);
  a.sprite = kind;
  a.sx = x, a.sy = y, a.sw = w, a.sh = h;
  a.sus = given_us, a.svs = given_vs, a.sue = given_ue, a.sve = given_ve;
  TexPrim b = a;
  // The second triangle takes the other three corners, top right, bottom left and bottom right,
  // and shares the diagonal with the first. Limits and sprite data are copied from it.
  const int bx[3] = {x + w, x, x + w}, by[3] = {y, y + h, y + h};
  const int bu[3] = {ue, us, ue}, bv[3] = {vs, ve, ve};
  std::copy(bx, bx + 3, b.xs);
  std::copy(by, by + 3, b.ys);
  std::copy(bu, bu + 3, b.us);
  std::copy(bv, bv + 3, b.vs);
  // Sprites never take precise or perspective data.
  const int pc = s_pc_valid, pq = s_pq_valid;
  // tex_submit reads these flags directly, so they are switched off for both halves and then put
  // back as they were.
  s_pc_valid = s_pq_valid = 0;
  tex_submit(a);
  tex_submit(b, true);
  s_pc_valid = pc;
  s_pq_valid = pq;
}

}  // namespace

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage) {
  if (dual_or_down()) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (!s_raster_ok || w < 1 || h < 1) return;
  // The end is the start plus the size, so each pixel advances exactly one texel; kind 4 selects
  // that stepping.
  sprite(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, 4);
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int us, int vs, int ue, int ve, u16 clut_x,
                                   u16 clut_y, u16 texpage) {
  if (dual_or_down()) sw_draw_textured_rect_scaled(x, y, w, h, us, vs, ue, ve, clut_x, clut_y, texpage);
  if (!s_raster_ok || w < 1 || h < 1) return;
  // Start and end are given separately here, so the texture may be stretched or mirrored, and kind
  // 5 steps it accordingly.
  sprite(x, y, w, h, us, vs, ue, ve, clut_x, clut_y, texpage, 5);
}
