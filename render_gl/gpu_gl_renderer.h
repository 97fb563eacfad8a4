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
// Forces the next 8 presentations and marks every tile changed.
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
