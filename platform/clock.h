// The program's one clock (CLOCK_MONOTONIC) and sleeps measured against it.
#pragma once
#include <cstdint>

namespace platform {

// Nanoseconds on the monotonic clock; only differences mean anything.
uint64_t mono_ns();
inline uint64_t mono_us() { return mono_ns() / 1000u; }
inline uint64_t mono_ms() { return mono_ns() / 1000000u; }

// Sleeps at least `ns` nanoseconds (restarts after signals).
void sleep_ns(uint64_t ns);
inline void sleep_ms(uint32_t ms) { sleep_ns(uint64_t{ms} * 1000000u); }

// Returns as close after `deadline_ns` (a mono_ns value) as the host allows:
// the kernel sleep covers most of the wait, a short spin the rest, because
// timer slack alone would overshoot frame deadlines by tens of microseconds.
void sleep_until_ns(uint64_t deadline_ns);

}  // namespace platform
