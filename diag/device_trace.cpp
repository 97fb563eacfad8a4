/*
 * Logs device events, each stamped with the cycle count and frame, in a ring that overwrites its
 * oldest record. Arming allocates the ring, and disarming stops recording but leaves the records
 * readable.
 */
#include "diag/device_trace.h"

#include "core/psx_cycles.h"
#include "platform/pages.h"

namespace {

// 32 MiB, taken when the trace is first armed.
DeviceTraceRecord* s_ring = nullptr;
uint64_t s_seq = 0;
int s_armed = 0;

}  // namespace

const char* device_source_str(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",   "cdrom", "dma",  "timer0", "timer1",
                                       "timer2", "sio0",  "sio1",  "spu",  "pio"};
  return source < 11 ? kNames[source] : "?";
}

void device_trace_arm(int on) {
  if (on && !s_ring)
    s_ring = static_cast<DeviceTraceRecord*>(
        platform::alloc_zero_pages(sizeof(DeviceTraceRecord) * kDeviceTraceSlots));
  // Stays 0 when the allocation failed, which is why device_trace_note can write to s_ring after
  // testing s_armed alone.
  s_armed = on && s_ring ? 1 : 0;
}

int device_trace_is_armed() { return s_armed; }
uint64_t device_trace_total() { return s_seq; }

void device_trace_reset() {
  s_seq = 0;
  platform::zero_alloc_pages(s_ring, sizeof(DeviceTraceRecord) * kDeviceTraceSlots);
}

void device_trace_note(uint32_t source, uint32_t detail) {
  if (!s_armed) return;
  s_ring[s_seq % kDeviceTraceSlots] =
      DeviceTraceRecord{s_seq, psx_get_cycle_count(), static_cast<uint32_t>(s_frame_count), source, detail};
  ++s_seq;
}

unsigned device_trace_get(DeviceTraceRecord* out, unsigned count) {
  if (!out || count == 0 || !s_ring) return 0;
  uint64_t n = s_seq < count ? s_seq : count;
  if (n > kDeviceTraceSlots) n = kDeviceTraceSlots;
  // Copies the newest n records, oldest first: with s_seq 10 and count 4, records 6 to 9 go to
  // out[0] to out[3].
  for (uint64_t i = 0; i < n; ++i) out[i] = s_ring[(s_seq - n + i) % kDeviceTraceSlots];
  return static_cast<unsigned>(n);
}
