// Quads, rectangles and sprites: the GP0 commands that may take the
// backend's rectangle path instead of two triangles.
#include <algorithm>
#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace {

// Vertices in command order. Corners 1 and 2 form the diagonal shared by the two triangles, so 0-1
// and 2-3 are opposite edges.
struct Quad {
  int xs[4], ys[4];
};

// idx gives the command word of each vertex. Coordinates are 11-bit signed, so a field of 0x7FF
// reads as -1.
Quad read_quad(const int idx[4]) {
  Quad q;
  for (int k = 0; k < 4; ++k) {
    q.xs[k] = vtx_x(g_gpu.gp0_cmd_buf[idx[k]]);
    q.ys[k] = vtx_y(g_gpu.gp0_cmd_buf[idx[k]]);
  }
  return q;
}

// A triangle spanning more than 1023 pixels across or 511 down is dropped. Callers test the
// coordinates as sent, before any widescreen change, so stretching can't make a valid triangle
// vanish. Each half is judged alone, so a quad may draw only one of them.
bool triangle_fits(const Quad& q, int a, int b, int c) {
  const int x0 = std::min({q.xs[a], q.xs[b], q.xs[c]}), x1 = std::max({q.xs[a], q.xs[b], q.xs[c]});
  const int y0 = std::min({q.ys[a], q.ys[b], q.ys[c]}), y1 = std::max({q.ys[a], q.ys[b], q.ys[c]});
  return x1 - x0 <= 1023 && y1 - y0 <= 511;
}

// The reported height is 0 when the display range misses the video window; 240 then keeps the
// full-screen tests from matching everything.
int display_height_or_240() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.height ? info.height : 240;
}

int display_width_or_320() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.width ? info.width : 320;
}

// Equal numerator and denominator mean a 1:1 ratio, so the scaling steps are skipped.
bool scale_mode_now() { return ws_xnum != ws_xden && !gpu_ws_present_native_43(); }

// anchor + xnum/xden * (x - anchor), halves rounded away from zero.
int scale_about(int x, int anchor) {
  const int d = x - anchor;
  // Division truncates toward zero, so the rounding term takes the sign of the distance. At 3/4
  // about 0, x = 10 gives (30 + 2) / 4 = 8 and x = -10 gives -8.
  const int s = d < 0 ? -(ws_xden / 2) : ws_xden / 2;
  return anchor + (ws_xnum * d + s) / ws_xden;
}

// At least 1, so a thin rectangle survives scaling: at 1/4 a width of 1 would otherwise round to
// 0.
int scale_width(int w) { return std::max(1, (w * ws_xnum + ws_xden / 2) / ws_xden); }

// Comes after the widescreen steps, which work on coordinates without the drawing offset, and
// before culling, which compares with the drawing area.
void apply_offset(Quad& q) {
  for (int k = 0; k < 4; ++k) {
    q.xs[k] += g_gpu.draw_offset_x;
    q.ys[k] += g_gpu.draw_offset_y;
  }
}

bool quad_culled(const Quad& q) {
  return draw_area_out_bbox(*std::min_element(q.xs, q.xs + 4), *std::max_element(q.xs, q.xs + 4),
                            *std::min_element(q.ys, q.ys + 4), *std::max_element(q.ys, q.ys + 4));
}

void backdrop_stretch(Quad& q) {
  if (ws_nw_backdrop && native_wide_active_now()) ws_nw_backdrop_stretch_quad(q.xs, q.ys);
}

// Moves all four corners by one amount taken from the quad's left edge and width, so its shape and
// texture mapping stay the same. Skipped while an anchor address is set.
void hud_shift(Quad& q) {
  if (ws_anchor_addr != 0 || !native_wide_active_now()) return;
  const int lo = *std::min_element(q.xs, q.xs + 4), hi = *std::max_element(q.xs, q.xs + 4);
  const int shift = ws_nw_hud_shift(lo, hi - lo);
  if (shift)
    for (int& x : q.xs) x += shift;
}

