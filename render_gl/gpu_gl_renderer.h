// The OpenGL renderer: GL_BACKEND (the second filling of RendererBackend)
// drawing into an upscaled copy of VRAM, and the operations the frontend and
// diagnostics call around it. Everything runs on the main thread, which owns
// the context.
#pragma once
#include "gpu/gpu_render.h"
#include "platform/types.h"

struct SDL_Window;

// Creates the context and every GL object on the window; nonzero on
// success. On 0 the caller selects the software backend.
int gl_renderer_init_context(SDL_Window* window);
// 1 vsync, 0 immediate, negative adaptive (1 when the driver refuses it).
void gl_renderer_set_swap_interval(int interval);
// Makes CPU VRAM current, then drops the context with everything in it.
void gl_renderer_shutdown();
// 1 while the GL pipeline is complete and drawing.
int gl_renderer_pipeline_ready();

// VRAM coherence.
void gl_renderer_sync_cpu();            // bring CPU VRAM up to date before reading it
void gl_renderer_flush_cpu_uploads();   // draw pending batches and CPU uploads now
void gl_renderer_restage_vram_after_savestate();
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
// Forces the next 8 presentations, drops the held frame and the blending
// source, and marks every tile changed.
void gl_renderer_invalidate_present();
// 1 when any 16 x 16 tile of the rectangle changed since it was presented.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h);

// Diagnostics the runtime performance line and the post-load probe read.
struct GlRuntimeDiag {
  u64 calls, rects, pixels;               // upload flushes, rectangles, pixels
  u64 cpu_ticks, tex_ticks, draw_ticks;  // conversion, texture upload, target draw
};
void gl_renderer_runtime_diag(GlRuntimeDiag* out);
void gl_renderer_present_probe_reset();
// Skipped presents, swaps and dirty marks since the last take (then zeroed);
// force: presents still forced. Null outputs are skipped.
void gl_renderer_present_probe_take(u64* skip, u64* swap, u64* dirty_marks, int* force);

// Coherence events (kinds as in gpu_gl_internal.h).
struct GlCohRecord {
  u32 frame;
  u8 kind;
  s16 x1, y1, x2, y2;
};
u64 gl_renderer_coh_total();
int gl_renderer_coh_get(u64 index, GlCohRecord* out);

// Presentation. Every call returns at once without a context (the
// frontend then presents through its software road).
// VRAM rectangle of the hi-res target, letterboxed to the display aspect
// (4:3 when forced); an unchanged rectangle is skipped.
int gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3);
// Lines y..y+h-1 of the widened target of a display base; 0 when there is
// no such target (the caller presents the 4:3 picture).
int gl_renderer_present_wide_fbo(int base, int y, int h, int linear);
// A CPU frame of w x h ARGB8888 pixels, top row first; visible_w in 1..w-1
// shows only the left columns.
void gl_renderer_present(const u32* pixels, int w, int h, int filtered, int force_4_3, int visible_w);
void gl_renderer_present_blank();
// Repeats the held frame; 0 when there is none.
int gl_renderer_present_hold_last();
// Non-positive values give 4:3.
void gl_renderer_set_display_aspect(int num, int den);
void gl_renderer_get_display_aspect(int* num, int* den);
// Strength is clamped to 0..1; returns the on flag.
int gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
// RGBA8 artwork drawn in the letterbox bars; null or an empty size removes it.
int gl_renderer_set_bezel(const u8* rgba, int w, int h);
int gl_renderer_has_bezel();
// Filter of filtered CPU frames: 0 nearest, 1 bilinear, 2 sharp-bilinear,
// 3 bicubic; other values are ignored.
void gl_renderer_set_fmv_filter(int n);
// Letterbox of a num:den picture in a W x H drawable (x, y from the top-left).
void gl_renderer_letterbox(int W, int H, int num, int den, int* x, int* y, int* w, int* h);
// On-screen image scale and margin for a drawable height.
void gl_renderer_osd_scale(int drawable_h, int* k, int* m);
// The back buffer as a PNG (test and tool use; the swap writes requested ones).
int gl_renderer_write_screenshot(const char* path);

// Temporal blending: presents cross-fades of consecutive guest frames at
// the target rate, owning the present cadence while on.
void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double guest_hz, int blend);
void gl_renderer_set_interpolation_suspended(int on);
int gl_renderer_interpolation_owns_cadence();
void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    u64* swaps);
// Captures valid (0..2), with the current and previous texture and size.
int gl_renderer_interpolation_capture_state(int* cur, int* prev, int* w, int* h);

// Widened targets.
void gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast();
void gl_renderer_set_ws_ablate(int n);
int gl_renderer_get_ws_ablate();
// Backdrop stretching, shared with the widescreen machinery.
extern int g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_mode, g_ws_bd_phase_thresh;

// Diagnostics.
struct GlPresRecord {
  u32 frame;
  u32 ms;
  u8 path;  // 0 hi-res, 1 widened, 2 CPU frame, 3 blank, 4 blended
  u8 back[3];
  u16 gl_error;
  s16 sx, sy, sw, sh, vx, vy, vw, vh;
  u8 src[3];
  u8 src_valid;
};
u64 gl_renderer_pres_total();
int gl_renderer_pres_get(u64 index, GlPresRecord* out);
// Total textured-batch flushes, then the seven reason counters.
void gl_renderer_batch_diag(u64 out[8]);
u64 gl_renderer_perf_prim_split(double* tex_share);
struct GlPerfAggregate {
  u64 frames;
  double gpu_ms_total, gpu_ms_max;
};
// The renderer keeps no GPU timing: zeros and 0.
int gl_renderer_perf_aggregate(int ignored, GlPerfAggregate* out);
// upload = count, x1, y1, x2, y2 of the queued records; pack = valid, x1, y1, x2, y2.
void gl_renderer_diag(int* gpu_dirty, int upload[5], int pack[5]);
// Reads a VRAM rectangle of the GL copy as 16-bit words; 1 on success.
int gl_renderer_fbo_peek(int x, int y, int w, int h, u16* out);
// Compares all of the GL copy with CPU VRAM: 1 + the number of samples.
int gl_renderer_vram_diff(int* count, int box[4], int positions[16], u32 values[8]);
extern int g_bdg_applied, g_bdg_prims, g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;

// Test tooling: every swap also writes what it shows to path (null: off).
void gl_renderer_test_shot_every_swap(const char* path);
// Test tooling: the named entry point counts as missing at the next context
// creation (nullptr: none).
void gl_renderer_test_hide_entry_point(const char* name);

// The state slots of GL_BACKEND that other modules call by name.
void glb_init(u16* vram);
void glb_set_scale(int factor);
int glb_scale();
u16 glb_vram_read(int x, int y);
void glb_vram_transfer_out(int x, int y, int w, int h, u16* dst);
void glb_vram_transfer_in(int x, int y, int w, int h, const u16* src);
void glb_wide_configure(int width, int offset);
void glb_wide_set_target(int base);
void glb_wide_disable_target();
void glb_wide_clear(int base, int y, int h, u16 colour);
void glb_wide_clear_margins(int base, int y, int h, u16 colour, int flags);
int glb_render_wide_display(u32* dst, int pitch_bytes, int base, int first, int lines, int capacity_pixels);
int glb_wide_dump_full(u32* dst, int capacity, int* out_w, int* out_h, int base);
