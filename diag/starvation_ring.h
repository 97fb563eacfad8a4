// Starvation ring and watchdog: present as an interface only; every
// operation does nothing and the ring is always empty.
#pragma once
#include <cstdint>

struct StarvationRecord {
  uint64_t seq, cyc, us;
  uint32_t func, store_pc;
  uint8_t kind, in_exc;
};

// A serial-port byte-pacing step (kind 1 start, 2 completion, 3 acknowledge).
void starvation_ring_record(uint32_t kind, uint32_t value);
void starvation_watchdog_heartbeat();
void starvation_watchdog_check();
void starvation_ring_dump();
void starvation_ring_reset();
void starvation_ring_pc_sample();
uint64_t starvation_ring_total();
// 1 and the record when seq is held; never, here.
int starvation_ring_get(uint64_t seq, StarvationRecord* out);