// All corners scale about the same anchor, so edges that lined up still do. Without a tagged
// anchor the quad is left alone.
void tagged_anchor(Quad& q) {
  int anchor = 0;
  if (!ws_tagged_anchor(&anchor)) return;
  for (int& x : q.xs) x = scale_about(x, anchor);
}

// Triangle A = (0, 1, 2) and B = (2, 1, 3), each with its own vertex prep.
template <class DrawFn>
void draw_quad_triangles(const Quad& q, const int idx[4], bool a_ok, bool b_ok, DrawFn&& draw) {
  // v maps a triangle's corners to quad corners, and idx maps those to command words. For a mono
  // quad, triangle B is prepared with words 3, 2 and 4. The draw callback also gets v, to pick
  // matching colours and texture coordinates.
  static constexpr int kTri[2][3] = {{0, 1, 2}, {2, 1, 3}};
  const bool ok[2] = {a_ok, b_ok};
  for (int t = 0; t < 2; ++t) {
    if (!ok[t]) continue;
    const int* v = kTri[t];
    const int xs[3] = {q.xs[v[0]], q.xs[v[1]], q.xs[v[2]]};
    const int ys[3] = {q.ys[v[0]], q.ys[v[1]], q.ys[v[2]]};
    prepare_precise_triangle(idx[v[0]], idx[v[1]], idx[v[2]], xs, ys);
    draw(v, xs, ys);
  }
}

// A flat quad covering the whole display is one rectangle, drawn even
// outside the drawing area.
bool full_screen_flat_quad(const Quad& q, u32 word0) {
  const int* X = q.xs;
  const int* Y = q.ys;
  const int disp_w = ws_disp_w(), disp_h = display_height_or_240();
  // Accepts only an upright rectangle in plain corner order that starts at or before the origin
  // and reaches the display's far edges. The coordinates must not have the drawing offset yet; it
  // is added further down.
  if (!(X[2] == X[0] && X[3] == X[1] && Y[1] == Y[0] && Y[3] == Y[2] && X[0] < X[1] && Y[0] < Y[2] && X[0] <= 0 &&
        X[1] >= disp_w && Y[0] <= 0 && Y[2] >= disp_h))
    return false;
  const GpuCore& g = g_gpu;
  // Set here because the caller returns straight after a match and skips its own call.
  gr_set_semi_transparency(semi_bit(word0), g.semi_transparency);
  int x = X[0] + g.draw_offset_x, w = X[1] - X[0];
  if (native_wide_active_now() && Y[2] >= disp_h) {
    int base = 0;
    // With a local viewport the quad must span that viewport from its base; otherwise reaching the
    // display width is enough, as the left edge was tested above.
    const bool covers = ws_local_viewport_layout(&base, nullptr, nullptr, nullptr)
                            ? X[0] <= base && X[1] >= base + disp_w
                            : X[1] >= disp_w;
    if (covers) {
      const int o = ws_nw_offset();
      // Widens by the same margin on both sides: with an offset of 53, x = 0 and w = 320 become
      // -53 and 426.
      x -= o;
      w += 2 * o;
    }
  }
  gr_draw_flat_rect(x, Y[0] + g.draw_offset_y, w, Y[2] - Y[0], color15(word0));
  return true;
}

// The palette position sits in the upper half of the word, with X in steps of 16 pixels. An upper
// half of 0x7810 gives X = 0x10 * 16 = 256 and Y = 0x7810 >> 6 = 480.
void clut_of(u32 uv_word, u32* clut_x, u32* clut_y) {
  *clut_x = ((uv_word >> 16) & 0x3F) * 16;
  *clut_y = (uv_word >> 22) & 0x1FF;
}

}  // namespace

