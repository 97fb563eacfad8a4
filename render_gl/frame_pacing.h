// The frame pacer: holds the guest to one frame period per vblank on the
// performance counter, catching up to twelve periods of lateness.
#pragma once
#include "platform/types.h"

struct FramePacer {
  u64 deadline = 0;  // performance-counter ticks; 0 = not armed
};

// Waits until the deadline and advances it by one period (first call arms).
void frame_pacer_wait(FramePacer* pacer, double period_ms);

// Whole milliseconds to sleep before the deadline, leaving at least one
// (0 when under 2 ms remain, the deadline passed or the frequency is 0).
u32 frame_pacing_sleep_ms(u64 now, u64 deadline, u64 frequency, u64 period_ticks);

// The clock the pacer reads and sleeps on; tests hand in a fake one.
struct FramePacerClock {
  u64 (*now)(void* ctx);
  void (*sleep_ms)(void* ctx, u32 ms);
  u64 frequency;
  void* ctx;
};
void frame_pacer_wait_on(FramePacer* pacer, double period_ms, const FramePacerClock& clock);

// The frontend's pacer (disarmed at start-up and after a state load).
extern FramePacer s_frame_pacer;
