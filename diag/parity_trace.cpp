/*
 * Records guest control-flow events in one ring and reads of watched words in another, both for
 * later copying out. Writes to watched words make no record of their own: parity_trace_note_write
 * keeps just the last writer of each word, and later events and reads carry a copy of it. Nothing
 * is recorded until arming has obtained both rings, nor after the trigger has frozen the trace,
 * which lasts until parity_trace_reset.
 */
#include "diag/parity_trace.h"

#include <cstring>

#include "core/psx_cycles.h"
#include "diag/device_trace.h"
#include "platform/pages.h"

namespace {

// 26 MiB each, taken when the trace is first armed.
ParityRecord* s_ring = nullptr;
ParityRecord* s_rring = nullptr;
uint64_t s_seq = 0, s_rseq = 0;
int s_armed = 0, s_frozen = 0;
// Thread seen at the latest event, including events the filter dropped. Writes are attributed to
// it, since parity_trace_note_write has no reader to look the thread up.
uint32_t s_last_current_tcb = 0;

uint32_t s_watched_tcb = 0, s_epc_off = 136, s_state_off = 0, s_trigger = 0;
uint32_t s_watch[kParityWatch] = {};
int s_watch_count = 0;

uint32_t s_wpc[kParityWatch], s_wframe[kParityWatch], s_wtcb[kParityWatch];
uint64_t s_wcycle[kParityWatch];

// Drops the segment bits, so 0x80012340 and 0xA0012340 both compare as 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;

void clear_writers() {
  std::memset(s_wpc, 0, sizeof s_wpc);
  std::memset(s_wframe, 0, sizeof s_wframe);
  std::memset(s_wtcb, 0, sizeof s_wtcb);
  std::memset(s_wcycle, 0, sizeof s_wcycle);
}

// If one allocation fails, the other ring is kept and the next arm retries. The recording
// functions use the rings without a null check because s_armed is set only when both exist.
bool ensure_rings() {
  if (!s_ring) s_ring = static_cast<ParityRecord*>(platform::alloc_zero_pages(sizeof(ParityRecord) * kParitySlots));
  if (!s_rring) s_rring = static_cast<ParityRecord*>(platform::alloc_zero_pages(sizeof(ParityRecord) * kParitySlots));
  return s_ring && s_rring;
}

void copy_writer(ParityRecord& r, int i) {
  r.wwpc[i] = s_wpc[i];
  r.wwcy[i] = s_wcycle[i];
  r.wwf[i] = s_wframe[i];
  r.wwt[i] = s_wtcb[i];
}

bool overlaps_watch(int i, uint32_t lo, uint32_t len) {
  const uint32_t w = s_watch[i] & kPhysMask;
  // A watched word covers four bytes: with w = 0x1000, a one-byte write at 0x1003 overlaps and one
  // at 0x1004 does not. The 64-bit sums keep a large len from wrapping.
  return uint64_t{lo} < uint64_t{w} + 4 && uint64_t{w} < uint64_t{lo} + len;
}

unsigned copy_newest(const ParityRecord* ring, uint64_t total, ParityRecord* out, unsigned count) {
  if (!out || count == 0 || !ring) return 0;
  uint64_t n = total < count ? total : count;
  if (n > kParitySlots) n = kParitySlots;
  // With total 200000 and count 10 this copies records 199990 to 199999 from slots 68918 to 68927.
  for (uint64_t i = 0; i < n; ++i) out[i] = ring[(total - n + i) % kParitySlots];
  return static_cast<unsigned>(n);
}

}  // namespace

const char* parity_kind_str(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "changethread", "rfe",    "yield",
                                       "save",     "restore",      "trigger"};
  return kind < 7 ? kNames[kind] : "?";
}

void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off,
                         uint32_t state_off, const uint32_t* watch, int count) {
  s_watched_tcb = watched_tcb;
  s_trigger = trigger;
  s_epc_off = epc_off;
  s_state_off = state_off;
  s_watch_count = count < 0 ? 0 : count > kParityWatch ? kParityWatch : count;
  for (int i = 0; i < kParityWatch; ++i) s_watch[i] = watch && i < s_watch_count ? watch[i] : 0;
  // Writer notes and read records are stored by watch index, which may now mean another word, so
  // both start over. The event ring, its count and a freeze stay as they are.
  clear_writers();
  s_rseq = 0;
}

