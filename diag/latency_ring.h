// Latency ring: per presented frame, host counter stamps of the frame step's
// start (input), the pacing release, and the buffer swap's start and end,
// with summary statistics on request. Emulation thread only.
#pragma once
#include <cstdint>

struct LatencyRecord {
  uint64_t input, paced, swap_begin, swap_end;  // 0 = stage not reached
  uint64_t seq;
};

constexpr uint32_t kLatencySlots = 4096;

// Opens the next frame's record; returns the stamped counter value.
uint64_t latency_ring_frame_begin();
// Stamps stage 1 (paced), 2 (swap begin) or 3 (swap end) of the newest frame.
void latency_ring_mark(int stage);
void latency_ring_restamp_input();
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
// {"backend":..,"present_mode":..,"frames":..,"frame_period":{..},...}
// over the last `window` frames (<= 0: 240); returns the length.
int latency_ring_summary_json(char* buf, int size, int window);
// Per-frame timeline of the last `count` frames (<= 0: 120); returns the length.
int latency_ring_dump_json(char* buf, int size, int count);
// Reply of the `latency` debug command.
int latency_command_reply(char* buf, int size, int id, int window, int raw, int count);

// Test hooks: the ring starts afresh; stamps come from the given values.
void latency_ring_reset_for_tests();
void latency_ring_set_clock_for_tests(uint64_t (*counter)(), uint64_t frequency);
