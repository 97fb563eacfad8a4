/*
 * Keeps unknown dispatches and BIOS calls in two forms: a ring of recent records, indexed by a
 * growing sequence number, and a fixed table that counts hits per key. A record call takes the
 * ring's pages on first use, fills a slot, advances the sequence and then counts the key. If the
 * pages cannot be had, it returns before either form changes. Both tables probe linearly from a
 * home slot, and lookups stop at the first empty slot, so entries must not be removed singly from
 * the middle of a probe chain.
 */
#include "diag/crash_support_rings.h"

#include <cstdio>
#include <cstring>

#include "core/interrupts.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "platform/pages.h"

namespace {

using UniqueSlot = UnknownUniqueSlot;

// The ring is 2 MiB of pages the host zero-fills when first touched, taken
// on the first unknown dispatch, which most runs never have. A crash
// handler only reads it.
UnknownDispatchRecord* s_unknown_ring = nullptr;
u64 s_unknown_seq = 0;
UniqueSlot s_unknown_unique[kUnknownUniqueSlots];
u32 s_unknown_unique_count = 0;

// Instruction addresses are word-aligned, so the low two bits are dropped before choosing the home
// slot. 0x1000 and 0x2000 both start at slot 0, and the second to arrive moves on to slot 1. Once
// all 1024 slots hold other addresses, a new one is not counted, though the ring still has its
// record.
void count_unique(u32 phys) {
  for (u32 i = 0; i < kUnknownUniqueSlots; ++i) {
    UniqueSlot& s = s_unknown_unique[((phys >> 2) + i) % kUnknownUniqueSlots];
    if (s.phys == 0) {
      // phys 0 counts in the first empty slot without taking it.
      if (phys != 0) {
        s.phys = phys;
        ++s_unknown_unique_count;
      }
      // A real address taking the slot starts at 1, discarding any phys 0 hits counted there.
      s.count = phys != 0 ? 1 : s.count + 1;
      return;
    }
    if (s.phys == phys) {
      ++s.count;
      return;
    }
  }
}

using BiosCallSlot = BiosCallUniqueSlot;

// 3 MiB, taken (untouched) on the first call.
BiosCallRecord* s_bioscall_ring = nullptr;
u64 s_bioscall_seq = 0;
BiosCallSlot s_bioscall_unique[kBiosCallUniqueSlots];
u32 s_bioscall_unique_count = 0;

// Recording and lookup must share this start slot. The product wraps at 32 bits, and the table
// number is mixed in so equal indexes start apart: index 0 begins at slot 40 for table 0xA0, 44
// for 0xB0 and 48 for 0xC0.
u32 bioscall_home(u32 table, u32 index) {
  return ((index * 0x9E3779B1u) ^ (table >> 2)) % kBiosCallUniqueSlots;
}

}  // namespace

u32 g_psx_recent_fn[64];
u32 g_psx_recent_fn_i = 0;
u32 g_psx_recursion_func = 0;

void psx_unknown_dispatch_record(u32 addr, u32 phys, u32 ra, u32 a0, u32 a1) {
  if (!s_unknown_ring) {
    s_unknown_ring = static_cast<UnknownDispatchRecord*>(
        platform::alloc_zero_pages(sizeof(UnknownDispatchRecord) * kUnknownRingSlots));
    if (!s_unknown_ring) return;
  }
  const u64 seq = s_unknown_seq;
  // Sequence 65536 lands in slot 0 again and replaces record 0. The stored seq tells a reader
  // which of the two it got.
  s_unknown_ring[seq % kUnknownRingSlots] = {seq, addr, phys, ra, a0, a1, u32(s_frame_count)};
  s_unknown_seq = seq + 1;
  count_unique(phys);
}

void crash_trace_unknown_get(UnknownDispatchRecord* out, u64 seq) {
  if (!out) return;
  if (s_unknown_ring) *out = s_unknown_ring[seq % kUnknownRingSlots];
  else std::memset(out, 0, sizeof *out);
}

u64 crash_trace_unknown_seq_get() { return s_unknown_seq; }

u64 crash_trace_unknown_hits(u32 phys) {
  for (u32 i = 0; i < kUnknownUniqueSlots; ++i) {
    const UniqueSlot& s = s_unknown_unique[((phys >> 2) + i) % kUnknownUniqueSlots];
    // Tested before the empty check so that phys 0 returns the count kept in the first empty slot;
    // the other order would answer 0 for it.
    if (s.phys == phys) return s.count;
    if (s.phys == 0) return 0;
  }
  return 0;
}

