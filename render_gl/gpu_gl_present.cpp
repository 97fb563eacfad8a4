// OpenGL presentation: the display area of the hi-res or a widened target,
// CPU frames and black frames, letterboxed into the window; the held frame
// for repeats; on-screen images, screenshots and the swap.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "diag/latency_ring.h"
#include "frontend/frontend_service.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "render_gl/display_cadence.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "render_gl/png_write.h"
#include "render_gl/present_shot_writer.h"
#include "state/psx_rewind.h"
#include "state/savestate_menu.h"

using namespace glr;

namespace {

// Kept as 0 or 1 by gl_renderer_set_scanlines. It has no effect until a draw also passes positive
// row counts to present_set_scanline.
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
GLuint s_bezel_tex = 0;
// Ranges from 0 to 3 and applies to CPU frames presented as filtered: 0 samples nearest, 1 linear,
// 2 and 3 linear with u_sharp set to 1 and 2.
int s_fmv_filter_cfg = 0;
// Rectangle of the last VRAM or widened presentation, as its caller gave it. CPU and black frames
// leave it alone, because they change s_last_present_path and that alone defeats the skip test.
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;

// The picture kept for gl_renderer_present_hold_last. kind decides whether there is anything to
// repeat, so the texture and framebuffer may outlive the picture in them. tw and th are the
// allocated size and must go back to 0 together with the names.
struct Hold {
  GLuint tex, fbo;
  int tw, th;
  int kind;  // 0 none, 1 drawable copy (rows bottom-up), 2 target region (rows in VRAM order)
  int force_4_3, linear;
};
Hold s_hold{};

// One texture serves every overlay image in turn. Each image is drawn before the next upload
// replaces it, and the storage is specified again when the size changes.
GLuint s_osd_tex = 0;
GLuint s_lut_tex = 0;
u32 s_lut_generation = 0;
const char* s_test_shot_path = nullptr;
int s_osd_tw = 0, s_osd_th = 0;

// A screenshot taken over from the frontend and not yet written.
char s_shot_path[512] = {};
// While this is true, s_shot_path holds a request that still needs an answer, either from
// take_screenshot at the next swap or from present_objects_drop.
bool s_shot_held = false;

// Whether a screenshot waits for the next swap (taken over on first sight,
// so that the skip test and the swap agree on it). A request made while the
// last screenshot is still being written stays with the frontend until then.
bool shot_waiting() {
  // A request that is already held is not asked for again, so its path cannot be overwritten
  // before the swap uses it.
  if (!s_shot_held && !present_shot_writer_busy())
    s_shot_held = present_shot_take(s_shot_path, static_cast<int>(sizeof s_shot_path)) != 0;
  return s_shot_held;
}

// Uniform locations looked up once per program. A name the program does not use gives -1, which
// glUniform calls ignore, so one struct and one set of helpers serve both programs.
struct ProgramUniforms {
  GLint uv_rect, sharp, sharp_scale, tex_size, scan, scan_strength, scan_lines, scan_scale, keep_alpha, lut;
};
ProgramUniforms s_pu{}, s_iu{};

ProgramUniforms lookup(GLuint p) {
  return {glGetUniformLocation(p, "u_uv_rect"),           glGetUniformLocation(p, "u_sharp"),
          glGetUniformLocation(p, "u_sharp_scale"),       glGetUniformLocation(p, "u_tex_size"),
          glGetUniformLocation(p, "u_scanline"),          glGetUniformLocation(p, "u_scanline_strength"),
          glGetUniformLocation(p, "u_scanline_lines"),    glGetUniformLocation(p, "u_scanline_scale"),
          glGetUniformLocation(p, "u_keep_alpha"),        glGetUniformLocation(p, "u_lut")};
}

// Any program other than the interpolation one is taken to be the present program, so the
// present_set_* helpers are meant for these two alone.
const ProgramUniforms& uniforms_of(GLuint prog) { return prog == s_prog.interp ? s_iu : s_pu; }

// The default framebuffer with nothing of the drawing state left on.
void bind_default(const Viewport& vp) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Scissor and colour mask limit glClear as well as drawing. present_clear_black relies on both
  // being reset here to reach the whole drawable.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(vp.x, vp.y, vp.w, vp.h);
}

