// Diagnostics of the vblank step: the FPS readout, the runtime performance
// accounting with its bench window, and the host stack sample.
#pragma once
#include "frontend/runtime_perf_diag.h"
#include "platform/types.h"

struct RuntimePerf {
  bool initialised = false;
  bool enabled = false;
  u32 interval_ms = 5000;
  u64 frequency = 1;
  u64 end_of_step = 0;  // counter at the end of the previous step, 0 = none
  u64 guest_work_ticks = 0, pacer_ticks = 0, autocapture_ticks = 0, provider_poll_ticks = 0;
  bool bench_armed = false, bench_started = false, bench_done = false;
  u64 bench_start = 0, bench_end = 0;
  RuntimePerfSnapshot bench_base{};
};
extern RuntimePerf g_runtime_perf;

extern u32 g_stack_frame_now, g_stack_used_now_kb, g_stack_used_max_kb;
struct StackProfSample {
  u32 frame, kib;
};
extern StackProfSample g_stack_prof[512];
extern u32 g_stack_prof_seq;

// Step 2: first-step set-up, guest-work accounting, the bench window.
void vblank_diag_perf_step();
// Adds now - t0 to an accumulator while diagnostics are on (never when the
// counter went backwards).
void vblank_diag_add_ticks(u64* accumulator, u64 t0);
// Step 4 and the DisplayPerf hotkey.
void vblank_diag_fps_sample();
void vblank_diag_fps_toggle();
// A state load: the readout starts a new window.
void vblank_diag_fps_reset_sample();
// Step 5.
void vblank_diag_stack_sample();
// {"now":{"f":..,"kb":..},"max_kb":..,"stride":128,"count":..,"samples":[..]}
// from the stack samples, oldest first, clamped to the buffer (samples stop
// while fewer than 48 bytes are left); returns the bytes written.
int stack_profile_json(char* buf, int size);
// Step 19.
void vblank_diag_end_of_step();

// Parsing of the two diagnostic switches (pure, for tests): false for a
// value that must be rejected.
bool runtime_perf_parse_interval(const char* text, u32* ms);
bool runtime_perf_parse_bench_window(const char* text, u64* start, u64* end);
// FPS figures of a readout window: game fps and speed against 59.94.
void fps_readout_figures(u64 frames, u64 ticks, u64 frequency, double* fps, double* speed);
// Tests: forget the decided state of every diagnostic.
void vblank_diag_reset_for_tests();
