// The renderer backend table and the gr_* forwarders the GPU core draws
// through. Selecting a backend is one pointer swap at start-up.
#pragma once
#include "platform/types.h"

// Counting name as slot 0 puts wide_configure at slot 32 and wide_dump_full at slot 38. A member
// inserted higher up shifts those numbers, and with them any table that is filled by position, so
// a new slot goes at the end.
struct RendererBackend {
  const char* name;
  void (*init)(u16* vram);
  void (*set_scale)(int factor);
  int (*scale)();
  void (*set_texture_filter)(int on);
  int (*texture_filter)();
  void (*set_semi_transparency)(int enabled, int mode);
  void (*set_mask_bits)(int set, int check);
  void (*set_texture_window)(u32 value);
  void (*set_color_modulation)(int r, int g, int b, int raw);
  // The software backend reads these as 16.16 fixed-point positions (0x18000 is 1.5) and uses them
  // for its enlarged surfaces, while VRAM keeps the whole-pixel vertices. They hold for the next
  // triangle alone and are dropped once it is drawn or rejected.
  void (*set_precise_triangle)(int valid, int x0, int y0, int x1, int y1, int x2, int y2);  // optional
  // One weight per vertex, in the same order as the vertices of the triangle that follows. The
  // software backend takes them only when all three are above zero, because it divides by the
  // interpolated weight at each pixel.
  void (*set_perspective_triangle)(int valid, float q0, float q1, float q2);                // optional
  void (*fill_rect)(int x, int y, int w, int h, u16 colour);
  void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
  void (*draw_gouraud_triangle)(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2);
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                 int y2, int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage);
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                        int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2,
                                        u16 clut_x, u16 clut_y, u16 texpage, int raw);
  void (*draw_flat_rect)(int x, int y, int w, int h, u16 colour);
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage);
  void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                    u16 clut_x, u16 clut_y, u16 texpage);
  void (*draw_line)(int x0, int y0, int x1, int y1, u16 colour);
  void (*draw_shaded_line)(int x0, int y0, u16 c0, int x1, int y1, u16 c1);
  // The software backend returns the number of pixels written, w * h, or 0 when it has nothing to
  // show: an empty size, a null dst or no VRAM. pitch_bytes is the distance between rows in bytes,
  // not in pixels.
  int (*render_display)(u32* dst, int pitch_bytes, int x, int y, int w, int h);
  // With the software backend at scale s the picture is s times larger both ways, so dst needs s *
  // s times the room: 320 x 240 at scale 2 fills 640 x 480 pixels. x, y, w and h stay in native
  // pixels.
  int (*render_display_hires)(u32* dst, int pitch_bytes, int x, int y, int w, int h);
  void (*vram_write)(int x, int y, u16 value);
  u16 (*vram_read)(int x, int y);
  void (*vram_transfer_in)(int x, int y, int w, int h, const u16* src);
  void (*vram_transfer_out)(int x, int y, int w, int h, u16* dst);
  void (*set_draw_area)(int x1, int y1, int x2, int y2);
  void (*get_draw_area)(int* x1, int* y1, int* x2, int* y2);
  void (*set_draw_offset)(int x, int y);
  // Widened surfaces (optional, slots 32-38).
  void (*wide_configure)(int width, int offset);
  // Returns nothing, while the software renderer's own sw_wide_set_target returns the surface
  // pointer. The two types differ, so a table entry needs a small wrapper around it rather than
  // the function itself.
  void (*wide_set_target)(int base_x);
  void (*wide_disable_target)();
  void (*wide_clear)(int base_x, int y, int h, u16 colour);
  void (*wide_clear_margins)(int base_x, int y, int h, u16 colour, int flags);
  // Writes no pixel at or past dst + capacity_pixels (returns 0 when the
  // surface does not fit).
  int (*render_wide_display)(u32* dst, int pitch_bytes, int base_x, int first_line, int line_count,
                             int capacity_pixels);
  // Writes the surface as tightly packed rows with no pitch. The software backend refuses a
  // capacity below width * height with 0, and leaves width and height untouched in that case.
  int (*wide_dump_full)(u32* dst, int capacity_pixels, int* width, int* height, int base_x);
};

extern const RendererBackend SW_BACKEND;
// The tables are const, so changing backend moves this pointer and never edits a table. State held
// inside one backend, such as its clip rectangle or mask settings, does not travel with the
// pointer.
extern const RendererBackend* g_b;
extern int g_effective;

// 0 software, 1 opengl, 2 vulkan; unavailable ones fall back to software.
void gr_set_backend(int backend);
int gr_backend();
int gr_wide_supported();

// Provided by the OpenGL renderer; never null there.
const RendererBackend* gl_backend_get();

// The software backend keeps this pointer and draws straight into the memory, so the 1024 x 512
// words must outlive its use. It also resets the drawing state, but leaves the scale and the wide
// surfaces alone.
void gr_init(u16* vram);
void gr_set_scale(int factor);
int gr_scale();
void gr_set_texture_filter(int on);
int gr_texture_filter();
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set, int check);
void gr_set_texture_window(u32 value);
void gr_set_color_modulation(int r, int g, int b, int raw);
void gr_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2);
// Colours, CLUT positions, texture pages and VRAM values are u32 here but u16 in the table, so no
// more than the low 16 bits get through to a backend. The vertex colours of shaded textured
// triangles are the exception: they are 24-bit and stay u32 all the way.
void gr_fill_rect(int x, int y, int w, int h, u32 colour);
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u32 colour);
void gr_draw_gouraud_triangle(int x0, int y0, u32 c0, int x1, int y1, u32 c1, int x2, int y2, u32 c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                               int y2, int u2, int v2, u32 clut_x, u32 clut_y, u32 texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                      int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2,
                                      u32 clut_x, u32 clut_y, u32 texpage, int raw);
void gr_draw_flat_rect(int x, int y, int w, int h, u32 colour);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, u32 clut_x, u32 clut_y, u32 texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  u32 clut_x, u32 clut_y, u32 texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, u32 colour);
void gr_draw_shaded_line(int x0, int y0, u32 c0, int x1, int y1, u32 c1);
int gr_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h);
int gr_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h);
void gr_vram_write(int x, int y, u32 value);
u16 gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const u16* src);
void gr_vram_transfer_out(int x, int y, int w, int h, u16* dst);
void gr_set_draw_area(int x1, int y1, int x2, int y2);
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int width, int offset);
void gr_wide_set_target(int base_x);
void gr_wide_disable_target();
void gr_wide_clear(int base_x, int y, int h, u32 colour);
void gr_wide_clear_margins(int base_x, int y, int h, u32 colour, int flags);
int gr_render_wide_display(u32* dst, int pitch_bytes, int base_x, int first_line, int line_count,
                           int capacity_pixels);
int gr_wide_dump_full(u32* dst, int capacity_pixels, int* width, int* height, int base_x);
