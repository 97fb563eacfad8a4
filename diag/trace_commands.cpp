/*
 * Builds the JSON reply lines for the trace commands, each ended by a newline. The control replies
 * change a trace and then report its state. The dump replies clamp the requested count, copy
 * records into a temporary array, and format them into a bounded text buffer that becomes the
 * returned string. Their large buffers are allocated without exceptions, so a shortage of memory
 * turns into an "oom" error reply.
 */
#include "diag/trace_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "diag/device_trace.h"
#include "diag/parity_trace.h"
#include "diag/starvation_ring.h"
#include "platform/text_buf.h"

namespace {

using ull = unsigned long long;

template <typename T>
std::unique_ptr<T[]> try_alloc(size_t n) {
  // The array gets no explicit zeroing, so readers must stay within the number of records actually
  // filled in.
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool same_state(const ParityRecord& a, const ParityRecord& b) {
  // Only kind 0 records can match, and only epc, state and the w words are compared. Differences
  // in other fields, such as seq, frame or cycle, do not end a run.
  return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
         std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

void add_parity_entry(platform::TextBuf& t, bool first, const ParityRecord& r, unsigned reps) {
  // The comma goes before the entry rather than after it, so the list stays valid wherever the
  // caller stops.
  t.add("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
        "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
        "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
        first ? "" : ",", static_cast<ull>(r.seq), r.frame, static_cast<ull>(r.cycle), reps,
        parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target, r.w[0],
        r.w[1], r.w[2], r.w[3], r.w[4], r.w[5], r.wwpc[0], r.wwpc[1], r.wwpc[2], r.wwpc[3],
        r.wwpc[4], r.wwpc[5], static_cast<ull>(r.wwcy[0]), static_cast<ull>(r.wwcy[1]),
        static_cast<ull>(r.wwcy[2]), static_cast<ull>(r.wwcy[3]), static_cast<ull>(r.wwcy[4]),
        static_cast<ull>(r.wwcy[5]), r.wwf[0], r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5],
        r.wwt[0], r.wwt[1], r.wwt[2], r.wwt[3], r.wwt[4], r.wwt[5]);
}

}  // namespace

std::string debug_error_reply(int id, const char* message) {
  char line[256];
  // The message is inserted without escaping, so it must hold no quotes, backslashes or control
  // characters. It must also be short enough for the 256-byte line.
  std::snprintf(line, sizeof line, "{\"id\":%d,\"ok\":false,\"error\":\"%s\"}\n", id, message);
  return line;
}

std::string parity_ctl_reply(int id, int reset, int arm) {
  // Reset comes before arming, and the reply is formatted after both, so it reports the resulting
  // state. An arm value other than 0 or 1 leaves arming alone, which makes this a plain status
  // query when reset is 0.
  if (reset) parity_trace_reset();
  if (arm == 0 || arm == 1) parity_trace_arm(arm);
  char line[160];
  std::snprintf(line, sizeof line, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n",
                id, parity_trace_is_armed(), parity_trace_is_frozen(),
                static_cast<ull>(parity_trace_total()));
  return line;
}

std::string devtrace_ctl_reply(int id, int reset, int arm) {
  // Same order as the parity control: reset, then arm, then report.
  if (reset) device_trace_reset();
  if (arm == 0 || arm == 1) device_trace_arm(arm);
  char line[128];
  std::snprintf(line, sizeof line, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id,
                device_trace_is_armed(), static_cast<ull>(device_trace_total()));
  return line;
}

std::string parity_dump_reply(int id, int count, int transitions) {
  constexpr size_t kTextBytes = 12u << 20;
  // This is 2048 bytes below the buffer size. The limit is tested before each entry, so that much
  // space is still free when the last one starts.
  constexpr size_t kEntryLimit = 12580864;
  // Zero or a negative count becomes 1, and a count above the ring size becomes the ring size.
  const unsigned want = static_cast<unsigned>(clamp(count, 1, int(kParitySlots)));
  auto recs = try_alloc<ParityRecord>(want);
  auto text = try_alloc<char>(kTextBytes);
  if (!recs || !text) return debug_error_reply(id, "oom");
  const unsigned got = parity_trace_get(recs.get(), want);
  platform::TextBuf t(text.get(), kTextBytes);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
        static_cast<ull>(parity_trace_total()), parity_trace_is_armed(), parity_trace_is_frozen(), got);
  unsigned emitted = 0;
  for (unsigned i = 0; i < got && t.size() <= kEntryLimit; ++i) {
    // With transitions set, records A A A B give two entries: the third A with reps 3, then B with
    // reps 1. The reply then says count 4 but emitted 2. Without transitions each record keeps
    // reps 1.
    unsigned reps = 1;
    // A run of identical dispatch records stands as its last record.
    while (transitions && i + 1 < got && same_state(recs[i], recs[i + 1])) ++i, ++reps;
    add_parity_entry(t, emitted == 0, recs[i], reps);
    ++emitted;
  }
  // Emitted stands at the end because folding and the size limit make it unknown until the loop is
  // done.
  t.add("],\"emitted\":%u}\n", emitted);
  return std::string(t.data(), t.size());
}

