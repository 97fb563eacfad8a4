/*
 * Forwards drawing, VRAM and display calls to the renderer in use through g_b, a pointer to a
 * table of functions. It starts at the software table, and gr_set_backend may point it at OpenGL
 * or Vulkan instead. Switching only changes the pointer and the reported number: it runs no init
 * and copies no state, so the new renderer has seen none of the setters sent to the old one.
 * Wrappers narrow most colours and texture attributes to 16 bits, and those for optional features
 * check for a null entry first.
 */
#include "gpu/gpu_render.h"

#include <cstdio>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vk_renderer.h"

// The table entry returns nothing while sw_wide_set_target returns a value, so this wrapper drops
// the result to match the pointer type.
static void sw_wide_set_target_slot(int base_x) { (void)sw_wide_set_target(base_x); }

// Filled by position, so the order must match the fields of RendererBackend. Swapping two entries
// with the same signature would still compile and quietly send calls to the wrong function.
const RendererBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target_slot,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};

// Starts at the software table, so wrappers can be called before a backend is chosen and need no
// null check on g_b itself.
const RendererBackend* g_b = &SW_BACKEND;
// The backend actually running, not the one asked for: 0 software, 1 OpenGL, 2 Vulkan.
int g_effective = 0;

// Tries one optional backend; false means "fall back to software".
static bool select_optional(const RendererBackend* table, int number, const char* label) {
  // A null table means the backend isn't available. Both globals are then left alone and the
  // caller puts the software table in place.
  if (table) {
    g_b = table;
    g_effective = number;
    std::printf("korvalith: renderer = %s (%s)\n", label, table->name);
    // Flushed so the message appears at once even when stdout is buffered, as with a pipe.
    std::fflush(stdout);
    return true;
  }
  std::printf("korvalith: renderer = %s requested but unavailable \u2014 falling back to software\n", label);
  std::fflush(stdout);
  return false;
}

// Only the requested backend's getter is called. If 2 is asked for and vk_backend_get() returns
// null, the code falls through to software and gr_backend() reports 0. Unknown numbers end there
// too, without a message.
void gr_set_backend(int backend) {
  if (backend == 1 && select_optional(gl_backend_get(), 1, "opengl")) return;
  if (backend == 2 && select_optional(vk_backend_get(), 2, "vulkan")) return;
  g_b = &SW_BACKEND;
  g_effective = 0;
}

int gr_backend() { return g_effective; }
// Wide output counts as supported when the backend can render it; the other wide entries are
// checked separately in their own wrappers.
int gr_wide_supported() { return g_b->render_wide_display ? 1 : 0; }