// Binds to whichever texture unit is active and leaves the texture bound for the draw, so callers
// select unit 0 first.
void set_filter(GLuint tex, int linear) {
  glBindTexture(GL_TEXTURE_2D, tex);
  const GLint f = linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Takes the coordinates wanted at the top and bottom of the viewport. For a picture stored top row
// first, v_top 0 and v_bottom 1 give (0, 1, 1, -1): the viewport's bottom samples v = 1 and its
// top v = 0. Exchanging the two shows a bottom-up picture upright.
void set_uv(GLuint prog, float u0, float v_top, float u1, float v_bottom) {
  // The vertex stage maps the viewport's bottom-left to xy and adds zw.
  glUniform4f(uniforms_of(prog).uv_rect, u0, v_bottom, u1 - u0, v_top - v_bottom);
}

// Draws three vertices without any attributes. The empty vertex array is still bound because a
// core profile context refuses to draw without one.
void draw_triangle() {
  glBindVertexArray(s_empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
}

// Unbinds the colour table from unit 2 and goes back to unit 0, so that later code binding a
// texture without choosing a unit works on unit 0.
void end_draw() {
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_3D, 0);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_BLEND);
}

// Texture of w x h RGBA8 (re-specified on a size change), nearest, clamp.
void ensure_texture(GLuint* tex, int* tw, int* th, int w, int h) {
  if (!*tex) glGenTextures(1, tex);
  glBindTexture(GL_TEXTURE_2D, *tex);
  if (*tw != w || *th != h) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    *tw = w;
    *th = h;
  }
}

