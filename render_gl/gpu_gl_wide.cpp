// Widened render targets for native widescreen: up to four surfaces wider
// than the 4:3 display area, one per display base, whose centre is the
// hi-res target's display area and whose margins the game's drawing fills.
#include <algorithm>
#include <cmath>

#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"

using namespace glr;

// Backdrop stretching, shared with the widescreen machinery and tuned by
// debug commands.
int g_ws_bd_stretch_on = 1;
// Percentage used as the backdrop scale, 120 meaning 1.2. At 0 the scale is the wide width divided
// by the 4:3 width.
int g_ws_bd_stretch_pct = 0;
// Nonzero lets psx_ws_prim_in_backdrop decide what is stretched; zero uses the position test in
// wide_prim_gate.
int g_ws_bd_phase_mode = 1;
// Pixels by which a primitive may stick out of the 4:3 part on either side and still pass the
// position test.
int g_ws_bd_phase_thresh = 24;

namespace {

WideSlot* slot_for_base(int base) {
  for (WideSlot& t : s_wide)
    if (t.base == base && t.fbo) return &t;
  return nullptr;
}

// The target of a base, made in the first free slot when there is none.
WideSlot* wide_fbo_for(int base) {
  if (g_wide_w <= 0) return nullptr;
  if (WideSlot* t = slot_for_base(base)) return t;
  for (WideSlot& t : s_wide) {
    // A base of -1 marks a free slot. Occupied slots are never evicted, so once all are taken a
    // new base gets no target.
    if (t.base != -1) continue;
    // Full VRAM height, so y coordinates are the same as in the hi-res target and only x has to be
    // shifted.
    const int w = g_wide_w * s_scale, h = kVramH * s_scale;
    t.tex = make_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    glGenRenderbuffers(1, &t.rb);
    glBindRenderbuffer(GL_RENDERBUFFER, t.rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    t.fbo = make_fbo(t.tex, t.rb);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Everything is released and the slot marked free again, so a later call can retry.
    if (!ok) {
      glDeleteFramebuffers(1, &t.fbo);
      glDeleteTextures(1, &t.tex);
      glDeleteRenderbuffers(1, &t.rb);
      t = WideSlot{0, 0, 0, -1};
      return nullptr;
    }
    // New texture and renderbuffer storage has undefined contents, and margins may be shown before
    // anything is drawn there.
    clear_colour_stencil(t.fbo);
    t.base = base;
    return &t;
  }
  return nullptr;
}

bool pipeline_up() { return s_raster_ok && s_ctx; }

// Clears rows y..y+h-1 over columns [x0, x1) (hi-res pixels) of a target.
void clear_rows(const WideSlot& t, int x0, int x1, int y, int h, u16 colour) {
  const int S = s_scale;
  // Clamping keeps the scissor box inside the target and its height non-negative. At scale 2 with
  // 512 lines, y = 500 and h = 20 give rows 1000..1024 instead of 1000..1040.
  const int r0 = std::clamp(y * S, 0, kVramH * S), r1 = std::clamp((y + h) * S, 0, kVramH * S);
  if (r1 <= r0 || x1 <= x0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, r0, x1 - x0, r1 - r0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(0xFF);
  // Converted as the centre's fills are, or the margins would meet the
  // 4:3 part at a visible seam.
  glClearColor(vram_channel(colour), vram_channel(colour >> 5), vram_channel(colour >> 10),
               (colour & 0x8000) ? 1.0f : 0.0f);
  // Stencil follows bit 15 of the colour, matching how uploads store the mask bit.
  glClearStencil((colour & 0x8000) ? 1 : 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Flushes and fills the centre, then reads rows [r0, r1) of the whole width
// as BGRA with opaque alpha into dst at pitch-byte steps; pixels written.
int read_rows(const WideSlot& t, u32* dst, size_t pitch_bytes, int r0, int r1) {
  // Callers run prepare_read first and check that dst has room; nothing is checked here.
  const int w = g_wide_w * s_scale;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // GL counts the row length in pixels, so the pitch must be a multiple of four bytes for GL and
  // the alpha loop to agree on where rows start.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(pitch_bytes / 4));
  glReadPixels(0, r0, w, r1 - r0, GL_BGRA, GL_UNSIGNED_BYTE, dst);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int r = 0; r < r1 - r0; ++r) {
    u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + static_cast<size_t>(r) * pitch_bytes);
    // Alpha in the target carries the mask bit, not opacity, so it is forced to 255 for display.
    for (int x = 0; x < w; ++x) row[x] |= 0xFF000000u;
  }
  return w * (r1 - r0);
}

// Widening uniforms of one vertex program (looked up again when the
// program changes with a new context).
struct WideUniforms {
  GLuint prog;
  GLint scale, center, off, half, walk;
};
// Entry 1 belongs to s_prog.tex and entry 0 to any other program. A different program name in an
// entry triggers a new lookup.
WideUniforms s_wu[2] = {};

const WideUniforms& wide_uniforms(GLuint prog) {
  WideUniforms& u = s_wu[prog == s_prog.tex ? 1 : 0];
  if (u.prog != prog) {
    u = {prog, glGetUniformLocation(prog, "u_xscale"), glGetUniformLocation(prog, "u_xcenter"),
         glGetUniformLocation(prog, "u_xoff"), glGetUniformLocation(prog, "u_xhalf"),
         glGetUniformLocation(prog, "u_walk")};
  }
  return u;
}

// The glUniform calls act on the program in use, so prog must already be bound.
void set_widening(GLuint prog, float scale, float center, float off, float half) {
  const WideUniforms& u = wide_uniforms(prog);
  glUniform1f(u.scale, scale);
  glUniform1f(u.center, center);
  glUniform1f(u.off, off);
  glUniform1f(u.half, half);
  // The span walk works in hi-res target pixels: only without widening.
  const bool identity = scale == 1.0f && center == 0.0f && off == 0.0f && half == 512.0f;
  glUniform1i(u.walk, identity ? s_scale : 0);
}

void prepare_read(const WideSlot& t) {
  // Both batches: a flat batch still queued belongs in the picture too.
  flush_batches();
  // Batches and uploads must reach the hi-res target before the centre is copied from it, or the
  // picture would lack the latest changes.
  flush_pending_uploads();
  wide_blit_center(t);
  glFinish();
}

}  // namespace

namespace glr {

// Only looks up, unlike wide_fbo_for, so reading a base that was never drawn creates no surface.
const WideSlot* wide_find(int base) { return g_wide_w > 0 ? slot_for_base(base) : nullptr; }

// In fast mode, copies the 4:3 part from the hi-res target over the middle of the wide one. With
// width 428, offset 54 and base 0 at scale 1, columns 0..319 land on 54..373.
void wide_blit_center(const WideSlot& t) {
  const int w4 = g_wide_w - 2 * g_wide_off;
  if (!s_wide_fast || w4 <= 0) return;
  const int S = s_scale, b = t.base;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
  // A blit is cut by the scissor box of the draw framebuffer, so a box left by earlier drawing
  // would crop the centre.
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(b * S, 0, (b + w4) * S, kVramH * S, g_wide_off * S, 0, (g_wide_off + w4) * S, kVramH * S,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

bool wide_redraw_wanted() { return g_wide_cur != 0 && s_ws_ablate != 1; }

// True when the span lies wholly in the part wide_blit_center copies. Rounding goes outwards: with
// base 0 and width 320, a right edge of 319.0 is inside, but 319.2 rounds to 320 and is not.
bool wide_inside_43(float min_x, float max_x) {
  const int w4 = g_wide_w - 2 * g_wide_off;
  if (!s_wide_fast || w4 <= 0) return false;
  return std::floor(min_x) >= static_cast<float>(g_wide_cur_base) &&
         std::ceil(max_x) < static_cast<float>(g_wide_cur_base + w4);
}

// Decides whether a primitive gets the backdrop scale; 0 means it does not. n must be at least 1,
// since the smallest and largest x are read without a check.
int wide_prim_gate(const int* xs, int n) {
  if (g_wide_w <= 0 || !g_ws_bd_stretch_on) return 0;
  if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
  const int inner = g_wide_w - 2 * g_wide_off;
  if (inner <= 0 || psx_ws_prim_is_tagged()) return 0;
  const int lo = *std::min_element(xs, xs + n), hi = *std::max_element(xs, xs + n);
  // With base 0, inner width 320 and a threshold of 24, x values from -24 to 344 pass.
  return lo >= g_wide_cur_base - g_ws_bd_phase_thresh && hi <= g_wide_cur_base + inner + g_ws_bd_phase_thresh;
}

// Points drawing at the current wide surface. wide_target_end must follow, since the same programs
// also draw the hi-res target.
void wide_target_begin(GLuint prog, int gate) {
  const int S = s_scale;
  if (s_ws_ablate != 3) glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
  glViewport(0, 0, g_wide_w * S, kVramH * S);
  // Only the drawing area's rows are kept. Its left and right limits are ignored, as they would
  // cut off the margins.
  const int y1 = std::max(s_area_y1, 0), y2 = std::min(s_area_y2, kVramH - 1);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, y1 * S, g_wide_w * S, std::max(0, y2 - y1 + 1) * S);
  glUseProgram(prog);
  // Backdrop scale: stretched about the 4:3 part's centre.
  float scale = 1.0f, center = 0.0f;
  const int w4 = g_wide_w - 2 * g_wide_off;
  if (gate != 0 && g_ws_bd_stretch_on && g_wide_w > 0 && w4 > 0) {
    // For base 0 and a 320-pixel centre inside 428, the centre is 160 and the scale 428 / 320 =
    // 1.3375.
    center = static_cast<float>(g_wide_cur_base) + static_cast<float>(w4) / 2.0f;
    scale = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                    : static_cast<float>(g_wide_w) / static_cast<float>(w4);
    // Gate 2 hands the vertex program a negated scale. The magnitude comes from g_ws_tex_edge_pct
    // when positive, so 110 gives -1.1; otherwise the value above is kept.
    if (gate == 2) {
      if (g_ws_tex_edge_pct > 0) scale = static_cast<float>(g_ws_tex_edge_pct) / 100.0f;
      scale = -scale;
      ++s_bdg_applied;
    } else if (scale != 1.0f) {
      ++s_bdg_applied;
    }
  }
  // The offset moves the base column to the start of the 4:3 part: base 320 with offset 54 gives
  // -266, so VRAM x 320 lands on 54.
  set_widening(prog, scale, center, static_cast<float>(g_wide_off - g_wide_cur_base),
               static_cast<float>(g_wide_w) / 2.0f);
}

// Puts back framebuffer, viewport and identity widening. The scissor box stays as
// wide_target_begin set it.
void wide_target_end(GLuint prog) {
  glUseProgram(prog);
  set_widening(prog, 1.0f, 0.0f, 0.0f, 512.0f);
  const int S = s_scale;
  if (s_ws_ablate != 3) glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
  glViewport(0, 0, kVramW * S, kVramH * S);
}

// Fills rows y..y+h-1 over the full width, margins included. Its x values are already surface
// columns, so no offset is applied, and the drawing area does not limit it. A negative semi means
// no blending.
void wide_full_rect(int y, int h, const float colour[4], int semi, int set_bit) {
  const float x2 = static_cast<float>(g_wide_w), y1 = static_cast<float>(y), y2 = static_cast<float>(y + h);
  // Flat vertices (16 floats each); the walk fields stay 0.
  float v[6][16] = {{0, y1}, {x2, y1}, {0, y2}, {x2, y1}, {0, y2}, {x2, y2}};
  for (auto& p : v) std::copy(colour, colour + 4, p + 2);
  const int S = s_scale;
  glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
  glViewport(0, 0, g_wide_w * S, kVramH * S);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, g_wide_w * S, kVramH * S);
  if (semi < 0)
    glDisable(GL_BLEND);
  else
    apply_psx_blend(semi);
  stencil_first_pass(set_bit);
  glUseProgram(s_prog.geo);
  set_widening(s_prog.geo, 1.0f, 0.0f, 0.0f, x2 / 2.0f);
  glBindVertexArray(s_flat_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_flat_vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // Later flat batches use this program for the hi-res target and rely on identity widening.
  set_widening(s_prog.geo, 1.0f, 0.0f, 0.0f, 512.0f);
}

// Without a context the GL names can no longer be deleted, so they are just forgotten. g_wide_cur
// goes to 0 because it may name a framebuffer deleted here.
void wide_free_all() {
  for (WideSlot& t : s_wide) {
    if (t.fbo && s_ctx) {
      glDeleteFramebuffers(1, &t.fbo);
      glDeleteTextures(1, &t.tex);
      glDeleteRenderbuffers(1, &t.rb);
    }
    t = WideSlot{0, 0, 0, -1};
  }
  g_wide_cur = 0;
}

}  // namespace glr

void glb_wide_configure(int width, int offset) {
  if (!pipeline_up()) return;
  // Queued triangles belong to the old layout and must be drawn before the width, offset or
  // surfaces change.
  flush_tex_batch();
  if (width <= 0) {
    wide_free_all();
    g_wide_w = g_wide_off = 0;
    return;
  }
  // Surface width is fixed at creation, so a new width discards them all. A change of offset alone
  // keeps them.
  if (width != g_wide_w) wide_free_all();
  g_wide_w = width;
  g_wide_off = offset;
}

void glb_wide_set_target(int base) {
  if (!pipeline_up()) {
    g_wide_cur = 0;
    return;
  }
  // The batch draws into whatever g_wide_cur names when it is flushed, so it has to go out before
  // the switch.
  flush_tex_batch();
  const WideSlot* t = wide_fbo_for(base);
  // With no slot available this becomes 0, which turns the wide redraw off through
  // wide_redraw_wanted.
  g_wide_cur = t ? t->fbo : 0;
  g_wide_cur_base = base;
}

void glb_wide_disable_target() {
  flush_tex_batch();
  g_wide_cur = 0;
}

void glb_wide_clear(int base, int y, int h, u16 colour) {
  if (!pipeline_up() || s_ws_ablate == 1) return;
  flush_tex_batch();
  if (const WideSlot* t = wide_fbo_for(base)) clear_rows(*t, 0, g_wide_w * s_scale, y, h, colour);
}

// Bit 0 of flags clears the left margin and bit 1 the right, leaving the centre alone. At scale 2
// with width 428 and offset 54, these are columns 0..107 and 748..855.
void glb_wide_clear_margins(int base, int y, int h, u16 colour, int flags) {
  if (!pipeline_up() || s_ws_ablate == 1 || g_wide_off <= 0 || 2 * g_wide_off >= g_wide_w) return;
  flush_tex_batch();
  const WideSlot* t = wide_fbo_for(base);
  if (!t) return;
  const int S = s_scale, m = g_wide_off * S, w = g_wide_w * S;
  if (flags & 1) clear_rows(*t, 0, m, y, h, colour);
  if (flags & 2) clear_rows(*t, w - m, w, y, h, colour);
}

// Returns the pixels written, or 0 when nothing can be read. The last row needs only its own
// width: 240 rows of 428 pixels at a 2048-byte pitch need 239 * 512 + 428 = 122796 pixels.
int glb_render_wide_display(u32* dst, int pitch_bytes, int base, int first, int lines, int capacity_pixels) {
  if (!pipeline_up() || g_wide_w <= 0 || !dst || pitch_bytes <= 0) return 0;
  const WideSlot* t = wide_find(base);
  if (!t) return 0;
  const int S = s_scale, w = g_wide_w * S;
  const int r0 = std::max(first * S, 0), r1 = std::min((first + lines) * S, kVramH * S);
  if (r1 <= r0) return 0;
  // Every row must fit the caller's buffer at its pitch.
  if (pitch_bytes < w * 4 || static_cast<s64>(r1 - r0 - 1) * (pitch_bytes / 4) + w > capacity_pixels) return 0;
  // Done after all the checks, so a rejected call causes no flush and no wait for the GPU.
  prepare_read(*t);
  return read_rows(*t, dst, static_cast<size_t>(pitch_bytes), r0, r1);
}

int glb_wide_dump_full(u32* dst, int capacity, int* out_w, int* out_h, int base) {
  if (!pipeline_up() || g_wide_w <= 0 || !dst) return 0;
  const WideSlot* t = wide_find(base);
  if (!t) return 0;
  const int w = g_wide_w * s_scale;
  // Capacity counts pixels. With w = 856, a capacity of 1000 yields one row, and anything below
  // 856 yields none.
  int rows = kVramH * s_scale;
  // Whole rows that fit; no capacity is no room (never an unchecked write).
  if (capacity < w * rows) rows = capacity > 0 ? capacity / w : 0;
  if (rows <= 0) return 0;
  prepare_read(*t);
  const int n = read_rows(*t, dst, static_cast<size_t>(w) * 4, 0, rows);
  // The sizes are written only on success; after a return of 0 the caller's values are unchanged.
  if (out_w) *out_w = w;
  if (out_h) *out_h = rows;
  return n;
}

void gl_renderer_set_wide_fast(int on) { s_wide_fast = on != 0; }
int gl_renderer_get_wide_fast() { return s_wide_fast; }
// Values outside 0..3 fall back to 0. Here 1 stops the wide redraw and clears, and 3 skips the
// framebuffer switch in wide_target_begin and wide_target_end.
void gl_renderer_set_ws_ablate(int n) { s_ws_ablate = (n < 0 || n > 3) ? 0 : n; }
int gl_renderer_get_ws_ablate() { return s_ws_ablate; }
