/*
 * Runs the GPU core against a table copied from the software backend, with its drawing entries
 * replaced by functions that append an operation name and integer arguments to one shared list.
 * Those entries draw nothing; uploads to VRAM and the semi-transparency setter are recorded and
 * also forwarded to the software renderer. use_recording_backend comes first, since it installs
 * the table and empties the list, and the tests then read the list whole or without its state
 * setters. Going back to the software table leaves the list as it is.
 */
#include "recording_backend.h"

namespace {

RendererBackend g_rec;

void rec(const char* op, std::initializer_list<int> args) { recorded_calls().push_back({op, args}); }

void r_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, u16 c) {
  rec("flat_triangle", {x0, y0, x1, y1, x2, y2, c});
}
void r_gouraud_tri(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2) {
  rec("gouraud_triangle", {x0, y0, c0, x1, y1, c1, x2, y2, c2});
}
void r_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2,
               u16 cx, u16 cy, u16 tp) {
  rec("textured_triangle", {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp});
}
void r_shaded_tex_tri(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1, int v1, u32 c1, int x2,
                      int y2, int u2, int v2, u32 c2, u16 cx, u16 cy, u16 tp, int raw) {
  // The colours are u32, and braces do not allow a narrowing conversion to int, hence the casts. A
  // colour with its top bit set is recorded as a negative number.
  rec("shaded_textured_triangle", {x0, y0, u0, v0, static_cast<int>(c0), x1, y1, u1, v1, static_cast<int>(c1), x2,
                                   y2, u2, v2, static_cast<int>(c2), cx, cy, tp, raw});
}
void r_flat_rect(int x, int y, int w, int h, u16 c) { rec("flat_rect", {x, y, w, h, c}); }
void r_tex_rect(int x, int y, int w, int h, int u, int v, u16 cx, u16 cy, u16 tp) {
  rec("textured_rect", {x, y, w, h, u, v, cx, cy, tp});
}
void r_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 cx, u16 cy, u16 tp) {
  rec("textured_rect_scaled", {x, y, w, h, u0, v0, u1, v1, cx, cy, tp});
}
void r_line(int x0, int y0, int x1, int y1, u16 c) { rec("line", {x0, y0, x1, y1, c}); }
void r_shaded_line(int x0, int y0, u16 c0, int x1, int y1, u16 c1) { rec("shaded_line", {x0, y0, c0, x1, y1, c1}); }
void r_fill(int x, int y, int w, int h, u16 c) { rec("fill", {x, y, w, h, c}); }
void r_copy(int sx, int sy, int dx, int dy, int w, int h) { rec("copy", {sx, sy, dx, dy, w, h}); }
// The record holds the rectangle but not the pixels, so a test that cares about the data has to
// look in VRAM.
void r_transfer_in(int x, int y, int w, int h, const u16* src) {
  rec("transfer_in", {x, y, w, h});
  SW_BACKEND.vram_transfer_in(x, y, w, h, src);
}
void r_semi(int e, int m) {
  rec("semi", {e, m});
  SW_BACKEND.set_semi_transparency(e, m);
}
void r_mod(int r, int g, int b, int raw) { rec("modulation", {r, g, b, raw}); }

}  // namespace

std::vector<RecordedCall>& recorded_calls() {
  static std::vector<RecordedCall> calls;
  return calls;
}

void use_recording_backend() {
  // The whole table is copied first, so an entry not replaced below still calls the software
  // renderer.
  g_rec = SW_BACKEND;
  g_rec.name = "recording";
  g_rec.draw_flat_triangle = r_flat_tri;
  g_rec.draw_gouraud_triangle = r_gouraud_tri;
  g_rec.draw_textured_triangle = r_tex_tri;
  g_rec.draw_shaded_textured_triangle = r_shaded_tex_tri;
  g_rec.draw_flat_rect = r_flat_rect;
  g_rec.draw_textured_rect = r_tex_rect;
  g_rec.draw_textured_rect_scaled = r_tex_rect_scaled;
  g_rec.draw_line = r_line;
  g_rec.draw_shaded_line = r_shaded_line;
  g_rec.fill_rect = r_fill;
  g_rec.copy_rect = r_copy;
  g_rec.vram_transfer_in = r_transfer_in;
  g_rec.set_semi_transparency = r_semi;
  g_rec.set_color_modulation = r_mod;
  g_b = &g_rec;
  // The table is already in place here, so whatever gpu_init calls through it is recorded too.
  // Clearing must come last for a test to start with an empty list.
  gpu_init();
  recorded_calls().clear();
}

void use_software_backend() { gr_set_backend(0); }

std::vector<RecordedCall> recorded_draws() {
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : recorded_calls())
    if (c.op != "semi" && c.op != "modulation") out.push_back(c);
  return out;
}