// Upload of top-row-first ARGB8888 pixels (B, G, R, A in memory).
void upload_bgra(GLuint* tex, int* tw, int* th, const u32* pixels, int w, int h) {
  ensure_texture(tex, tw, th, w, h);
  // Unpack settings belong to the context, not to the texture. They are set here so that the rows
  // are read as tightly packed whatever an earlier upload left behind.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

void hold_ensure(int w, int h) {
  // Decided before ensure_texture, which overwrites the recorded size and would hide the change.
  const bool remade = s_hold.tw != w || s_hold.th != h || !s_hold.fbo;
  ensure_texture(&s_hold.tex, &s_hold.tw, &s_hold.th, w, h);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (remade) {
    if (!s_hold.fbo) glGenFramebuffers(1, &s_hold.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, s_hold.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold.tex, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
}

// Marks 2 and 3 enclose the overlay drawing and any screenshot read-back as well as the swap
// itself, because gl_swap_with_osd does all three.
void latency_swap() {
  latency_ring_mark(2);
  gl_swap_with_osd();
  latency_ring_mark(3);
  ++s_probe_swap;
}

// Counts down presentations that may not be skipped. gl_renderer_invalidate_present sets 8, so the
// next eight reach the screen even if nothing changed.
void count_forced() {
  if (s_force_present_remaining > 0) --s_force_present_remaining;
}

// Present-dirty bits of the columns and bands of a rectangle (clamped).
void clear_present_dirty(int x, int y, int w, int h, bool whole_bands) {
  const int x1 = std::max(x, 0), y1 = std::max(y, 0);
  const int x2 = std::min(x + w - 1, kVramW - 1), y2 = std::min(y + h - 1, kVramH - 1);
  if (y1 > y2 || (!whole_bands && x1 > x2)) return;
  u64 bits = ~0ull;
  if (!whole_bands) {
    bits = 0;
    for (int c = x1 / 16; c <= x2 / 16; ++c) bits |= 1ull << c;
  }
  for (int b = y1 / 16; b <= y2 / 16; ++b) s_present_dirty[b] &= ~bits;
}

// Ignores columns: a change anywhere in a touched band counts. This is the test for the widened
// path, which therefore clears whole bands after presenting. An empty row range is never dirty.
bool bands_dirty(int y, int h) {
  const int y1 = std::max(y, 0), y2 = std::min(y + h - 1, kVramH - 1);
  for (int b = y1 / 16; b <= y2 / 16 && y1 <= y2; ++b)
    if (s_present_dirty[b]) return true;
  return false;
}

// Whether an unchanged presentation of the same rectangle may be skipped.
bool may_skip(int path, int x, int y, int w, int h, bool dirty) {
  if (s_force_present_remaining >= 1 || s_last_present_path != path) return false;
  if (x != s_last_dx || y != s_last_dy || w != s_last_dw || h != s_last_dh) return false;
  // A waiting screenshot is written only by a swap: a still picture is
  // presented once more for it.
  return !dirty && !host_osd_needs_present() && !psx_present_vsync_owns_cadence() &&
         !gl_renderer_interpolation_owns_cadence() && !shot_waiting();
}

// The skip test with its counts; the backdrop snapshot is taken either way.
bool skipped(int path, int x, int y, int w, int h, bool dirty) {
  const bool skip = may_skip(path, x, y, w, h, dirty);
  if (skip) ++s_probe_skip;
  gl_perf_present_enter();
  return skip;
}

// Must receive the same values as the earlier call to skipped, since the next skip test compares
// against them. The widened path stores its base in the place of x.
void remember(int path, int x, int y, int w, int h) {
  s_last_present_path = path;
  s_last_dx = x;
  s_last_dy = y;
  s_last_dw = w;
  s_last_dh = h;
}

// One image of the on-screen layer into a box counted from the top-left.
void draw_osd_image(const u32* pixels, int iw, int ih, int dw, int dh, int x, int y, int W, int H) {
  if (!pixels || iw <= 0 || ih <= 0 || dw <= 0 || dh <= 0 || !s_prog.present || W <= 0 || H <= 0) return;
  upload_bgra(&s_osd_tex, &s_osd_tw, &s_osd_th, pixels, iw, ih);
  // The box is cut at the right and bottom edges: with W = 640, x = 600 and dw = 100, a width of
  // 40 remains. A box that starts past an edge ends up with no size and is not drawn.
  if (x + dw > W) dw = W - x;
  if (y + dh > H) dh = H - y;
  if (dw <= 0 || dh <= 0) return;
  // Turns the top-left box into GL's bottom-left one: with H = 480, y = 0 and dh = 100 the
  // viewport starts at row 380.
  bind_default({x, H - y - dh, dw, dh});
  // The layer's images are transparent where empty: blend them over the
  // picture as the software road does.
  glEnable(GL_BLEND);
  // The alpha factors zero and one leave the drawable's own alpha as it was, while the colours
  // blend by the image's alpha.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
  glUseProgram(s_prog.present);
  glUniform1i(s_pu.sharp, 0);
  glUniform1i(s_pu.keep_alpha, 1);
  glUniform1i(s_pu.lut, 0);
  present_set_scanline(s_prog.present, 0, 0, 0);
  set_uv(s_prog.present, 0.0f, 0.0f, 1.0f, 1.0f);
  glActiveTexture(GL_TEXTURE0);
  set_filter(s_osd_tex, 0);
  draw_triangle();
  // Uniform values stay with the program. The other draws with this program do not set keep_alpha
  // and count on finding it 0.
  glUniform1i(s_pu.keep_alpha, 0);
  end_draw();
}

// Gives the whole-number overlay scale k and a margin m of 8 scaled pixels. A height of 1080 gives
// k = 2 and m = 16, 2160 gives 4 and 32. Below 480 the division would give 0, and from 4320 on it
// would exceed 8, so both ends are fixed.
void osd_scale(int H, int* k, int* m) {
  if (H < 480) {
    *k = 1;
  } else if (H > 4319) {
    *k = 8;
  } else {
    *k = H / 480;
  }
  *m = 8 * *k;
}

// Back buffer (whole drawable) as RGB, rows bottom-up as GL reads them;
// null when the block cannot be had.
std::unique_ptr<u8[]> read_back(int W, int H) {
  // Multiplied as size_t so that large drawables do not overflow int. The non-throwing new turns
  // lack of memory into a null result that both callers handle.
  std::unique_ptr<u8[]> rgb(new (std::nothrow) u8[static_cast<size_t>(W) * static_cast<size_t>(H) * 3]);
  if (!rgb) return rgb;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // The block holds exactly W * 3 bytes per row. With the default alignment of 4, a width of 1366
  // would be written as 4100 bytes per row instead of 4098 and run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, rgb.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return rgb;
}

// The swap's screenshot: read back here, where the context is current;
// encoded and written by the screenshot helper, which answers the request.
void take_screenshot(const char* path, int W, int H) {
  if (W <= 0 || H <= 0 || !s_ctx) return present_shot_done(0);
  std::unique_ptr<u8[]> rgb = read_back(W, H);
  if (!rgb) return present_shot_done(0);
  present_shot_writer_start(path, std::move(rgb), W, H);
}

// Test tooling's shot of every swap, written before the swap returns; 1
// when the whole file was written.
int write_screenshot(const char* path, int W, int H) {
  std::unique_ptr<u8[]> rgb = read_back(W, H);
  if (!rgb) return 0;
  const size_t row = static_cast<size_t>(W) * 3;
  u8* p = rgb.get();
  // Turns the rows top-first in place by exchanging them from both ends. With H = 5, rows 0 and 4
  // and then 1 and 3 change places, and the middle row stays.
  for (int a = 0, b = H - 1; a < b; ++a, --b) std::swap_ranges(p + row * a, p + row * (a + 1), p + row * b);
  return png_write_rgb_file(path, p, W, H) ? 1 : 0;
}

}  // namespace

namespace glr {

// Needs linked programs and a current context. Sampler units are set once because uniforms
// persist: the picture, or the previous frame, on unit 0, the current frame on unit 1 and the
// colour table on unit 2.
void present_objects_init() {
  s_pu = lookup(s_prog.present);
  s_iu = lookup(s_prog.interp);
  glUseProgram(s_prog.present);
  glUniform1i(glGetUniformLocation(s_prog.present, "u_tex"), 0);
  glUniform1i(glGetUniformLocation(s_prog.present, "u_lut_tex"), 2);
  glUniform1i(s_pu.lut, 0);
  glUseProgram(s_prog.interp);
  glUniform1i(glGetUniformLocation(s_prog.interp, "u_prev"), 0);
  glUniform1i(glGetUniformLocation(s_prog.interp, "u_curr"), 1);
  glUniform1i(glGetUniformLocation(s_prog.interp, "u_lut_tex"), 2);
  glUseProgram(0);
}

// Forgets GL names without deleting them, because gl_renderer_shutdown has already destroyed the
// context that owned them. Sizes are cleared with the names so that ensure_texture specifies
// storage again after a new start. Scanline, aspect and filter settings are kept.
void present_objects_drop() {
  // A screenshot taken over but not written is answered, not lost; one
  // being written is finished before the renderer goes.
  if (s_shot_held) {
    s_shot_held = false;
    present_shot_done(0);
  }
  present_shot_writer_wait();
  s_hold = Hold{};
  s_lut_tex = 0;
  s_lut_generation = 0;
  s_osd_tex = 0;
  s_osd_tw = s_osd_th = 0;
  s_bezel_tex = 0;
  s_last_present_path = kPathNone;
}

// Returns the size in real pixels, which can exceed the window size on high-density displays. Both
// outputs are 0 without a window, and the result is 0 whenever either side is empty.
int drawable_size(int* W, int* H) {
  *W = *H = 0;
  if (!s_win) return 0;
  SDL_GL_GetDrawableSize(s_win, W, H);
  return *W > 0 && *H > 0;
}

// gl_renderer_letterbox counts y from the top, so the box is flipped here. For 640 x 481 at 4:3 it
// returns h = 480 and y = 0, which becomes GL row 1: the spare line lies at the bottom.
Viewport present_letterbox(int W, int H, int force_4_3) {
  Viewport v{};
  gl_renderer_letterbox(W, H, force_4_3 ? 4 : s_aspect_num, force_4_3 ? 3 : s_aspect_den, &v.x, &v.y, &v.w, &v.h);
  // GL counts y from the bottom; the bars are even, so only odd remainders move.
  v.y = H - v.y - v.h;
  return v;
}

void present_clear_black(int W, int H) {
  bind_default({0, 0, W, H});
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

// Covers the whole drawable, so it has to be drawn after the black clear and before the picture,
// which then hides the part it overlaps.
void present_draw_bezel(int W, int H) {
  if (!s_bezel_tex) return;
  glActiveTexture(GL_TEXTURE0);
  present_draw_tex(s_bezel_tex, 1, {0, 0, W, H}, 0.0f, 0.0f, 1.0f, 1.0f);
}

// prog must be the program in use. lines is the row count of the whole texture and src_rows the
// part of it shown. 240 rows shown on 960 give a scale of 4. A zero in any count switches the
// effect off, which is how other draws clear a setting left from before.
void present_set_scanline(GLuint prog, int lines, int src_rows, int out_rows) {
  const ProgramUniforms& u = uniforms_of(prog);
  if (s_scanline_on && lines > 0 && src_rows > 0 && out_rows > 0) {
    glUniform1i(u.scan, 1);
    glUniform1f(u.scan_strength, s_scanline_strength);
    glUniform1f(u.scan_lines, static_cast<float>(lines));
    glUniform1f(u.scan_scale, static_cast<float>(out_rows) / static_cast<float>(src_rows));
  } else {
    glUniform1i(u.scan, 0);
  }
}

// Must follow glUseProgram(prog). The table is uploaded again only when its generation changes or
// no texture exists yet. Without a table the lookup is switched off and unit 2 is left empty. Unit
// 0 is active on return, ready for the picture.
void present_set_lut(GLuint prog, bool on) {
  u32 generation = 0;
  const ScreenLut* lut = on ? gpu_screen_lut(&generation) : nullptr;
  if (lut && (!s_lut_tex || generation != s_lut_generation)) {
    if (!s_lut_tex) glGenTextures(1, &s_lut_tex);
    glBindTexture(GL_TEXTURE_3D, s_lut_tex);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Entry r | g << 5 | b << 10: red runs fastest, as the texture's x.
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGB8, 32, 32, 32, 0, GL_RGB, GL_UNSIGNED_BYTE, lut->bytes);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    s_lut_generation = generation;
  }
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_3D, lut ? s_lut_tex : 0);
  glActiveTexture(GL_TEXTURE0);
  glUniform1i(uniforms_of(prog).lut, lut ? 1 : 0);
}

void present_draw_tex(GLuint tex, int linear, const Viewport& vp, float u0, float v_top, float u1, float v_bottom) {
  bind_default(vp);
  glUseProgram(s_prog.present);
  // Sharpening, table and scanlines may still be set from the previous draw with this program, so
  // each is switched off here.
  glUniform1i(s_pu.sharp, 0);
  glUniform1i(s_pu.lut, 0);
  present_set_scanline(s_prog.present, 0, 0, 0);
  set_uv(s_prog.present, u0, v_top, u1, v_bottom);
  glActiveTexture(GL_TEXTURE0);
  set_filter(tex, linear);
  draw_triangle();
  end_draw();
}

// A texture region: source (x, y, w, h) in texels of a tw x th texture.
// Rows in VRAM order put the region's first row at the top and may carry
// scanlines.
void present_target_quad(GLuint tex, int tw, int th, int x, int y, int w, int h, int linear, const Viewport& vp,
                         bool vram_order) {
  // Only the ratio to tw and th matters. VRAM coordinates with VRAM dimensions therefore address
  // the hi-res texture correctly at any internal scale.
  bind_default(vp);
  glUseProgram(s_prog.present);
  glUniform1i(s_pu.sharp, 0);
  // Target rows hold raw 15-bit colours; a drawable copy has been through
  // the colour model already.
  present_set_lut(s_prog.present, vram_order);
  if (vram_order)
    present_set_scanline(s_prog.present, th, h, vp.h);
  else
    present_set_scanline(s_prog.present, 0, 0, 0);
  // Half a unit is taken off each side so that linear filtering stays inside the region. For x =
  // 0, w = 320 and tw = 1024, u runs from 0.5/1024 to 319.5/1024.
  const float u0 = (static_cast<float>(x) + 0.5f) / static_cast<float>(tw);
  const float u1 = (static_cast<float>(x + w) - 0.5f) / static_cast<float>(tw);
  const float va = (static_cast<float>(y) + 0.5f) / static_cast<float>(th);
  const float vb = (static_cast<float>(y + h) - 0.5f) / static_cast<float>(th);
  set_uv(s_prog.present, u0, vram_order ? va : vb, u1, vram_order ? vb : va);
  glActiveTexture(GL_TEXTURE0);
  set_filter(tex, linear);
  draw_triangle();
  end_draw();
}

// Has to run after the picture is drawn and before the swap, since the back buffer is undefined
// afterwards. Being ahead of the overlays too, it keeps them out of the copy, and a repeat gets
// the current ones. The blit obeys the scissor test, which the preceding draw or clear has turned
// off.
void hold_drawable() {
  int W = 0, H = 0;
  if (!s_ctx || !drawable_size(&W, &H)) return;
  hold_ensure(W, H);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold.fbo);
  glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_hold.kind = 1;
  s_hold.force_4_3 = 0;
  s_hold.linear = 0;
}

// Takes texels of the target one to one, without letterbox or colour table; those are applied when
// the region is shown. linear and force_4_3 are kept for that moment. An empty region leaves the
// earlier held picture in place.
void hold_target_region(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3) {
  if (w <= 0 || h <= 0) return;
  hold_ensure(w, h);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold.fbo);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(x, y, x + w, y + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s_hold.kind = 2;
  s_hold.force_4_3 = force_4_3;
  s_hold.linear = linear;
}

void gl_swap_with_osd() {
  int W = 0, H = 0;
  if (s_prog.present && s_ctx && drawable_size(&W, &H)) {
    int k = 1, m = 8;
    osd_scale(H, &k, &m);
    const u32* px = nullptr;
    int iw = 0, ih = 0;
    // Panels first, messages and the volume last: what a message says
    // (an empty slot, a failed save) must never sit under the menu.
    if (psx_rewind_overlay_image(&px, &iw, &ih)) {
      // Panels are scaled for a 480-line screen: 100 rows become 200 at H = 960. If the result
      // would be under 8 rows, the image's own height is used instead.
      const int height = H * ih < 3840 ? ih : H * ih / 480;
      // A slide of 1 puts the panel's bottom on the screen's bottom edge, and 0 puts its top
      // there, so nothing is drawn. Half of a 200-row panel at H = 960 starts at row 860.
      const int y = H - static_cast<int>(static_cast<float>(height) * psx_rewind_slide() + 0.5f);
      draw_osd_image(px, iw, ih, W, height, 0, y, W, H);
    }
    if (psx_savestate_menu_overlay_image(&px, &iw, &ih)) draw_osd_image(px, iw, ih, W, H, 0, 0, W, H);
    if (host_osd_image(&px, &iw, &ih)) {
      // The message layer is a whole 640 x 480 canvas: it covers the
      // picture's letterbox, as on the software road.
      const Viewport lb = present_letterbox(W, H, 0);
      // The viewport counts from the bottom but draw_osd_image expects a top-left box, hence the
      // flip back.
      draw_osd_image(px, iw, ih, lb.w, lb.h, lb.x, H - lb.y - lb.h, W, H);
    }
    if (host_osd_volume_image(&px, &iw, &ih)) {
      // Right-aligned and vertically centred. With W = 1440, H = 1080, k = 2 and a 40 x 200 image,
      // x is 1440 - 80 - 16 = 1344 and y is 340. An image too large for the drawable starts at the
      // margin instead.
      const int x = m + k * iw < W ? W - k * iw - m : m;
      const int y = k * ih < H ? (H - k * ih) / 2 : m;
      draw_osd_image(px, iw, ih, k * iw, k * ih, x, y, W, H);
    }
  }
  host_osd_present_done();
  if (shot_waiting()) {
    // Released before writing, because take_screenshot answers the request on every path. It runs
    // after the overlays, so they appear in the shot, and before the swap, while the back buffer
    // is still defined. If the size could not be had, W and H are 0 and the answer is failure.
    s_shot_held = false;
    take_screenshot(s_shot_path, W, H);
  }
  if (s_test_shot_path && W > 0 && H > 0 && s_ctx) write_screenshot(s_test_shot_path, W, H);
  if (s_win) SDL_GL_SwapWindow(s_win);
}

}  // namespace glr

