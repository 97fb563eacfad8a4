// Memory-access record buffer (one chosen frame) and the frame fingerprint
// ring, with the commands that arm and read them. Both buffers live on the
// heap once the server starts; recording never allocates.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/psx_cycles.h"
#include "diag/debug_args.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_server_steps.h"
#include "platform/text_buf.h"

namespace {

using ull = unsigned long long;

// The pc, ra and cyc fields are zero in some entries: the read watch stores no pc or ra, and the
// test push stores none of the three.
struct RecEntry {
  u8 kind;
  u32 addr, val, pc, ra;
  u64 cyc;
};
// A recording fills from slot 0 and stops here instead of wrapping, so the earliest accesses are
// kept and later ones are only counted.
constexpr u32 kRecSlots = 400000;

// The append function fills this with a positional initializer, so reordering fields here without
// changing it there would swap values silently.
struct FpRecord {
  u32 frame;
  u64 wr, pc, wc, mmio, mc, sp, sc, cyc;
};
constexpr u32 kFpSlots = 32768;
constexpr u64 kFpSeed = 0x14650FB0739D0383ull;

RecEntry* s_rec_buf = nullptr;
u32 s_rec_count = 0, s_rec_overflow = 0;
// -1 means no frame is armed. It is signed so that this state can't collide with a real frame
// number.
s64 s_rec_frame = -1;

FpRecord* s_fp_ring = nullptr;
// Next slot to write, which is also the oldest record once the ring has wrapped.
u32 s_fp_head = 0;
// Counts every append since the last reset and isn't capped at the ring size, so comparing it with
// kFpSlots tells whether the ring has wrapped.
u64 s_fp_total = 0;

// The position in the table is the stored kind value, so new names go at the end and the bound of
// 5 must grow with them.
const char* kind_name(u8 kind) {
  static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return kind < 5 ? kNames[kind] : "?";
}

// The reply text of a dump command, sized from its count limit.
std::unique_ptr<char[]> reply_block(size_t size) { return std::unique_ptr<char[]>(new (std::nothrow) char[size]); }

}  // namespace

// Running accumulators; nothing folds values into them yet.
u64 g_fp_wr_hash = kFpSeed, g_fp_pc_hash = kFpSeed, g_fp_mmio_hash = kFpSeed, g_fp_sp_hash = kFpSeed;
u64 g_fp_write_count = 0, g_fp_mmio_count = 0, g_fp_sp_count = 0;

bool debug_server_rings_ready() { return s_rec_buf && s_fp_ring; }

// Each buffer is tried on its own and a failure leaves its pointer null. Calling again retries
// only what is missing and keeps recorded data.
void debug_frame_record_alloc() {
  if (!s_rec_buf) s_rec_buf = new (std::nothrow) RecEntry[kRecSlots]();
  if (!s_fp_ring) s_fp_ring = new (std::nothrow) FpRecord[kFpSlots]();
}

void debug_frame_record_init_from_env() {
  const char* rf = std::getenv("PSX_RECORD_FRAME");
  if (rf && rf[0]) {
    s_rec_frame = std::strtoll(rf, nullptr, 0);
    s_rec_count = 0;
    s_rec_overflow = 0;
  }
  // Expects "lo,hi" and does nothing without the comma. Base 0 accepts decimal and 0x forms, so
  // "0x1000,0x1010" watches offsets 0x1000 to 0x100F.
  const char* rw = std::getenv("PSX_READ_WATCH");
  if (rw && rw[0]) {
    // The text is cut at the comma, so this works on a copy and leaves the environment string
    // alone.
    char text[64];
    std::snprintf(text, sizeof text, "%s", rw);
    if (char* comma = std::strchr(text, ',')) {
      *comma = 0;
      s_rwatch_lo = static_cast<u32>(std::strtoul(text, nullptr, 0));
      s_rwatch_hi = static_cast<u32>(std::strtoul(comma + 1, nullptr, 0));
      if (s_rwatch_lo < s_rwatch_hi) g_ram_read_watch_active = 1;
    }
  }
}

