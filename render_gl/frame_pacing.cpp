#include "render_gl/frame_pacing.h"

#include <algorithm>

#include "render_gl/host_time.h"

FramePacer s_frame_pacer;

u32 frame_pacing_sleep_ms(u64 now, u64 deadline, u64 frequency, u64 period_ticks) {
  if (now >= deadline || frequency == 0) return 0;
  const u64 r = std::min(deadline - now, period_ticks);
  const u64 ms = r * 1000u / frequency;
  return ms >= 2 ? static_cast<u32>(ms - 1) : 0;
}

void frame_pacer_wait_on(FramePacer* pacer, double period_ms, const FramePacerClock& clock) {
  const u64 f = clock.frequency;
  const u64 period_ticks = static_cast<u64>(period_ms / 1000.0 * static_cast<double>(f));
  const u64 now = clock.now(clock.ctx);
  const u64 d = pacer->deadline;
  // Not armed, or idle for more than twelve periods: resynchronise to now.
  if (d == 0 || now >= d + 12 * period_ticks) {
    pacer->deadline = now + period_ticks;
    return;
  }
  // Late by at most twelve periods: keep the chain so the lost time is
  // caught up by the following calls returning at once.
  if (now >= d) {
    pacer->deadline = d + period_ticks;
    return;
  }
  // Early: sleep whole milliseconds while at least 2 ms remain, then spin,
  // because a sleep can overshoot by most of a millisecond.
  if (f != 0) {
    for (;;) {
      const u64 t = clock.now(clock.ctx);
      if (t >= d) break;
      const u32 ms = frame_pacing_sleep_ms(t, d, f, period_ticks);
      if (ms == 0) break;
      clock.sleep_ms(clock.ctx, ms);
    }
  }
  while (clock.now(clock.ctx) < d) {
  }
  pacer->deadline = d + period_ticks;
}

static u64 host_now(void*) { return psx_host_perf_counter(); }
static void host_sleep(void*, u32 ms) { psx_host_sleep_ms(ms); }

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  const FramePacerClock clock{host_now, host_sleep, psx_host_perf_frequency(), nullptr};
  frame_pacer_wait_on(pacer, period_ms, clock);
}