// ---------------------------------------------------------------------------
// Interfaces

void gl_renderer_letterbox(int W, int H, int num, int den, int* x, int* y, int* w, int* h) {
  if (num <= 0 || den <= 0) num = 4, den = 3;
  const long long hp = static_cast<long long>(W) * den / num;
  if (H < hp) {
    *w = static_cast<int>(static_cast<long long>(H) * num / den);
    *h = H;
    *x = (W - *w) / 2;
    *y = 0;
  } else {
    *w = W;
    *h = static_cast<int>(hp);
    *x = 0;
    *y = (H - *h) / 2;
  }
}

void gl_renderer_set_display_aspect(int num, int den) {
  if (num <= 0 || den <= 0) num = 4, den = 3;
  s_aspect_num = num;
  s_aspect_den = den;
}

void gl_renderer_get_display_aspect(int* num, int* den) {
  *num = s_aspect_num;
  *den = s_aspect_den;
}

int gl_renderer_set_scanlines(int on, float strength) {
  s_scanline_on = on != 0;
  s_scanline_strength = std::clamp(strength, 0.0f, 1.0f);
  return s_scanline_on;
}

int gl_renderer_get_scanlines(float* strength) {
  if (strength) *strength = s_scanline_strength;
  return s_scanline_on;
}