// Disarming keeps the rings and their contents; arming again continues after them and does not
// lift a freeze.
void parity_trace_arm(int on) { s_armed = on != 0 && ensure_rings() ? 1 : 0; }
int parity_trace_is_armed() { return s_armed; }
int parity_trace_is_frozen() { return s_frozen; }
uint64_t parity_trace_total() { return s_seq; }
uint64_t parity_trace_reads_total() { return s_rseq; }

void parity_trace_reset() {
  s_seq = 0;
  s_frozen = 0;
  platform::zero_alloc_pages(s_ring, sizeof(ParityRecord) * kParitySlots);
  platform::zero_alloc_pages(s_rring, sizeof(ParityRecord) * kParitySlots);
  s_rseq = 0;
  clear_writers();
  s_last_current_tcb = 0;
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityWordReader reader, CPUState* user) {
  if (!s_armed || s_frozen || !reader) return;
  // The word at guest address 0x108 is followed as a pointer, and the word it points to is taken
  // as the current thread; a null pointer gives thread 0.
  const uint32_t p = reader(user, 0x108);
  const uint32_t tcb = p ? reader(user, p) : 0;
  s_last_current_tcb = tcb;
  if (s_watched_tcb && tcb != s_watched_tcb) return;
  // The slot may hold an older record, so each field has to be assigned below.
  ParityRecord& r = s_ring[s_seq % kParitySlots];
  r.seq = s_seq;
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.kind = kind;
  r.cycle = psx_get_cycle_count();
  r.cur_tcb = tcb;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  r.epc = s_watched_tcb ? reader(user, s_watched_tcb + s_epc_off) : 0;
  r.state = s_watched_tcb ? reader(user, s_watched_tcb + s_state_off) : 0;
  for (int i = 0; i < kParityWatch; ++i) {
    r.w[i] = i < s_watch_count && s_watch[i] ? reader(user, s_watch[i]) : 0;
    copy_writer(r, i);
  }
  ++s_seq;
  // Compares the full address, without masking segment bits. The triggering event stays as the
  // newest record, with its kind changed to "trigger"; an event dropped by the thread filter
  // cannot trigger.
  if (s_trigger && target == s_trigger) {
    s_frozen = 1;
    r.kind = 6;
  }
}

void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc) {
  if (!s_armed || s_frozen || s_watch_count == 0) return;
  const uint32_t lo = address & kPhysMask;
  const uint32_t len = length ? length : 1;
  // No early exit, because one long write can cover several watched words.
  for (int i = 0; i < s_watch_count; ++i) {
    if (!s_watch[i] || !overlaps_watch(i, lo, len)) continue;
    s_wpc[i] = writer_pc;
    s_wcycle[i] = psx_get_cycle_count();
    s_wframe[i] = static_cast<uint32_t>(s_frame_count);
    s_wtcb[i] = s_last_current_tcb;
  }
}

void parity_trace_note_read(uint32_t address, uint32_t reader_pc, uint32_t value) {
  if (!s_armed || s_frozen || s_watch_count == 0) return;
  const uint32_t lo = address & kPhysMask;
  int g = 0;
  while (g < s_watch_count && !overlaps_watch(g, lo, 4)) ++g;
  if (g == s_watch_count) return;
  ParityRecord& r = s_rring[s_rseq % kParitySlots];
  r = ParityRecord{};
  r.seq = s_rseq;
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.cycle = psx_get_cycle_count();
  // Read records reuse the event fields: pc holds the value read, epc the address and target the
  // reading code. Only the entry of the first overlapped word is filled, and kind stays 0, which
  // parity_kind_str would call "dispatch".
  r.pc = value;
  r.epc = address;
  r.target = reader_pc;
  r.w[g] = reader_pc;
  copy_writer(r, g);
  ++s_rseq;
}

unsigned parity_trace_get(ParityRecord* out, unsigned count) {
  return copy_newest(s_ring, s_seq, out, count);
}

unsigned parity_trace_reads_get(ParityRecord* out, unsigned count) {
  return copy_newest(s_rring, s_rseq, out, count);
}
