// Host time: the performance counter the pacer counts in, a monotonic
// millisecond clock and sleeps. All of them read the program's one clock
// (platform::mono_ns), so the counter ticks in nanoseconds.
#pragma once
#include "platform/types.h"

// Performance counter ticks and their frequency (ticks per second).
u64 psx_host_perf_counter();
u64 psx_host_perf_frequency();

// Monotonic milliseconds.
u64 psx_host_mono_ms();
// Sleeps; 0 returns at once. Milliseconds are capped at 1,000,000.
void psx_host_sleep_ms(u32 ms);
void psx_host_sleep_micros(u32 us);