// Expects the top row first, four bytes per pixel. The old image goes first, so a failed call
// leaves none. Removing the image succeeds even without a renderer, while setting one returns 0
// until the pipeline is ready.
int gl_renderer_set_bezel(const u8* rgba, int w, int h) {
  if (s_bezel_tex && s_ctx) glDeleteTextures(1, &s_bezel_tex);
  s_bezel_tex = 0;
  if (!rgba || w <= 0 || h <= 0) return 1;
  if (!s_ctx || !s_raster_ok) return 0;
  glGenTextures(1, &s_bezel_tex);
  if (!s_bezel_tex) return 0;
  glBindTexture(GL_TEXTURE_2D, s_bezel_tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  return 1;
}

int gl_renderer_has_bezel() { return s_bezel_tex != 0; }

void gl_renderer_set_fmv_filter(int n) {
  // The unsigned cast rejects negative values with the same comparison; anything outside 0 to 3
  // leaves the setting unchanged.
  if (static_cast<unsigned>(n) <= 3u) s_fmv_filter_cfg = n;
}

// Makes the coming presentations real ones after outside changes: no path matches, eight are
// forced, every cell is dirty, and neither the held frame nor the interpolation history can be
// shown again.
void gl_renderer_invalidate_present() {
  s_last_present_path = kPathNone;
  s_force_present_remaining = 8;
  s_hold.kind = 0;
  interp_drop();
  for (u64& w : s_present_dirty) w = ~0ull;
}

// Returns 1 when the picture was presented or was unchanged and skipped, and 0 when the renderer
// cannot do it. Coordinates are in VRAM pixels, whatever the internal scale.
int gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3) {
  if (!s_ctx || !s_raster_ok) return 0;
  // Queued primitives and uploads must reach the hi-res target before it is tested for changes and
  // sampled.
  flush_batches();
  flush_pending_uploads();
  if (skipped(kPathVram, x, y, w, h, gl_renderer_present_rect_dirty(x, y, w, h) != 0)) return 1;
  int W = 0, H = 0;
  drawable_size(&W, &H);
  const Viewport vp = present_letterbox(W, H, force_4_3);
  const bool bars = vp.w < W || vp.h < H;
  if (bars) present_clear_black(W, H);
  const int S = s_scale;
  if (interp_active() && w > 0 && h > 0) {
    // Framebuffer blits work in real texels, so the rectangle is multiplied by the scale: x = 320
    // at scale 2 becomes 640. On this road interp_present_source_interval takes the place of the
    // direct draw and swap.
    interp_capture(s_hr_fbo, x * S, y * S, w * S, h * S, linear, force_4_3, kPathVram);
    hold_target_region(s_hr_fbo, x * S, y * S, w * S, h * S, linear, force_4_3);
    interp_present_source_interval();
  } else {
    if (bars) present_draw_bezel(W, H);
    present_target_quad(s_hr_tex, kVramW, kVramH, x, y, w, h, linear, vp, true);
    pres_record(kPathVram, x, y, w, h, vp);
    hold_drawable();
    latency_swap();
    coh_record(kCohPresent, x, y, x + w - 1, y + h - 1);
  }
  clear_present_dirty(x, y, w, h, false);
  count_forced();
  remember(kPathVram, x, y, w, h);
  return 1;
}

