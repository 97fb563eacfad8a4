// When to present blended pictures within one guest frame interval, and how
// far between the previous and the current frame each one lies. Pure
// arithmetic on performance-counter ticks: the caller reads the clock and
// sleeps.
#pragma once
#include "platform/types.h"

struct FrameInterpolationSchedule {
  double next_source_deadline;  // expected arrival of the next guest frame
  double next_present;
  double interval_start;
  double interval_end;
  double present_step;  // ticks between presents
};

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);
// Starts the interval of a guest frame that arrived at now; 0 (and a reset
// record) when the rates are unusable.
int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, u64 now, u64 frequency, double source_hz,
                                       double target_hz);
// 1 with the tick to present at and the blend position while presents remain.
int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, u64 now, u64* present_at, float* alpha);
// The end of the interval in whole ticks; 0 when none.
u64 frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);