void debug_server_trace_ram_read_watch(u32 ram_offset, u32 value) {
  // The negative check has to come before the cast on the next line, where -1 would turn into a
  // huge unsigned frame number.
  if (ram_offset < s_rwatch_lo || ram_offset >= s_rwatch_hi || s_rec_frame < 0 || !s_rec_buf) return;
  if (s_frame_count != u64(s_rec_frame)) return;
  if (s_rec_count < kRecSlots) s_rec_buf[s_rec_count++] = {4, ram_offset, value, 0, 0, psx_get_cycle_count()};
  else ++s_rec_overflow;
}

void debug_fingerprint_append(u32 frame, u64 cycles) {
  // Without a ring the fingerprint is dropped and the total does not move, so the dump reports
  // nothing available.
  if (!s_fp_ring) return;
  // The accumulators are copied but not cleared, so each record holds running values rather than
  // one frame's share.
  s_fp_ring[s_fp_head] = {frame,           g_fp_wr_hash,  g_fp_pc_hash, g_fp_write_count, g_fp_mmio_hash,
                          g_fp_mmio_count, g_fp_sp_hash, g_fp_sp_count, cycles};
  ++s_fp_total;
  // Slot 32767 is followed by slot 0, which overwrites the oldest record.
  s_fp_head = (s_fp_head + 1) % kFpSlots;
}

DEBUG_HANDLER(frame) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, ull(s_frame_count));
}

DEBUG_HANDLER(record_frame) {
  DebugArgs args(id, request);
  const int frame = args.integer("frame", -1);
  if (args.refused()) return;
  // Arming discards the previous recording, but only after the arguments were accepted, so a
  // refused request leaves it intact.
  s_rec_count = 0;
  s_rec_overflow = 0;
  // A missing or negative frame disarms recording.
  s_rec_frame = frame < 0 ? -1 : frame;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                        static_cast<long long>(s_rec_frame), ull(s_frame_count));
}

DEBUG_STEPS record_frame_dump_steps(int id, int offset, int count, int kind) {
  // An entry needs at most about 130 characters, so 160 for each leaves slack. The largest count,
  // 4000, gives 640,512 bytes.
  const size_t size = 160 * size_t(count) + 512;
  auto buf = reply_block(size);
  if (!buf) co_return debug_server_send_error(id, "oom");
  platform::TextBuf t(buf.get(), size);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
        static_cast<long long>(s_rec_frame), s_rec_count, s_rec_overflow, offset);
  int listed = 0;
  const u32 recorded = s_rec_count;  // the record frame may still be adding
  // The offset is a plain buffer index and is applied before the kind filter, so it counts entries
  // of all kinds. The printed "i" is that same index.
  for (u32 i = u32(offset); s_rec_buf && i < recorded && listed < count; ++i) {
    co_await debug_pace();
    const RecEntry& e = s_rec_buf[i];
    if (kind >= 0 && e.kind != kind) continue;
    t.add("%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"cyc\":%llu}",
          listed ? "," : "", int(i), kind_name(e.kind), e.addr, e.val, e.pc, e.ra, ull(e.cyc));
    ++listed;
  }
  t.add("]}\n");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(record_frame_dump) {
  DebugArgs args(id, request);
  const int offset = args.clamped("offset", 0, 0, INT_MAX);
  const int count = args.clamped("count", 1500, 1, 4000);
  const int kind = args.integer("kind", -1);
  if (args.refused()) return;
  debug_reply_in_steps(record_frame_dump_steps(id, offset, count, kind));
}

