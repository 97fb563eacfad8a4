#include "diag/crash_support_rings.h"

#include <cstring>
#include <new>

#include "diag/device_trace.h"

namespace {

struct UniqueSlot {
  u32 phys;  // 0 = empty
  u64 count;
};

// The ring is 2 MiB: taken on the first unknown dispatch, which most runs
// never have. A crash handler only reads it.
UnknownDispatchRecord* s_unknown_ring = nullptr;
u64 s_unknown_seq = 0;
UniqueSlot s_unknown_unique[kUnknownUniqueSlots];
u32 s_unknown_unique_count = 0;

void count_unique(u32 phys) {
  for (u32 i = 0; i < kUnknownUniqueSlots; ++i) {
    UniqueSlot& s = s_unknown_unique[((phys >> 2) + i) % kUnknownUniqueSlots];
    if (s.phys == 0) {
      // phys 0 counts in the first empty slot without taking it.
      if (phys != 0) {
        s.phys = phys;
        ++s_unknown_unique_count;
      }
      s.count = phys != 0 ? 1 : s.count + 1;
      return;
    }
    if (s.phys == phys) {
      ++s.count;
      return;
    }
  }
}

}  // namespace

void psx_unknown_dispatch_record(u32 addr, u32 phys, u32 ra, u32 a0, u32 a1) {
  if (!s_unknown_ring) {
    s_unknown_ring = new (std::nothrow) UnknownDispatchRecord[kUnknownRingSlots]();
    if (!s_unknown_ring) return;
  }
  const u64 seq = s_unknown_seq;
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
    if (s.phys == phys) return s.count;
    if (s.phys == 0) return 0;
  }
  return 0;
}

u32 crash_trace_unknown_unique_count() { return s_unknown_unique_count; }

u64 crash_trace_dispatch_seq_get() { return 0; }
u32 crash_trace_dispatch_ring_get(u32) { return 0; }

void crash_trace_unknown_reset_for_tests() {
  delete[] s_unknown_ring;
  s_unknown_ring = nullptr;
  s_unknown_seq = 0;
  std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
  s_unknown_unique_count = 0;
}
