/*
 * Plans the presents of one guest frame interval in fractional clock ticks. The begin call places
 * the interval, then next is called until it returns 0, each call yielding a present tick and a
 * blend position. The caller's record holds all state, and next_present runs on across chained
 * intervals so the output rhythm survives.
 */
#include "render_gl/frame_interp_schedule.h"

#include <cmath>

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s) {
  if (s) *s = FrameInterpolationSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, u64 now, u64 frequency, double source_hz,
                                       double target_hz) {
  if (!s) return 0;
  const bool usable = frequency != 0 && std::isfinite(source_hz) && std::isfinite(target_hz) && source_hz >= 1.0 &&
                      source_hz <= target_hz && source_hz <= 1000.0 && target_hz <= 1000.0;
  const double interval = usable ? static_cast<double>(frequency) / source_hz : 0.0;
  const double step = usable ? static_cast<double>(frequency) / target_hz : 0.0;
  if (!usable || interval < 1.0 || step < 1.0) {
    frame_interpolation_schedule_reset(s);
    return 0;
  }
  const double t = static_cast<double>(now);
  const double d = s->next_source_deadline;
  // A missing deadline, an arrival over one interval early or one over four intervals late
  // restarts at now. Smaller jitter chains from the old deadline, so it does not shift the
  // schedule.
  if (d <= 0.0 || d > t + interval || t > d + 4.0 * interval) {
    s->interval_start = t;
    s->interval_end = t + interval;
    s->next_present = t + step;
  } else {
    s->interval_start = d;
    s->interval_end = d + interval;
  }
  s->next_source_deadline = s->interval_end;
  s->present_step = step;
  // Presents overdue by a whole step are dropped, not shown in a burst.
  double p = s->next_present;
  if (t >= p + step) {
    p += std::floor((t - p) / step) * step;
    if (p > t) p -= step;  // rounding of the division
    s->next_present = p;
  }
  return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, u64 now, u64* present_at, float* alpha) {
  if (!s || s->present_step <= 0.0) return 0;
  double t = s->next_present;
  // The half tick absorbs rounding from repeated additions, so a present due exactly at the
  // interval's end still counts.
  if (t > s->interval_end + 0.5) return 0;
  s->next_present = t + s->present_step;
  const double n = static_cast<double>(now);
  if (n > t) t = n;
  if (t > s->interval_end) t = s->interval_end;
  const double span = s->interval_end - s->interval_start;
  double a = 1.0;
  if (span > 0.0) {
    a = (t - s->interval_start) / span;
    a = a < 0.0 ? 0.0 : a > 1.0 ? 1.0 : a;
  }
  if (present_at) *present_at = static_cast<u64>(t + 0.5);
  if (alpha) *alpha = static_cast<float>(a);
  return 1;
}

u64 frame_interpolation_schedule_end(const FrameInterpolationSchedule* s) {
  if (!s || s->interval_end <= 0.0) return 0;
  return static_cast<u64>(s->interval_end + 0.5);
}
