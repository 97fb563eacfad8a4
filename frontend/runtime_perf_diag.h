// Runtime performance diagnostics, opt-in from the environment, all on the
// main thread and driven by the vblank step: the cadence line
// (PSX_RUNTIME_PERF_DIAG, every PSX_RUNTIME_PERF_DIAG_MS), the bench window
// (PSX_BENCH_WINDOW, render_gl/vblank_diag) and the post-load probe
// (PSX_POST_LOAD_PROBE, 300 vblanks after each save-state load).
#pragma once
#include "platform/types.h"

// What the cadence line and the bench window difference.
struct RuntimePerfSnapshot {
  u64 time;   // performance-counter ticks
  u64 frame;  // s_frame_count
  u64 guest_work_ticks, pacer_ticks, autocapture_ticks, provider_poll_ticks;
  u64 dirty_insns, dirty_dispatches;
  u32 overlay_loads, overlay_invalidations, overlay_unregistered;
  u64 overlay_native, overlay_interp, overlay_stale;
  u32 overlay_revalidations;
  u32 hot_native_pc;  // taking it clears the overlay loader's hot table
  u64 hot_native_count;
  u64 shadow_calls, shadow_divergences;
  u32 first_divergence;
  u32 capture_triggers;
  u64 capture_last_dispatch_delta;
  s32 capture_overlays;
};

void runtime_perf_snapshot(RuntimePerfSnapshot& out, u64 t);
// The cadence line: silent the first time, then one line per interval.
void runtime_perf_diag_tick();

// Advance counters the probe owns and zeroes at arming (nothing advances
// them, so they print 0).
extern u64 g_plp_adv_calls, g_plp_adv_sum;
extern u32 g_plp_adv_max_chunk;

// At every save-state load: re-arms the probe for 300 vblanks when
// PSX_POST_LOAD_PROBE starts with '1'.
void post_load_probe_arm();
// One probe step at the end of each vblank step; turbo and reached are the
// step's own flags, printed under those names.
void post_load_probe_on_vblank(int turbo, int reached);
// Tests: forget the cadence baseline / the probe's state and switch.
void runtime_perf_diag_reset_for_tests();
void post_load_probe_reset_for_tests();