void gp0_exec_mono_quad() {
  static constexpr int kIdx[4] = {1, 2, 3, 4};
  const GpuCore& g = g_gpu;
  const u32 w0 = g.gp0_cmd_buf[0];
  Quad q = read_quad(kIdx);
  const bool a_ok = triangle_fits(q, 0, 1, 2), b_ok = triangle_fits(q, 2, 1, 3);
  if (!a_ok && !b_ok) return;
  // Must run before the transforms and the cull: it needs the raw coordinates and draws even where
  // the cull would drop the quad.
  if (full_screen_flat_quad(q, w0)) return;
  backdrop_stretch(q);
  hud_shift(q);
  apply_offset(q);
  if (quad_culled(q)) return;
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  const u16 colour = color15(w0);
  // Blending the shared diagonal twice would show a seam.
  if (semi_bit(w0) && ws_axis_aligned_quad(q.xs, q.ys)) {
    // Minimum and maximum make the result independent of the order in which the corners were sent.
    const int x0 = *std::min_element(q.xs, q.xs + 4), x1 = *std::max_element(q.xs, q.xs + 4);
    const int y0 = *std::min_element(q.ys, q.ys + 4), y1 = *std::max_element(q.ys, q.ys + 4);
    gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, colour);
    return;
  }
  draw_quad_triangles(q, kIdx, a_ok, b_ok, [&](const int*, const int* xs, const int* ys) {
    gr_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], colour);
  });
}

void gp0_exec_textured_quad() {
  static constexpr int kIdx[4] = {1, 3, 5, 7};
  static constexpr int kUv[4] = {2, 4, 6, 8};
  const GpuCore& g = g_gpu;
  const u32* buf = g.gp0_cmd_buf;
  const u32 w0 = buf[0];
  const u32 texpage = (buf[4] >> 16) & 0x1FF;
  // Runs before the size test and the cull, so even a quad that isn't drawn changes the texture
  // page that later rectangles and sprites use.
  set_texpage_from_attr(texpage);
  Quad q = read_quad(kIdx);
  const bool a_ok = triangle_fits(q, 0, 1, 2), b_ok = triangle_fits(q, 2, 1, 3);
  if (!a_ok && !b_ok) return;
  tagged_anchor(q);
  ws_auto_ui_transform_quad(q.xs, q.ys);
  backdrop_stretch(q);
  hud_shift(q);
  apply_offset(q);
  if (quad_culled(q)) return;
  // The low three bytes of the command word are the colour factors; bit 24 selects raw texture,
  // passed as the last argument.
  gr_set_color_modulation(w0 & 0xFF, (w0 >> 8) & 0xFF, (w0 >> 16) & 0xFF, (w0 >> 24) & 1);
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  int us[4], vs[4];
  for (int k = 0; k < 4; ++k) {
    us[k] = buf[kUv[k]] & 0xFF;
    vs[k] = (buf[kUv[k]] >> 8) & 0xFF;
  }
  u32 clut_x, clut_y;
  clut_of(buf[2], &clut_x, &clut_y);
  const int* X = q.xs;
  const int* Y = q.ys;
  const int width = std::abs(X[1] - X[0]), height = std::abs(Y[2] - Y[0]);
  // An upright quad whose texture coordinates follow its edges can be drawn as one rectangle. Zero
  // width or height is left to the triangle path.
  if (Y[0] == Y[1] && Y[2] == Y[3] && X[0] == X[2] && X[1] == X[3] && us[0] == us[2] && us[1] == us[3] &&
      vs[0] == vs[1] && vs[2] == vs[3] && width != 0 && height != 0) {
    // Corners may come mirrored, so texture coordinates are swapped along with the edges. With X
    // from 100 to 84 and u from 0 to 16, left is 84, u_left is 16 and u_right is 0.
    const bool first_left = X[0] < X[1], first_top = Y[0] < Y[2];
    const int left = first_left ? X[0] : X[1], top = first_top ? Y[0] : Y[2];
    const int u_left = first_left ? us[0] : us[1], u_right = first_left ? us[1] : us[0];
    const int v_top = first_top ? vs[0] : vs[2], v_bottom = first_top ? vs[2] : vs[0];
    // Only an exact one-texel-per-pixel mapping takes the plain path. Mirrored quads fail it
    // because the difference is negative, and so does u from 0 to 15 over 16 pixels.
    if (u_right - u_left == width && v_bottom - v_top == height)
      gr_draw_textured_rect(left, top, width, height, u_left, v_top, clut_x, clut_y, texpage);
    else
      gr_draw_textured_rect_scaled(left, top, width, height, u_left, v_top, u_right, v_bottom, clut_x, clut_y,
                                   texpage);
    return;
  }
  draw_quad_triangles(q, kIdx, a_ok, b_ok, [&](const int* v, const int* xs, const int* ys) {
    prepare_texture_triangle(kIdx[v[0]], kIdx[v[1]], kIdx[v[2]]);
    gr_draw_textured_triangle(xs[0], ys[0], us[v[0]], vs[v[0]], xs[1], ys[1], us[v[1]], vs[v[1]], xs[2], ys[2],
                              us[v[2]], vs[v[2]], clut_x, clut_y, texpage);
  });
}

