/*
 * Keeps the newest 65536 event records in a circular buffer and turns them into JSON, in a
 * caller's buffer or in a file. One counter, s_seq, drives it all: it numbers the next record,
 * picks its slot and tells readers which records are still held. Recording allocates the buffer on
 * first use and stamps the record with the machine state of that moment. Dumping to a file first
 * copies the held records out and then formats them, and that second half touches no ring state.
 */
#include "diag/event_ring.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "overlay/overlay_loader.h"
#include "diag/debug_server.h"
#include "platform/fd_writer.h"
#include "platform/file_util.h"
#include "platform/pages.h"
#include "platform/text_buf.h"

namespace {

// 3 MiB of pages the host zero-fills when first touched, taken on the
// first record; kept for the life of the process (nothing frees it under a
// late recorder at exit).
EventRingRecord* s_ring = nullptr;
// Number of the next record. It counts on past the ring size, so a seq stays unique until a clear
// restarts it at 0.
uint64_t s_seq = 0;

// The mask works as a modulo because the slot count is a power of two: record 65537 lands in slot
// 1, over record 1. Callers must know that n is still held.
const EventRingRecord& slot(uint64_t n) { return s_ring[n & (kEventRingSlots - 1)]; }

constexpr const char* kRecordFormat =
    "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
    "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}";

int format_record(char* out, size_t size, const EventRingRecord& r) {
  return std::snprintf(out, size, kRecordFormat, static_cast<unsigned long long>(r.seq),
                       static_cast<unsigned long long>(r.cycle), event_ring_kind_name(r.kind),
                       event_ring_mode_name(r.mode), r.pc, r.func, r.ovl, r.istat, r.imask,
                       static_cast<unsigned>(r.detail), r.aux);
}

}  // namespace

const char* event_ring_kind_name(int kind) {
  static const char* const kNames[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE",
                                       "ISTAT_CHANGE", "DMA_KICK", "DMA_DONE", "MODE",
                                       "DMA_SCHED", "ENQ",        "DEQ"};
  return kind >= 1 && kind <= 10 ? kNames[kind] : "NONE";
}

const char* event_ring_mode_name(int mode) {
  switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

int event_ring_record_aux(int kind, int detail, uint32_t aux) {
  if (!s_ring) {
    s_ring = static_cast<EventRingRecord*>(
        platform::alloc_zero_pages(sizeof(EventRingRecord) * kEventRingSlots));
    // Without memory the event is dropped and s_seq stays put; the next call tries the allocation
    // again.
    if (!s_ring) return 1;
  }
  const uint64_t n = s_seq++;
  const uint32_t ovl = overlay_loader_get_inprogress();
  const int mode = ovl ? 2 : dirty_ram_interp_is_active() ? 3 : 1;
  // Detail keeps only its low 8 bits: 0x1FF is stored as 0xFF.
  s_ring[n & (kEventRingSlots - 1)] =
      EventRingRecord{n,     psx_get_cycle_count(), g_debug_last_store_pc, g_debug_current_func_addr,
                      ovl,   i_stat,                i_mask,                aux,
                      static_cast<uint16_t>(kind),  static_cast<uint8_t>(mode),
                      static_cast<uint8_t>(detail)};
  return mode;
}

int event_ring_record(int kind, int detail) { return event_ring_record_aux(kind, detail, 0); }

void event_ring_clear() {
  s_seq = 0;
  platform::zero_alloc_pages(s_ring, sizeof(EventRingRecord) * kEventRingSlots);
}

uint64_t event_ring_total() { return s_seq; }

bool event_ring_get(uint64_t seq, EventRingRecord* out) {
  // Testing seq against s_seq first keeps the subtraction from wrapping. With 65540 recorded, seq
  // 4 is the oldest still held and seq 3 is refused.
  if (!out || !s_ring || seq >= s_seq || s_seq - seq > kEventRingSlots) return false;
  *out = slot(seq);
  return true;
}

int event_ring_dump_file(const char* path) {
  std::vector<EventRingRecord> recs;
  const uint64_t total = s_seq;
  const uint64_t first = total > kEventRingSlots ? total - kEventRingSlots : 0;
  recs.reserve(static_cast<size_t>(total - first));
  for (uint64_t n = first; n < total; ++n) recs.push_back(slot(n));
  return event_ring_write_file(path, recs.data(), recs.size());
}

int event_ring_write_file(const char* path, const EventRingRecord* recs, size_t count) {
  platform::ReplacementFile f;
  if (!platform::replacement_open(&f, path ? path : "event_ring.json")) return -1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[64 * 1024]);
  if (!buf) {
    platform::replacement_abandon(&f);
    return -1;
  }
  platform::FdWriter w(f.fd, buf.get(), 64 * 1024);
  w.put("[", 1);
  for (size_t n = 0; n < count; ++n) {
    char line[512];
    int len = format_record(line, sizeof line, recs[n]);
    if (n != 0) w.put(",\n", 2);
    if (len > 0) w.put(line, static_cast<size_t>(len));
  }
  w.put("]\n", 2);
  if (!w.flush()) {
    platform::replacement_abandon(&f);
    return -1;
  }
  if (!platform::replacement_commit(&f)) return -1;
  return static_cast<int>(count);
}

int event_ring_dump_json(char* buf, int size, int last) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const uint64_t total = s_seq;
  t.add("{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(total));
  const uint64_t want = last <= 0 ? 256 : static_cast<uint64_t>(last);
  uint64_t n = total > want ? total - want : 0;
  // A large request is cut to what the ring holds: with 70000 recorded, last = 70000 starts at
  // record 4464.
  if (total - n > kEventRingSlots) n = total - kEventRingSlots;
  const uint64_t start = n;
  // A line is under 512 bytes, so 600 spare bytes cover it, a comma and the closing brackets.
  // Going oldest first, a short buffer loses the newest of the wanted records.
  for (; n < total && t.size() + 600 < static_cast<size_t>(size); ++n) {
    char line[512];
    if (format_record(line, sizeof line, slot(n)) > 0) t.add("%s%s", n == start ? "" : ",", line);
  }
  t.add("]}");
  return static_cast<int>(t.size());
}
