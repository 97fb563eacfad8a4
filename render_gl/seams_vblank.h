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