void gp0_exec_shaded_quad() {
  static constexpr int kIdx[4] = {1, 3, 5, 7};
  static constexpr int kColour[4] = {0, 2, 4, 6};
  const GpuCore& g = g_gpu;
  const u32* buf = g.gp0_cmd_buf;
  Quad q = read_quad(kIdx);
  const bool a_ok = triangle_fits(q, 0, 1, 2), b_ok = triangle_fits(q, 2, 1, 3);
  if (!a_ok && !b_ok) return;
  backdrop_stretch(q);
  hud_shift(q);
  apply_offset(q);
  if (quad_culled(q)) return;
  u32 colours[4];
  // The first colour shares its word with the opcode, so the top byte is masked off.
  for (int k = 0; k < 4; ++k) colours[k] = buf[kColour[k]] & 0xFFFFFF;
  // Placed after the offset and the cull, so the capture sees final coordinates and leaves out
  // culled quads.
  gpu_diag_shaded_quad(q.xs, q.ys, colours);
  gr_set_semi_transparency(semi_bit(buf[0]), g.semi_transparency);
  draw_quad_triangles(q, kIdx, a_ok, b_ok, [&](const int* v, const int* xs, const int* ys) {
    gr_draw_gouraud_triangle(xs[0], ys[0], color15(colours[v[0]]), xs[1], ys[1], color15(colours[v[1]]), xs[2],
                             ys[2], color15(colours[v[2]]));
  });
}

void gp0_exec_shaded_textured_quad() {
  // Each vertex takes three words: colour, position, then texture coordinates. The second vertex's
  // texture word, word 5, carries the texture page.
  static constexpr int kIdx[4] = {1, 4, 7, 10};
  static constexpr int kUv[4] = {2, 5, 8, 11};
  static constexpr int kColour[4] = {0, 3, 6, 9};
  const GpuCore& g = g_gpu;
  const u32* buf = g.gp0_cmd_buf;
  const u32 texpage = (buf[5] >> 16) & 0x1FF;
  set_texpage_from_attr(texpage);
  Quad q = read_quad(kIdx);
  const bool a_ok = triangle_fits(q, 0, 1, 2), b_ok = triangle_fits(q, 2, 1, 3);
  if (!a_ok && !b_ok) return;
  ws_auto_ui_transform_quad(q.xs, q.ys);
  hud_shift(q);
  apply_offset(q);
  if (quad_culled(q)) return;
  gr_set_semi_transparency(semi_bit(buf[0]), g.semi_transparency);
  u32 clut_x, clut_y;
  clut_of(buf[2], &clut_x, &clut_y);
  // Colour comes from the vertices here, so the raw-texture bit goes along with each draw instead
  // of through gr_set_color_modulation.
  const int raw = (buf[0] >> 24) & 1;
  draw_quad_triangles(q, kIdx, a_ok, b_ok, [&](const int* v, const int* xs, const int* ys) {
    prepare_texture_triangle(kIdx[v[0]], kIdx[v[1]], kIdx[v[2]]);
    const u32 uv[3] = {buf[kUv[v[0]]], buf[kUv[v[1]]], buf[kUv[v[2]]]};
    gr_draw_shaded_textured_triangle(xs[0], ys[0], uv[0] & 0xFF, (uv[0] >> 8) & 0xFF, buf[kColour[v[0]]] & 0xFFFFFF,
                                     xs[1], ys[1], uv[1] & 0xFF, (uv[1] >> 8) & 0xFF, buf[kColour[v[1]]] & 0xFFFFFF,
                                     xs[2], ys[2], uv[2] & 0xFF, (uv[2] >> 8) & 0xFF, buf[kColour[v[2]]] & 0xFFFFFF,
                                     clut_x, clut_y, texpage, raw);
  });
}

