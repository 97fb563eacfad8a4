// State and helpers shared by the OpenGL renderer's files (context, drawing,
// VRAM coherence). Nothing outside render_gl/gpu_gl_* includes this.
#pragma once
#include <epoxy/gl.h>

#include "platform/types.h"

struct SDL_Window;

namespace glr {

constexpr int kVramW = 1024, kVramH = 512;
constexpr int kBatchVerts = 8190;
constexpr int kUpMax = 16;

// Coherence event kinds.
enum CohKind : int {
  kCohUpload = 1,
  kCohFill = 2,
  kCohCopySrc = 3,
  kCohCopyDst = 4,
  kCohPrim = 5,
  kCohPack = 6,
  kCohReadBack = 7,
  kCohPresent = 8,
  kCohTransfer = 9,
  kCohPeek = 10,
  kCohDiff = 11,
};

// Present paths (last path, present ring).
enum PresentPath : int {
  kPathNone = -1,
  kPathVram = 0,
  kPathWide = 1,
  kPathCpu = 2,
  kPathBlank = 3,
  kPathBlend = 4,
};

// Module state.
inline SDL_Window* s_win = nullptr;
inline void* s_ctx = nullptr;  // SDL_GLContext
inline int s_raster_ok = 0;
inline int s_cpu_auth_dual = 0;
inline int s_req_scale = 1;
inline int s_scale = 1;
inline int s_swap_interval = 1;
inline u16* s_vram = nullptr;
inline u8* s_conv = nullptr;
inline int s_tex_filter = 0;
inline int s_semi_en = 0, s_semi_mode = 0;
inline int s_mask_set = 0, s_mask_check = 0;
inline int s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
inline int s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
inline int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = 1023, s_area_y2 = 511;
inline int s_pc_valid = 0;
inline float s_pc_x[3] = {}, s_pc_y[3] = {};
inline int s_pq_valid = 0;
inline float s_pq[3] = {};
inline int s_stencil_valid = 1;
inline int s_gpu_dirty = 0;
inline int s_present_w = 0, s_present_h = 0;
inline int s_force_present_remaining = 0;
inline int s_last_present_path = -1;  // none

// Pack-dirty box and present-dirty tiles.
inline int s_pack_x1 = 0, s_pack_y1 = 0, s_pack_x2 = 0, s_pack_y2 = 0, s_pack_valid = 0;
inline u64 s_present_dirty[32] = {};
inline u64 s_scene_prims = 0, s_scene_prims_tex = 0, s_probe_dirty_marks = 0;
inline u64 s_batch_reason[7] = {};
inline u64 s_batch_total = 0;

// GL objects.
struct Programs {
  GLuint present, interp, geo, tex, blit, pack, stencil;
};
inline Programs s_prog{};
inline GLuint s_hr_tex = 0, s_hr_rb = 0, s_hr_fbo = 0;
inline GLuint s_scratch_tex = 0, s_scratch_fbo = 0;
inline GLuint s_up_tex = 0, s_raw_tex = 0, s_raw_fbo = 0;
inline GLuint s_present_tex = 0;
inline GLuint s_interp_tex[3] = {};
inline GLuint s_empty_vao = 0;
inline GLuint s_flat_vao = 0, s_flat_vbo = 0;
inline GLuint s_tex_vao = 0, s_tex_vbo = 0;
inline GLuint s_blit_vao = 0, s_blit_vbo = 0;

// Uniform locations that drawing sets per batch.
struct TexUniforms {
  GLint vram, twin, maskset, filter, semipass, semimode;
};
struct BlitUniforms {
  GLint src, maskset, src_div, src_off, stp_pass;
};
inline TexUniforms s_tex_u{};
inline BlitUniforms s_blit_u{};
inline GLint s_pack_u_hr = -1, s_pack_u_scale = -1, s_stencil_u_src = -1, s_stencil_u_src_x = -1;

// A 5-bit VRAM channel as a target colour: the console's 5-to-8-bit step
// (v << 3), used by every fill, clear and flat colour so that they match.
inline float vram_channel(int v) { return static_cast<float>((v & 31) << 3) / 255.0f; }

// Objects (gpu_gl_renderer.cpp): a nearest, clamped texture; a framebuffer
// on it (with a depth-stencil renderbuffer when given); colour and stencil
// of a framebuffer cleared to 0.
GLuint make_texture(GLint internal, int w, int h, GLenum format, GLenum type);
GLuint make_fbo(GLuint tex, GLuint depth_stencil_rb);
void clear_colour_stencil(GLuint fbo);

// Drawing (gpu_gl_draw.cpp).
void hr_begin(int clip);
void hr_end();
// Binds six blit vertices covering a native VRAM rectangle.
void blit_quad(int x, int y, int w, int h);
void apply_psx_blend(int mode);
void stencil_first_pass(int set_bit);
void stencil_stp_pass();
void pack_dirty_union(int x1, int y1, int x2, int y2);
void mark_prim_dirty(const int xs[3], const int ys[3], int precise);
void coh_record(int kind, int x1, int y1, int x2, int y2);
void flush_flat_batch();
void flush_tex_batch();
void flush_batches();
void reset_batches();
// Makes stencil bit 0 equal the alpha mask bit of a target's colour.
void rebuild_target_stencil(GLuint fbo, int width, int height);

// Coherence (gpu_gl_vram.cpp).
void up_reset();
void up_add(int x1, int y1, int x2, int y2);
int up_pending();
// Copies the queued records (x1, y1, x2, y2) for inspection; returns the count.
int up_records(int (*out)[4], int max);
void flush_cpu_upload();
void flush_pending_uploads();  // flush_cpu_upload when records are queued
void pack_flush();
void ensure_cpu();
void read_rule();
void coherence_reset_at_creation();
void coherence_shutdown();

// Presentation (gpu_gl_present.cpp, gpu_gl_interp.cpp).
void present_objects_init();  // after the programs link
void present_objects_drop();  // the context and its objects are gone
void interp_drop();           // blending source dropped, schedule reset
struct Viewport {
  int x, y, w, h;  // y counted from the bottom
};
// Letterbox of the display aspect (4:3 when forced) into the drawable.
Viewport present_letterbox(int W, int H, int force_4_3);
int drawable_size(int* W, int* H);
// Opaque black over the whole drawable.
void present_clear_black(int W, int H);
void present_draw_bezel(int W, int H);
// Sets the scanline uniforms of a present or blend program.
void present_set_scanline(GLuint prog, int lines, int src_rows, int out_rows);
// Binds the display colour model for a program's draw (raw colours when off
// or when the model is raw).
void present_set_lut(GLuint prog, bool on);
// Default framebuffer, viewport, texture on unit 0, uv rectangle from
// (u0, v_top) to (u1, v_bottom).
void present_draw_tex(GLuint tex, int linear, const Viewport& vp, float u0, float v_top, float u1, float v_bottom);
void hold_drawable();
// Copies rows y..y+h-1 and columns x..x+w-1 (texels) of a framebuffer as
// the held frame.
void hold_target_region(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3);
void gl_swap_with_osd();
inline u64 s_probe_skip = 0, s_probe_swap = 0;
inline int s_aspect_num = 4, s_aspect_den = 3;

// Temporal blending (gpu_gl_interp.cpp).
int interp_active();
// Captures texel rectangle (x, y, w, h) of a framebuffer as the newest source.
void interp_capture(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path);
void interp_present_source_interval();
void interp_objects_drop();
// One blended picture of the two captures into the back buffer.
void interp_draw_blend(float alpha);

// Widened targets (gpu_gl_wide.cpp).
inline int g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
inline GLuint g_wide_cur = 0;
struct WideSlot {
  GLuint fbo, tex, rb;
  int base;
};
inline WideSlot s_wide[4] = {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}};
inline int s_wide_fast = 1;
inline int s_ws_ablate = 0;
inline int s_wide_suppress = 0;
inline int s_bd_gate = 0;
// Counts since the last backdrop snapshot.
inline int s_bdg_applied = 0, s_bdg_prims = 0, s_bdg_clearx = -999999;
// The existing target of a display base, or null.
const WideSlot* wide_find(int base);
// A widened target is current and widened drawing is not ablated.
bool wide_redraw_wanted();
// In fast mode, x range [min_x, max_x] inside the 4:3 part needs no redraw.
bool wide_inside_43(float min_x, float max_x);
// Backdrop gate of a primitive with these x positions.
int wide_prim_gate(const int* xs, int n);
// Widened pass of a vertex program: target, viewport, scissor, offsets and
// backdrop scale for the gate; end restores the identity transform.
void wide_target_begin(GLuint prog, int gate);
void wide_target_end(GLuint prog);
// Whole-width rectangle at once into the current target (x from 0 to the
// widened width).
void wide_full_rect(int y, int h, const float colour[4], int semi, int set_bit);
void wide_blit_center(const WideSlot& t);
void wide_free_all();

// Diagnostics (gpu_gl_diag.cpp).
void pres_record(int path, int sx, int sy, int sw, int sh, const Viewport& vp);
void gl_perf_present_enter();

}  // namespace glr

// The widescreen machinery: its gate snapshot is taken with the renderer's.
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_diag.h"

namespace glr {

}  // namespace glr
