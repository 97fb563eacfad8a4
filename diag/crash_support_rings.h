// Small logs that survive to the last-run report: every dispatch to an
// address with no code (a ring plus a per-address hit table), the BIOS-call
// log, the recent-function ring, and the dispatch ring, which nothing feeds.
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

// The unknown table's slots (phys 0 = empty) for the debug server's
// summary, which lists and then rebuilds them.
struct UnknownUniqueSlot {
  u32 phys;
  u64 count;
};
UnknownUniqueSlot* crash_trace_unknown_unique_slots();
void crash_trace_unknown_unique_count_set(u32 count);

// The dispatch ring is not fed: every reader sees it empty.
u64 crash_trace_dispatch_seq_get();
u32 crash_trace_dispatch_ring_get(u32 index);

// BIOS-call log: a ring of calls and a hit table per (table, index). Nothing
// calls it here; the log stays empty.
struct BiosCallRecord {
  u64 seq;
  u32 table;  // 0xA0, 0xB0 or 0xC0
  u32 index, func, a0, a1, a2, a3, ra;
  u32 current_func;
  u32 frame;
  u8 in_exc;
};
constexpr u32 kBiosCallRingSlots = 65536;
constexpr u32 kBiosCallUniqueSlots = 2048;
void psx_bioscall_record(u32 table, u32 index, u32 func, u32 a0, u32 a1, u32 a2, u32 a3, u32 ra);
void crash_trace_bioscall_get(BiosCallRecord* out, u64 seq);
// The (table, index) hit table; a slot with count 0 is empty.
struct BiosCallUniqueSlot {
  u32 table, index;
  u64 count;
};
const BiosCallUniqueSlot* crash_trace_bioscall_unique_slots();
u64 crash_trace_bioscall_seq_get();
u64 crash_trace_bioscall_hits(u32 table, u32 index);
u32 crash_trace_bioscall_unique_count();

// Recent guest functions (slot = count mod 64) and the recursion function,
// read by the last-run report; nothing writes them here.
extern u32 g_psx_recent_fn[64];
extern u32 g_psx_recent_fn_i;
extern u32 g_psx_recursion_func;
// Stores func as the last function entered (g_psx_last_fn_entry).
void debug_server_log_call_entry_fn(u32 func);

// The constant call-depth profile; returns its length.
int ce_profile_json(char* buf, int size);

// Test hook: forgets every record.
void crash_trace_unknown_reset_for_tests();