// Rectangle cull: nothing when wholly outside the drawing area.
static bool rect_culled(int x, int y, int w, int h) {
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  // The area's right and bottom edges are inclusive, while x + w is one past the last column. With
  // left = 0, a 16-wide box at -16 is dropped, but at -15 it still shows one column.
  return x + w <= left || x > right || y + h <= g_gpu.draw_area_top || y > g_gpu.draw_area_bottom;
}

void gp0_exec_flat_rect() {
  const GpuCore& g = g_gpu;
  const u32 w0 = g.gp0_cmd_buf[0], w2 = g.gp0_cmd_buf[2];
  int x = vtx_x(g.gp0_cmd_buf[1]);
  const int y = vtx_y(g.gp0_cmd_buf[1]);
  // Oversized values saturate here instead of wrapping: a width of 0x400 becomes 1023 and a height
  // of 0x200 becomes 511.
  int width = (w2 & 0xFC00) ? 1023 : static_cast<int>(w2 & 0xFFFF);
  const int height = w2 > 0x1FFFFFF ? 511 : static_cast<int>(w2 >> 16);
  if (native_wide_active_now()) {
    const int disp_h = display_height_or_240();
    // A rectangle covering the whole display, such as a fade, is widened by the margin on both
    // sides. The HUD shift below is then given the widened position and width.
    if (x <= ws_disp_x() && x + width >= ws_disp_x() + ws_disp_w() && y <= 0 && y + height >= disp_h) {
      const int o = ws_nw_offset();
      x -= o;
      width += 2 * o;
    }
    x += ws_nw_hud_shift(x, width);
  }
  if (scale_mode_now() && width > 0) {
    int nw = width;
    if (ws_auto_ui_transform_rect(&x, y, &nw, height)) width = nw;
  }
  // Tested after the transform, so a width that it reduced to 0 is dropped too.
  if (width == 0 || height == 0) return;
  x += g.draw_offset_x;
  const int yy = y + g.draw_offset_y;
  if (rect_culled(x, yy, width, height)) return;
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  gr_draw_flat_rect(x, yy, width, height, color15(w0));
}

void gp0_exec_textured_rect() {
  const GpuCore& g = g_gpu;
  const u32* buf = g.gp0_cmd_buf;
  const u32 w0 = buf[0];
  int x = vtx_x(buf[1]);
  const int y = vtx_y(buf[1]);
  const int u = buf[2] & 0xFF, v = (buf[2] >> 8) & 0xFF;
  // Sizes wrap here, unlike in the flat rectangle: a width of 0x400 becomes 0 and nothing is
  // drawn.
  const int width = buf[3] & 0x3FF, height = (buf[3] >> 16) & 0x1FF;
  if (width == 0 || height == 0) return;
  int drawn_w = width;
  if (scale_mode_now()) {
    int anchor = 0;
    int nw = width;
    // The first rule that applies wins: a tagged anchor, then the automatic transform, then the
    // HUD rule based on screen position.
    if (ws_tagged_anchor(&anchor)) {
      x = scale_about(x, anchor);
      drawn_w = scale_width(width);
    } else if (ws_auto_ui_transform_rect(&x, y, &nw, height)) {
      if (nw != 0) drawn_w = nw;
    } else if (ws_hud_sprt) {
      int base = 0, vw = 0;
      if (!ws_local_viewport_layout(&base, &vw, nullptr, nullptr)) {
        base = 0;
        vw = display_width_or_320();
      }
      const int f = x - base;
      // Compares six times the rectangle's centre with the viewport to choose an anchor at its
      // left, middle or right. In a 320-wide viewport, a 16-wide sprite at f = 90 gives 588, below
      // 640, and anchors left; at f = 100 it gives 648 and anchors in the middle.
      const int a = 6 * f + 3 * width < 2 * vw ? base : (6 * f + 3 * width <= 4 * vw ? base + vw / 2 : base + vw);
      x = scale_about(x, a);
      drawn_w = scale_width(width);
    }
  }
  // Uses the size from the command, not drawn_w, and applies with or without scaling.
  if (native_wide_active_now()) x += ws_nw_hud_shift(x, width);
  x += g.draw_offset_x;
  const int yy = y + g.draw_offset_y;
  if (rect_culled(x, yy, drawn_w, height)) return;
  gr_set_color_modulation(w0 & 0xFF, (w0 >> 8) & 0xFF, (w0 >> 16) & 0xFF, (w0 >> 24) & 1);
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  u32 clut_x, clut_y;
  clut_of(buf[2], &clut_x, &clut_y);
  const int texpage = current_texpage();
  // A changed width still samples the original width in texels, stretched over the new one.
  if (drawn_w != width)
    gr_draw_textured_rect_scaled(x, yy, drawn_w, height, u, v, u + width, v + height, clut_x, clut_y, texpage);
  else
    gr_draw_textured_rect(x, yy, width, height, u, v, clut_x, clut_y, texpage);
}

