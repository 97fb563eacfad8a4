// Sampling one thread (the emulation thread) from another without stopping
// it for longer than a signal handler runs: the watchdog signals it, and the
// handler records where it was into a preallocated buffer.
#pragma once
#include <cstdint>

namespace platform {

inline constexpr int kThreadSampleMaxFrames = 64;

struct ThreadSample {
  uintptr_t pc = 0, sp = 0, fp = 0;  // interrupted instruction, stack and frame pointers
  int frame_count = 0;               // frames[0] is the interrupted function
  void* frames[kThreadSampleMaxFrames] = {};
};

// Makes the calling thread the one that thread_sample_take samples and
// installs the sampling signal's handler. Call once, from that thread.
bool thread_sampler_register_current();

// From another thread: signals the registered thread and waits at most
// timeout_ms for its record. False when no thread is registered, when
// called on the registered thread itself, or when no answer came.
bool thread_sample_take(ThreadSample* out, int timeout_ms);

}  // namespace platform