u32 crash_trace_unknown_unique_count() { return s_unknown_unique_count; }

u64 crash_trace_dispatch_seq_get() { return 0; }
u32 crash_trace_dispatch_ring_get(u32) { return 0; }

void psx_bioscall_record(u32 table, u32 index, u32 func, u32 a0, u32 a1, u32 a2, u32 a3, u32 ra) {
  if (!s_bioscall_ring) {
    s_bioscall_ring = static_cast<BiosCallRecord*>(
        platform::alloc_zero_pages(sizeof(BiosCallRecord) * kBiosCallRingSlots));
    if (!s_bioscall_ring) return;
  }
  const u64 seq = s_bioscall_seq;
  s_bioscall_ring[seq % kBiosCallRingSlots] =
      BiosCallRecord{seq, table, index, func, a0, a1, a2, a3, ra, g_debug_current_func_addr,
                     u32(s_frame_count), static_cast<u8>(psx_get_in_exception() ? 1 : 0)};
  s_bioscall_seq = seq + 1;
  const u32 home = bioscall_home(table, index);
  for (u32 i = 0; i < kBiosCallUniqueSlots; ++i) {
    BiosCallSlot& s = s_bioscall_unique[(home + i) % kBiosCallUniqueSlots];
    // The count marks an empty slot here, not the key, because index 0 is a valid call number.
    if (s.count == 0) {
      s = BiosCallSlot{table, index, 1};
      ++s_bioscall_unique_count;
      return;
    }
    if (s.table == table && s.index == index) {
      ++s.count;
      return;
    }
  }
}

void crash_trace_bioscall_get(BiosCallRecord* out, u64 seq) {
  if (!out) return;
  if (s_bioscall_ring) *out = s_bioscall_ring[seq % kBiosCallRingSlots];
  else std::memset(out, 0, sizeof *out);
}

u64 crash_trace_bioscall_seq_get() { return s_bioscall_seq; }

u64 crash_trace_bioscall_hits(u32 table, u32 index) {
  const u32 home = bioscall_home(table, index);
  for (u32 i = 0; i < kBiosCallUniqueSlots; ++i) {
    const BiosCallSlot& s = s_bioscall_unique[(home + i) % kBiosCallUniqueSlots];
    // Recording would have used this empty slot, so the pair cannot lie further along.
    if (s.count == 0) return 0;
    if (s.table == table && s.index == index) return s.count;
  }
  return 0;
}

u32 crash_trace_bioscall_unique_count() { return s_bioscall_unique_count; }

void debug_server_log_call_entry_fn(u32 func) { g_psx_last_fn_entry = func; }

// The text is written in two parts, the second starting over the first's terminator. If either
// part does not fit, the result is 0 even though buf may hold cut text; otherwise it is the length
// without the terminator.
int ce_profile_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  int a = std::snprintf(buf, static_cast<size_t>(size),
                        "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
                        "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[",
                        0xFFFFFFFFu, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  if (a < 0 || a >= size) return 0;
  int b = std::snprintf(buf + a, static_cast<size_t>(size - a), "]}");
  if (b < 0 || b >= size - a) return 0;
  return a + b;
}

// The ring pointers are kept, so later records reuse the same pages. Sequences and tables must be
// cleared together, or hit counts would refer to records that are gone.
void crash_trace_unknown_reset_for_tests() {
  platform::zero_alloc_pages(s_unknown_ring, sizeof(UnknownDispatchRecord) * kUnknownRingSlots);
  s_unknown_seq = 0;
  std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
  s_unknown_unique_count = 0;
  platform::zero_alloc_pages(s_bioscall_ring, sizeof(BiosCallRecord) * kBiosCallRingSlots);
  s_bioscall_seq = 0;
  std::memset(s_bioscall_unique, 0, sizeof s_bioscall_unique);
  s_bioscall_unique_count = 0;
}

// Writable, unlike the BIOS-call table. Whoever rebuilds the slots must keep each address
// reachable from its home slot without an empty gap, and then set the matching count below.
UnknownUniqueSlot* crash_trace_unknown_unique_slots() { return s_unknown_unique; }
void crash_trace_unknown_unique_count_set(u32 count) { s_unknown_unique_count = count; }
const BiosCallUniqueSlot* crash_trace_bioscall_unique_slots() { return s_bioscall_unique; }