// Fixed-size sprites, by size code (opcode bits 3-4) and the textured bit.
enum class SpriteCull { kNone, kPointInside, kBox };
// width_transform tells whether the transform may replace the width; its change of position
// applies either way. kPointInside tests only the corner, kBox the whole sprite, and kNone passes
// the sprite on untested.
struct SpriteRule {
  int size;
  bool width_transform;
  bool hud_shift;
  SpriteCull cull;
};
static constexpr SpriteRule kSpriteRules[3][2] = {
    // flat, textured
    {{1, false, true, SpriteCull::kPointInside}, {1, false, false, SpriteCull::kNone}},  // 68-6F
    {{8, true, true, SpriteCull::kBox}, {8, true, true, SpriteCull::kBox}},              // 70-77
    {{16, true, true, SpriteCull::kNone}, {16, true, true, SpriteCull::kBox}},           // 78-7F
};

void gp0_exec_sprite(u32 opcode) {
  const GpuCore& g = g_gpu;
  const u32* buf = g.gp0_cmd_buf;
  const u32 w0 = buf[0];
  const bool textured = opcode & 4;
  // The size code must be 1 to 3, as 0 would index before the table. Opcode 0x74 has size code 2
  // and the textured bit, so it picks the textured 8x8 rule.
  const SpriteRule& rule = kSpriteRules[((opcode >> 3) & 3) - 1][textured ? 1 : 0];
  const int size = rule.size;
  int x = vtx_x(buf[1]);
  int y = vtx_y(buf[1]);
  int width = size;
  if (scale_mode_now()) {
    const int answer = ws_sprt_fixed_transform(&x, y, size);
    // An answer of 0 keeps the normal width, a negative one drops the sprite, and a positive one
    // is the new width.
    if (rule.width_transform && answer != 0) {
      if (answer < 1) return;
      width = answer;
    }
  }
  if (rule.hud_shift && native_wide_active_now()) x += ws_nw_hud_shift(x, size);
  x += g.draw_offset_x;
  y += g.draw_offset_y;
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  if (rule.cull == SpriteCull::kPointInside &&
      (x < left || x > right || y < g.draw_area_top || y > g.draw_area_bottom))
    return;
  if (rule.cull == SpriteCull::kBox && rect_culled(x, y, width, size)) return;
  if (textured) gr_set_color_modulation(w0 & 0xFF, (w0 >> 8) & 0xFF, (w0 >> 16) & 0xFF, (w0 >> 24) & 1);
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  if (!textured) {
    gr_draw_flat_rect(x, y, width, size, color15(w0));
    return;
  }
  const int u = buf[2] & 0xFF, v = (buf[2] >> 8) & 0xFF;
  u32 clut_x, clut_y;
  clut_of(buf[2], &clut_x, &clut_y);
  // Only the width can change, so the scaled call still samples a square of size by size texels.
  if (width != size)
    gr_draw_textured_rect_scaled(x, y, width, size, u, v, u + size, v + size, clut_x, clut_y, current_texpage());
  else
    gr_draw_textured_rect(x, y, size, size, u, v, clut_x, clut_y, current_texpage());
}
