#include "render_gl/host_time.h"

#include <algorithm>

#include "platform/clock.h"

// The monotonic clock has nanosecond resolution and sub-millisecond sleeps,
// so it stands in for both the performance counter and the high-resolution
// waitable timer; there is no coarser fallback to fall to.
u64 psx_host_perf_counter() { return platform::mono_ns(); }
u64 psx_host_perf_frequency() { return 1000000000u; }

u64 psx_host_mono_ms() { return platform::mono_ms(); }

void psx_host_sleep_ms(u32 ms) {
  if (ms == 0) return;
  platform::sleep_ns(u64{std::min<u32>(ms, 1000000u)} * 1000000u);
}

void psx_host_sleep_micros(u32 us) {
  if (us == 0) return;
  platform::sleep_ns(u64{us} * 1000u);
}
