// Small logs that survive to the last-run report: every dispatch to an
// address with no code (a ring plus a per-address hit table), and the
// dispatch ring, which nothing feeds.
#pragma once
#include "platform/types.h"

struct UnknownDispatchRecord {
  u64 seq;
  u32 addr;  // the guest address as dispatched
  u32 phys;  // the address the dispatcher looked up
  u32 ra, a0, a1;
  u32 frame;  // low half of the frame counter
};

constexpr u32 kUnknownRingSlots = 65536;
constexpr u32 kUnknownUniqueSlots = 1024;

// Appends a record (next sequence, current frame) and counts the hit in the
// unique table. Emulation thread only.
void psx_unknown_dispatch_record(u32 addr, u32 phys, u32 ra, u32 a0, u32 a1);
// Copies the record in slot seq mod 65536 (zeros before the first record);
// the caller checks that seq is among the last 65,536.
void crash_trace_unknown_get(UnknownDispatchRecord* out, u64 seq);
u64 crash_trace_unknown_seq_get();
// Hits counted for phys in the unique table (0 when it has no slot), and
// the number of slots taken.
u64 crash_trace_unknown_hits(u32 phys);
u32 crash_trace_unknown_unique_count();

// The dispatch ring is not fed: every reader sees it empty.
u64 crash_trace_dispatch_seq_get();
u32 crash_trace_dispatch_ring_get(u32 index);

// Test hook: forgets every record.
void crash_trace_unknown_reset_for_tests();
