// Services of modules nobody has built yet that the vblank step and the
// presenters call. seams_vblank.cpp holds weak placeholders that answer
// "nothing there"; each module's issue deletes its lines here when it lands.
#pragma once
#include "platform/types.h"

struct SDL_Renderer;

// Diagnostics: latency ring and starvation watchdog.
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "gpu/gpu_ws.h"

// Overlay pipeline: autocapture tick and the code provider.
struct CodeProvider {
  const char* name;
  int (*configured)();
  int (*request)();
  int (*busy)();
  void (*poll)();
};
void overlay_autocapture_tick();
const CodeProvider* code_provider_active();

// Widescreen machinery.
struct GpuWsDebug {
  u64 frame_count;
  s32 nw_extra;
  u8 gameplay_gate;
  u8 native_43;
  u64 last_tagged_ui_stamp;
  u32 prev_gte_vertices;
  u32 prev_overhead;
};
void gpu_ws_get_debug(GpuWsDebug* out);
// (gpu_ws_configure, ws_native_wide_active, ws_nw_extra: gpu/gpu_ws.h)

// OpenGL presenter (wired by the OpenGL issues).
void gl_renderer_set_scanlines(int on, float strength);
void gl_renderer_set_display_aspect(int num, int den);
int gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_interpolation_suspended(int on);
int gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3);
int gl_renderer_present_wide_fbo(int x, int y, int h, int linear);
void gl_renderer_present(const u32* pixels, int w, int h, int linear, int pillarbox, int flags);
void gl_renderer_present_blank();
void gl_renderer_present_hold_last();
void gl_renderer_set_fmv_filter(int filter);

