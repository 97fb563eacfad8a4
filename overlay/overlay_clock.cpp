/*
 * Reads milliseconds through an atomic function pointer, which holds the platform's monotonic
 * clock until a test swaps it.
 */
#include "overlay/overlay_clock.h"

#include <atomic>

#include "platform/clock.h"

static u64 monotonic_ms() { return platform::mono_ms(); }
static std::atomic<u64 (*)()> s_now{monotonic_ms};

u64 overlay_now_ms() { return s_now.load(std::memory_order_relaxed)(); }

void overlay_set_clock_for_tests(u64 (*now_ms)()) { s_now.store(now_ms ? now_ms : monotonic_ms); }