// base selects the widened target and also stands for x in the skip test. The result is 0 if
// widening is off or no target exists for that base.
int gl_renderer_present_wide_fbo(int base, int y, int h, int linear) {
  if (!s_ctx || !s_raster_ok || g_wide_w <= 0) return 0;
  const WideSlot* t = wide_find(base);
  if (!t) return 0;
  flush_batches();
  flush_pending_uploads();
  const int ww = g_wide_w;
  if (skipped(kPathWide, base, y, ww, h, bands_dirty(y, h))) return 1;
  int W = 0, H = 0;
  drawable_size(&W, &H);
  const Viewport vp = present_letterbox(W, H, 0);
  wide_blit_center(*t);
  if (vp.w < W || vp.h < H) present_clear_black(W, H);
  const int S = s_scale;
  if (interp_active() && h > 0) {
    interp_capture(t->fbo, 0, y * S, ww * S, h * S, linear, 0, kPathWide);
    hold_target_region(t->fbo, 0, y * S, ww * S, h * S, linear, 0);
    interp_present_source_interval();
  } else {
    present_target_quad(t->tex, ww, kVramH, 0, y, ww, h, linear, vp, true);
    pres_record(kPathWide, 0, y, ww, h, vp);
    hold_drawable();
    latency_swap();
    coh_record(kCohPresent, 0, y, ww - 1, y + h - 1);
  }
  // Whole bands, to match bands_dirty: clearing just some columns would leave the band dirty and
  // no later frame could be skipped.
  clear_present_dirty(0, y, kVramW, h, true);
  count_forced();
  remember(kPathWide, base, y, ww, h);
  return 1;
}