std::string devtrace_dump_reply(int id, int count, uint64_t lo, uint64_t hi, int src) {
  constexpr size_t kTextBytes = 12u << 20;
  // The limit leaves 256 bytes here instead of 2048, as a device event is one short line.
  constexpr size_t kEntryLimit = 12582656;
  const unsigned want = static_cast<unsigned>(clamp(count, 1, int(kDeviceTraceSlots)));
  auto recs = try_alloc<DeviceTraceRecord>(want);
  auto text = try_alloc<char>(kTextBytes);
  if (!recs || !text) return debug_error_reply(id, "oom");
  const unsigned got = device_trace_get(recs.get(), want);
  platform::TextBuf t(text.get(), kTextBytes);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
        static_cast<ull>(device_trace_total()), device_trace_is_armed(), got);
  unsigned emitted = 0;
  for (unsigned i = 0; i < got && t.size() <= kEntryLimit; ++i) {
    const DeviceTraceRecord& r = recs[i];
    // The cycle window is half open: with lo 100 and hi 200, cycle 100 is kept and 200 is dropped.
    // A negative src accepts every source. Filtering happens after the fetch, so count in the
    // reply is the number examined and emitted the number that passed.
    if (r.cycle < lo || r.cycle >= hi || (src >= 0 && r.source != static_cast<uint32_t>(src))) continue;
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
          emitted ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.frame, r.source,
          device_source_str(r.source), r.detail);
    ++emitted;
  }
  t.add("],\"emitted\":%u}\n", emitted);
  return std::string(t.data(), t.size());
}

std::string starv_ring_reply(int id, int count, int kind) {
  const uint64_t total = starvation_ring_total();
  char head[160];
  // An empty ring answers here, before anything is allocated.
  if (total == 0) {
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[]}\n",
                  id, 0ull, 0);
    return head;
  }
  const int want = clamp(count, 1, 2048);
  auto recs = try_alloc<StarvationRecord>(static_cast<size_t>(want));
  if (!recs) return debug_error_reply(id, "oom");
  int got = 0;
  // Walks back from the newest record. The test comes before the decrement, so the unsigned
  // counter does not wrap inside the loop: a total of 3 visits 2, 1 and 0. The first sequence
  // number no longer held ends the walk.
  for (uint64_t s = total; s-- > 0 && got < want;) {
    StarvationRecord r;
    if (!starvation_ring_get(s, &r)) break;
    // Skipped records do not use up the count, so a filtered request searches further back for its
    // matches.
    if (kind >= 0 && r.kind != static_cast<uint8_t>(kind)) continue;
    recs[got++] = r;
  }
  // The buffer scales with the records found: two records give 2 * 160 + 256 = 576 bytes.
  const size_t cap = 160u * static_cast<size_t>(got) + 256;
  auto text = try_alloc<char>(cap);
  if (!text) return debug_error_reply(id, "oom");
  platform::TextBuf t(text.get(), cap);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[", id,
        static_cast<ull>(total), got);
  // Records were gathered newest first, so counting down prints them oldest first. The room test
  // stops the list before the buffer runs out and keeps space for the closing text.
  for (int i = got - 1; i >= 0 && t.room() >= 192; --i) {
    const StarvationRecord& r = recs[i];
    t.add("%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
          "\"in_exc\":%u}",
          i == got - 1 ? "" : ",", static_cast<ull>(r.seq), unsigned{r.kind}, static_cast<ull>(r.cyc),
          static_cast<ull>(r.us), r.func, r.store_pc, unsigned{r.in_exc});
  }
  t.add("]}\n");
  return std::string(t.data(), t.size());
}