DEBUG_STEPS record_reads_dump_steps(int id, int offset, int count) {
  const size_t size = 112 * size_t(count) + 512;
  auto buf = reply_block(size);
  if (!buf) co_return debug_server_send_error(id, "oom");
  platform::TextBuf t(buf.get(), size);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
        static_cast<long long>(s_rec_frame), s_rec_count, offset);
  int skipped = 0, listed = 0;
  const u32 recorded = s_rec_count;  // the record frame may still be adding
  // Starts at 0 because the offset here counts matching entries, not buffer slots. With kinds 3,
  // 0, 3 and offset 1, the first match is skipped and index 2 is listed.
  for (u32 i = 0; s_rec_buf && i < recorded && listed < count; ++i) {
    co_await debug_pace();
    const RecEntry& e = s_rec_buf[i];
    if (e.kind != 3) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    t.add("%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", listed ? "," : "", int(i),
          e.addr, e.val, e.pc);
    ++listed;
  }
  t.add("]}\n");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(record_reads_dump) {
  DebugArgs args(id, request);
  const int offset = args.clamped("offset", 0, 0, INT_MAX);
  const int count = args.clamped("count", 1500, 1, 4000);
  if (args.refused()) return;
  debug_reply_in_steps(record_reads_dump_steps(id, offset, count));
}

namespace {

// Up to 32,768 fingerprints: copied as they stand (each frame adds one),
// then written in steps.
DEBUG_STEPS frame_fingerprint_steps(int id, int count, int lo, int hi) {
  const u32 available = s_fp_total < kFpSlots ? u32(s_fp_total) : kFpSlots;
  // After 32,770 appends the head is 2: slots 0 and 1 hold the two newest records and slot 2 the
  // oldest, so reading from the head gives oldest first.
  const u32 start = s_fp_total < kFpSlots ? 0 : s_fp_head;
  const u64 total = s_fp_total;
  std::vector<FpRecord> recs;
  recs.reserve(available);
  // The copy is complete before the first pause below, so frames that end between steps can't
  // shift or overwrite what is being listed.
  for (u32 k = 0; s_fp_ring && k < available; ++k) recs.push_back(s_fp_ring[(start + k) % kFpSlots]);
  size_t size = 224 * size_t(count) + 512;
  char* room = debug_server_line_room(&size);
  if (!room) co_return debug_server_send_error(id, "oom");
  platform::TextBuf t(room, size);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, ull(total), available);
  int listed = 0;
  for (const FpRecord& r : recs) {
    if (listed >= count) break;
    co_await debug_pace();
    // A negative bound is open: lo 100 with hi -1 lists frame 100 and later. Filtered records
    // don't use up the count, so the reply holds the oldest matches.
    if (lo >= 0 && (r.frame < u32(lo) || (hi >= 0 && r.frame > u32(hi)))) continue;
    if (lo < 0 && hi >= 0 && r.frame > u32(hi)) continue;
    t.add("%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\",\"mc\":%llu,"
          "\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
          listed ? "," : "", r.frame, ull(r.wr), ull(r.pc), ull(r.wc), ull(r.mmio), ull(r.mc), ull(r.sp),
          ull(r.sc), ull(r.cyc));
    ++listed;
  }
  t.add("]}\n");
  debug_server_commit_line(t.size());
}

}  // namespace

DEBUG_HANDLER(frame_fingerprint) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 1024, 1, int(kFpSlots));
  const int frame_lo = args.integer("frame_lo", -1), frame_hi = args.integer("frame_hi", -1);
  if (args.refused()) return;
  debug_reply_in_steps(frame_fingerprint_steps(id, count, frame_lo, frame_hi));
}

// Keeps both buffers and the hash accumulators. Old slots are not wiped, but with the counts at
// zero the dumps can't reach them.
void debug_frame_record_reset_for_tests() {
  s_rec_count = s_rec_overflow = 0;
  s_rec_frame = -1;
  s_fp_head = 0;
  s_fp_total = 0;
}

// Skips the armed-frame and range checks, so tests can store any kind at any time, while a full
// buffer still counts as overflow.
void debug_frame_record_push_for_tests(u8 kind, u32 addr, u32 val) {
  if (!s_rec_buf) return;
  if (s_rec_count < kRecSlots) s_rec_buf[s_rec_count++] = {kind, addr, val, 0, 0, 0};
  else ++s_rec_overflow;
}