// Draws a finished CPU picture. With null pixels or an empty size a black frame is still
// presented, held and swapped. visible_w limits the columns shown, starting from the left.
void gl_renderer_present(const u32* pixels, int w, int h, int filtered, int force_4_3, int visible_w) {
  if (!s_ctx || !s_prog.present) return;
  interp_drop();
  int W = 0, H = 0;
  drawable_size(&W, &H);
  present_clear_black(W, H);
  Viewport vp = present_letterbox(W, H, force_4_3);
  if (h >= 1 && h <= 191) {
    // Short pictures keep the line height of a 240-line picture.
    const int out_h = std::max(1, h * vp.h / 240);
    vp.y += (vp.h - out_h) / 2;
    vp.h = out_h;
  }
  float right = 1.0f;
  if (visible_w >= 1 && visible_w < w) {
    // 256 visible columns of 320 in a 1280-pixel box give a width of 1024 and right = 0.8. x
    // stays, so the free space is on the right.
    vp.w = std::max(1, visible_w * vp.w / w);
    right = static_cast<float>(visible_w) / static_cast<float>(w);
  }
  const int cfg = filtered ? s_fmv_filter_cfg : 0;
  const int linear = cfg >= 1;
  const int sharp = cfg >= 1 ? cfg - 1 : 0;
  if (pixels && w > 0 && h > 0) upload_bgra(&s_present_tex, &s_present_w, &s_present_h, pixels, w, h);
  bind_default(vp);
  glUseProgram(s_prog.present);
  glUniform1i(s_pu.sharp, sharp);
  glUniform1i(s_pu.lut, 0);  // staged frames carry their colours
  if (w > 0 && h > 0) {
    glUniform2f(s_pu.tex_size, static_cast<float>(w), static_cast<float>(h));
    glUniform2f(s_pu.sharp_scale, static_cast<float>(vp.w) / static_cast<float>(w),
                static_cast<float>(vp.h) / static_cast<float>(h));
    present_set_scanline(s_prog.present, h, h, vp.h);
    const float hu = 0.5f / static_cast<float>(w), hv = 0.5f / static_cast<float>(h);
    set_uv(s_prog.present, hu, hv, right - hu, 1.0f - hv);
  } else {
    present_set_scanline(s_prog.present, 0, 0, 0);
    set_uv(s_prog.present, 0.0f, 0.0f, 1.0f, 1.0f);
  }
  glActiveTexture(GL_TEXTURE0);
  set_filter(s_present_tex, linear);
  if (pixels && w > 0 && h > 0) draw_triangle();
  end_draw();
  pres_record(kPathCpu, 0, 0, w, h, vp);
  hold_drawable();
  latency_swap();
  count_forced();
  // The stored rectangle needs no update: the differing path already keeps the next VRAM or
  // widened presentation from being skipped.
  s_last_present_path = kPathCpu;
}

