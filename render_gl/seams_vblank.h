// Services of modules nobody has built yet that the vblank step and the
// presenters call. seams_vblank.cpp holds weak placeholders that answer
// "nothing there"; each module's issue deletes its lines here when it lands.
#pragma once
#include <vector>

#include "platform/types.h"

struct SDL_Renderer;

// Diagnostics: latency ring and starvation watchdog.
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"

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

// Frontend service interface and runtime diagnostics.
struct RuntimePerfSnapshot {
  u64 time, frame;
  u64 guest_work_ticks, pacer_ticks, autocapture_ticks, provider_poll_ticks;
  u64 dirty_insns, dirty_dispatches, overlay_native, overlay_interp;
  u32 overlay_loads, overlay_invalidations, overlay_unregistered;
  u64 overlay_stale;
  u32 overlay_revalidations, capture_triggers;
  s32 capture_overlays;
  u64 capture_last_dispatch_delta;
};
void runtime_perf_diag_tick();
RuntimePerfSnapshot runtime_perf_snapshot(u64 now);
void post_load_probe_on_vblank(int turbo, int presented);
int present_shot_take(char* path, int capacity);
void present_shot_done(int ok);
std::vector<void (*)()>& mod_frame_hooks();
extern bool g_ws_adaptive_view;
extern int g_ws_adaptive_max_num, g_ws_adaptive_max_den;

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
void gpu_ws_configure(int num, int den, u32 anchor, int hud, int mode);
int ws_native_wide_active();
int ws_nw_extra();
