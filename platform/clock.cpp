/*
 * Reads the monotonic clock as a single nanosecond count and sleeps towards absolute deadlines on
 * that same clock.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform {

// Below this much remaining time the sleep spins instead of asking the kernel.
static constexpr uint64_t kSpinMarginNs = 200000;

static timespec to_timespec(uint64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  return ts;
}

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

static void kernel_sleep_until(uint64_t deadline_ns) {
  timespec ts = to_timespec(deadline_ns);
  // Because the deadline is absolute, a retry after a signal waits only for what is left.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ns(uint64_t ns) { kernel_sleep_until(mono_ns() + ns); }

void sleep_until_ns(uint64_t deadline_ns) {
  uint64_t now = mono_ns();
  if (now >= deadline_ns) return;
  // With 1,000,000 ns to go, the kernel sleeps for 800,000 and the loop below yields through the
  // last 200,000.
  if (deadline_ns - now > kSpinMarginNs) kernel_sleep_until(deadline_ns - kSpinMarginNs);
  while (mono_ns() < deadline_ns) sched_yield();
}

}  // namespace platform
