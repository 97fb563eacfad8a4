// The software renderer: draws into the console's 16-bit VRAM (always the
// authoritative picture), and repeats every primitive into the scaled
// shadow and the current wide surface when those exist. The OpenGL
// renderer calls these operations directly, so their signatures are a
// contract.
#pragma once
#include "platform/types.h"

// A surface a rasteriser writes into; clip is inclusive, in its own pixels.
struct RasterTarget {
  u16* pixels;
  int width;   // pixels per row, also the stride
  int height;
  int scale;   // internal resolution factor of this surface (1 for VRAM)
  int clip_x1, clip_y1, clip_x2, clip_y2;
};

// Drawing state (read by tests and the OpenGL renderer's dual-raster mode).
extern u16* g_vram;
extern int g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2;
extern int g_semi_trans_enabled, g_semi_trans_mode;
extern int g_mask_set_bit, g_mask_check_bit;
extern u8 g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;
extern u8 g_mod_r, g_mod_g, g_mod_b;
extern int g_raw_texture, g_texture_filter;
extern int g_precise_valid, g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;
extern float g_perspective_q[3];
extern int g_perspective_triangles;
extern int g_uv_lim[4];
// Internal resolution.
extern int g_scale;
extern u16* g_hr;
extern int g_hr_w, g_hr_h;
// Wide surfaces.
extern int g_wide_w, g_wide_off;
extern u16* g_wide_surf[4];
extern int g_wide_base[4];
extern u16* g_wide_cur;
extern int g_wide_cur_base;

// State setters.
void sw_renderer_init(u16* vram);
void sw_set_draw_area(int x1, int y1, int x2, int y2);
void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void sw_set_draw_offset(int x, int y);
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set, int check);
void sw_set_texture_window(u32 value);
void sw_set_color_modulation(int r, int g, int b, int raw);
void sw_set_texture_filter(int on);
int sw_texture_filter();
void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2);
int sw_perspective_triangle_count();
// Tests: draw with the SSE2 span loops (0), the host's widest (1, the
// default) or back to the default (-1).
void sw_renderer_force_simd_for_tests(int level);

// Triangles.
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
void sw_draw_gouraud_triangle(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                               int y2, int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                      int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2, u16 clut_x,
                                      u16 clut_y, u16 texpage, int raw);

// Shared pixel routines.
u16 texel_fetch(int u, int v, int texpage, int clut_x, int clut_y);
u16 texel_fetch_bilinear(float u, float v, int texpage, int clut_x, int clut_y);
void raster_flat_triangle(const RasterTarget* t, int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
void raster_gouraud_triangle(const RasterTarget* t, int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2,
                             int y2, u16 c2);
void raster_textured_triangle(const RasterTarget* t, int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                              int v1, int x2, int y2, int u2, int v2, int clut_x, int clut_y, int texpage);
void raster_shaded_textured_triangle(const RasterTarget* t, int x0, int y0, int u0, int v0, u32 c0, int x1,
                                     int y1, int u1, int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2,
                                     int clut_x, int clut_y, int texpage, int raw);

// Rectangles, lines, fills and copies.
void raster_flat_rect(const RasterTarget* t, int x, int y, int w, int h, u16 colour);
void raster_textured_rect(const RasterTarget* t, int x, int y, int w, int h, int u, int v, int clut_x,
                          int clut_y, int texpage);
void raster_textured_rect_scaled(const RasterTarget* t, int x, int y, int w, int h, int u0, int v0, int u1,
                                 int v1, int clut_x, int clut_y, int texpage);
void sw_fill_rect(int x, int y, int w, int h, u16 colour);
void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void sw_draw_flat_rect(int x, int y, int w, int h, u16 colour);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x,
                                  u16 clut_y, u16 texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, u16 colour);
void sw_draw_shaded_line(int x0, int y0, u16 c0, int x1, int y1, u16 c1);

// VRAM access, transfers and scan-out.
void sw_vram_write(int x, int y, u16 value);
u16 sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const u16* src);
void sw_vram_transfer_out(int x, int y, int w, int h, u16* dst);
int sw_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h);

// Internal resolution 1x-4x; a failed shadow allocation falls back to 1x.
void sw_renderer_set_scale(int factor);
int sw_renderer_scale();
int sw_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h);

// Wide surfaces for native widescreen.
void sw_wide_configure(int width, int offset);
u16* sw_wide_set_target(int base_x);
void sw_wide_disable_target();
void sw_wide_clear(int base_x, int y, int h, u16 colour);
void sw_wide_clear_margins(int base_x, int y, int h, u16 colour, int flags);
int sw_render_wide_display(u32* dst, int pitch_bytes, int base_x, int first_line, int line_count,
                           int capacity_pixels);
int sw_wide_dump_full(u32* dst, int capacity_pixels, int* width, int* height, int base_x);
int sw_wide_width();
void sw_wide_emit_tile(int clip_top, int x, int y, int u, int v, int clut_x, int clut_y, int texpage,
                       u32 colour, int semi, int mode, int raw);