void gr_init(u16* vram) { g_b->init(vram); }
void gr_set_scale(int factor) { g_b->set_scale(factor); }
int gr_scale() { return g_b->scale(); }
void gr_set_texture_filter(int on) { g_b->set_texture_filter(on); }
int gr_texture_filter() { return g_b->texture_filter(); }
// This and the setters below send state ahead of the draw, so callers in the GP0 code set it
// before each primitive that depends on it.
void gr_set_semi_transparency(int enabled, int mode) { g_b->set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int set, int check) { g_b->set_mask_bits(set, check); }
void gr_set_texture_window(u32 value) { g_b->set_texture_window(value); }
void gr_set_color_modulation(int r, int g, int b, int raw) { g_b->set_color_modulation(r, g, b, raw); }
void gr_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  // Optional: a backend without this entry simply doesn't get the precise coordinates, and the
  // draw call that follows is still made.
  if (g_b->set_precise_triangle) g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  if (g_b->set_perspective_triangle) g_b->set_perspective_triangle(valid, q0, q1, q2);
}
// The cast keeps the low 16 bits, so callers must pass a colour already in 15-bit form, as color15
// produces, not a 24-bit one.
void gr_fill_rect(int x, int y, int w, int h, u32 colour) { g_b->fill_rect(x, y, w, h, static_cast<u16>(colour)); }
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
  g_b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
}
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u32 colour) {
  g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, static_cast<u16>(colour));
}
void gr_draw_gouraud_triangle(int x0, int y0, u32 c0, int x1, int y1, u32 c1, int x2, int y2, u32 c2) {
  g_b->draw_gouraud_triangle(x0, y0, static_cast<u16>(c0), x1, y1, static_cast<u16>(c1), x2, y2,
                             static_cast<u16>(c2));
}
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                               int y2, int u2, int v2, u32 clut_x, u32 clut_y, u32 texpage) {
  g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, static_cast<u16>(clut_x),
                              static_cast<u16>(clut_y), static_cast<u16>(texpage));
}
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                      int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2,
                                      u32 clut_x, u32 clut_y, u32 texpage, int raw) {
  // Unlike in the Gouraud call, vertex colours stay 32 bits wide here: the GP0 code passes 24-bit
  // values that a 16-bit cast would cut. Only the palette position and texture page are narrowed.
  g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     static_cast<u16>(clut_x), static_cast<u16>(clut_y),
                                     static_cast<u16>(texpage), raw);
}
void gr_draw_flat_rect(int x, int y, int w, int h, u32 colour) {
  g_b->draw_flat_rect(x, y, w, h, static_cast<u16>(colour));
}
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, u32 clut_x, u32 clut_y, u32 texpage) {
  g_b->draw_textured_rect(x, y, w, h, u, v, static_cast<u16>(clut_x), static_cast<u16>(clut_y),
                          static_cast<u16>(texpage));
}
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  u32 clut_x, u32 clut_y, u32 texpage) {
  // Both texture corners are passed on as given. u1 may be smaller than u0, which is how a
  // mirrored quad arrives, so they must not be sorted here.
  g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, static_cast<u16>(clut_x),
                                 static_cast<u16>(clut_y), static_cast<u16>(texpage));
}
void gr_draw_line(int x0, int y0, int x1, int y1, u32 colour) {
  g_b->draw_line(x0, y0, x1, y1, static_cast<u16>(colour));
}
void gr_draw_shaded_line(int x0, int y0, u32 c0, int x1, int y1, u32 c1) {
  g_b->draw_shaded_line(x0, y0, static_cast<u16>(c0), x1, y1, static_cast<u16>(c1));
}
int gr_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  // The row pitch is in bytes although dst points to 32-bit pixels, so a tightly packed 320-pixel
  // row has a pitch of 1280.
  return g_b->render_display(dst, pitch_bytes, x, y, w, h);
}
int gr_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  return g_b->render_display_hires(dst, pitch_bytes, x, y, w, h);
}
void gr_vram_write(int x, int y, u32 value) { g_b->vram_write(x, y, static_cast<u16>(value)); }
u16 gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }
void gr_vram_transfer_in(int x, int y, int w, int h, const u16* src) { g_b->vram_transfer_in(x, y, w, h, src); }
void gr_vram_transfer_out(int x, int y, int w, int h, u16* dst) { g_b->vram_transfer_out(x, y, w, h, dst); }
void gr_set_draw_area(int x1, int y1, int x2, int y2) { g_b->set_draw_area(x1, y1, x2, y2); }
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2) { g_b->get_draw_area(x1, y1, x2, y2); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }
void gr_wide_configure(int width, int offset) {
  // The wide calls do nothing on a backend that lacks the entry, so callers needn't ask
  // gr_wide_supported first.
  if (g_b->wide_configure) g_b->wide_configure(width, offset);
}
void gr_wide_set_target(int base_x) {
  if (g_b->wide_set_target) g_b->wide_set_target(base_x);
}
void gr_wide_disable_target() {
  if (g_b->wide_disable_target) g_b->wide_disable_target();
}
void gr_wide_clear(int base_x, int y, int h, u32 colour) {
  if (g_b->wide_clear) g_b->wide_clear(base_x, y, h, static_cast<u16>(colour));
}
void gr_wide_clear_margins(int base_x, int y, int h, u32 colour, int flags) {
  if (g_b->wide_clear_margins) g_b->wide_clear_margins(base_x, y, h, static_cast<u16>(colour), flags);
}
int gr_render_wide_display(u32* dst, int pitch_bytes, int base_x, int first_line, int line_count,
                           int capacity_pixels) {
  // Returns 0 without touching dst when the backend has no wide output, the same entry
  // gr_wide_supported looks at.
  return g_b->render_wide_display
             ? g_b->render_wide_display(dst, pitch_bytes, base_x, first_line, line_count, capacity_pixels)
             : 0;
}
int gr_wide_dump_full(u32* dst, int capacity_pixels, int* width, int* height, int base_x) {
  // Without the entry the result is 0 and width and height are not written, so callers must check
  // the result before reading them.
  return g_b->wide_dump_full ? g_b->wide_dump_full(dst, capacity_pixels, width, height, base_x) : 0;
}
