// Device trace: every interrupt request a device raises, with its line and a
// detail value, while armed. Also pulls in the other recorders devices call.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "diag/event_ring.h"
#include "diag/parity_trace.h"
#include "diag/starvation_ring.h"

struct DeviceTraceRecord {
  uint64_t seq, cycle;
  uint32_t frame, source, detail;
};

constexpr uint32_t kDeviceTraceSlots = 1048576;

void device_trace_arm(int on);
int device_trace_is_armed();
uint64_t device_trace_total();
void device_trace_reset();
void device_trace_note(uint32_t source, uint32_t detail);
unsigned device_trace_get(DeviceTraceRecord* out, unsigned count);
// The interrupt line's name: "vblank", "gpu", "cdrom", ... "pio", else "?".
const char* device_source_str(uint32_t source);

// Frames presented so far (incremented by the frontend's per-frame step).
extern u64 s_frame_count;