// Needs just a context, not the programs. The black frame is held too, so a repeat shows black
// rather than an older picture.
void gl_renderer_present_blank() {
  if (!s_ctx) return;
  interp_drop();
  int W = 0, H = 0;
  drawable_size(&W, &H);
  present_clear_black(W, H);
  pres_record(kPathBlank, 0, 0, 0, 0, {0, 0, W, H});
  hold_drawable();
  latency_swap();
  count_forced();
  s_last_present_path = kPathBlank;
}

// Returns 0 when there is nothing to repeat. Dirty bits, the last path and the forced count stay
// untouched, so the next real presentation is judged as if no repeat had happened.
int gl_renderer_present_hold_last() {
  int W = 0, H = 0;
  if (!s_ctx || !s_win || s_hold.kind == 0 || !s_hold.tex || !drawable_size(&W, &H)) return 0;
  present_clear_black(W, H);
  const int tw = s_hold.tw, th = s_hold.th;
  if (s_hold.kind == 1) {
    Viewport vp{0, 0, W, H};
    // Compares the two aspect ratios without division. A held 640 x 480 copy in a 1280 x 720
    // window gives a = 460800 and b = 614400, so the width becomes 460800 / 480 = 960 and x = 160.
    // Equal products fill the window.
    const long long a = static_cast<long long>(tw) * H, b = static_cast<long long>(th) * W;
    if (a < b) {
      vp.w = std::max(1, static_cast<int>(a / th));
      vp.x = (W - vp.w) / 2;
    } else if (a > b) {
      vp.h = std::max(1, static_cast<int>(b / tw));
      vp.y = (H - vp.h) / 2;
    }
    present_target_quad(s_hold.tex, tw, th, 0, 0, tw, th, 0, vp, false);
  } else {
    const Viewport vp = present_letterbox(W, H, s_hold.force_4_3);
    present_target_quad(s_hold.tex, tw, th, 0, 0, tw, th, s_hold.linear, vp, true);
    // The region has now been letterboxed and coloured, so it is replaced by a drawable copy, and
    // further repeats take the first branch.
    hold_drawable();
  }
  latency_swap();
  return 1;
}

// Reads the back buffer as it is now and writes the file before returning, separately from the
// frontend's screenshot requests.
int gl_renderer_write_screenshot(const char* path) {
  int W = 0, H = 0;
  if (!s_ctx || !path || !drawable_size(&W, &H)) return 0;
  return write_screenshot(path, W, H);
}

void gl_renderer_osd_scale(int drawable_h, int* k, int* m) { osd_scale(drawable_h, k, m); }

// The pointer is kept, not the text, so the string must stay valid while shots are wanted. Null
// ends them.
void gl_renderer_test_shot_every_swap(const char* path) { s_test_shot_path = path; }
