// Per-vblank speed control: disc-load tracking and load acceleration, movie
// auto-skip, the audio gate, fast forward and the present skips that go with
// running faster than real time.
#pragma once
#include "audio/psx_sdl_audio.h"  // s_audio_gate, the fade-in and the pump
#include "platform/types.h"

extern int g_turbo_loads_enabled;       // load acceleration selected
extern int g_turbo_audio_sink_enabled;  // swallow SPU output while accelerating
extern u64 g_turbo_loads_frames;      // vblanks run accelerated
extern int g_turbo_audio_sink_active; // the sink swallows SPU output now

// Load acceleration state machine for one vblank; returns 1 while active.
int load_accel_update(int loading);
// Step 11a: reads the drive, runs the state machine, records transitions.
// Returns turbo (boot turbo or load acceleration).
int speed_loads_step();

// Movie auto-skip decision for one vblank: 1 when the skip acts.
int movie_skip_decide(int decode_count, int xa);
// Step 11b: decides and acts (lowers the movie's frame total, or holds
// Start on pad 1). Returns skipping.
int movie_autoskip_step();

// Step 11c. Returns the gate: 0 pumped, 1 muted (no pump), 2 sink.
int audio_gate_step(int turbo, int skipping);

// Step 14, first: fast forward with the Turbo key held.
struct FastForwardStep {
  int held;        // the key counted as held this vblank
  int skip;        // this vblank is not presented
  double wait_ms;  // pacing wait to make (0 = none)
};
FastForwardStep fast_forward_step(int held);
// -1 unlimited, else 2..16 (PSX_FAST_FORWARD_SPEED, read once).
int manual_fast_forward_multiplier();

// Step 14, second: under turbo. Sets *wait_ms to the wall-clock pacing wait
// (0 = none); returns 1 when this vblank is not presented (29 of 30).
int load_accel_present_step(double* wait_ms);
// Step 14, third: 1 when a skipped movie's vblank is not presented.
int movie_present_skip_step(int skipping);

// Tests: forget all state, including the cached environment switch.
void speed_control_reset_for_tests();
