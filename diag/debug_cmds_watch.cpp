// Debug commands: CD-ROM reads, byte watchpoints, write traces, call focus, freeze check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "audio/psx_sdl_audio.h"
#include "core/dirty_ram_interp.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "diag/debug_args.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_server_steps.h"
#include "diag/write_traces.h"
#include "disc/cdrom.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "platform/text_buf.h"
#include "render_gl/present_rings.h"
#include "render_gl/speed_control.h"

namespace {

using ull = unsigned long long;

// Optional fields: false (out untouched) when the key is absent.
bool hex_field(DebugArgs& args, const char* key, u32* out) {
  if (!args.has(key)) return false;
  *out = args.hex(key, *out);
  // True means the key was present, not that its value was accepted. Callers therefore test
  // args.refused() once all fields are read and before they act on any of them.
  return true;
}
// Unsigned number in C notation (decimal, 0x hexadecimal, leading 0 octal).
bool num_field(DebugArgs& args, const char* key, u64* out) {
  if (!args.has(key)) return false;
  *out = args.number(key, *out);
  return true;
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// A reply built in one heap block: `limit` is where a dump stops adding
// entries, and the block leaves room past it for one more entry and the
// closing text.
struct Reply {
  // Empty until alloc succeeds, so a Reply whose alloc failed must not be filled or sent. The
  // caller can still send an error line instead.
  platform::TextBuf buf{nullptr, 0};
  size_t limit = 0;
  // Built in place at the reply's end: nothing else is appended meanwhile.
  bool alloc(size_t stop_at) {
    // cap goes in as the size wanted and may come back changed, so it is checked again below. For
    // 2 entries of 512 bytes the limit is 1024 and the block is at least 3072.
    size_t cap = stop_at + 2048;
    char* mem = debug_server_line_room(&cap);
    if (!mem || cap < stop_at + 2048) return false;
    buf = platform::TextBuf(mem, cap);
    limit = stop_at;
    return true;
  }
  // Tested before an entry is added, not after. An entry may therefore run past the limit into the
  // 2048 spare bytes, which must hold that entry and the closing text.
  bool room() const { return buf.size() < limit; }
  void send() { debug_server_commit_line(buf.size()); }
};

// With a capacity of 8 and 10 records written, the oldest is 2 and newest_of gives 9. An empty
// ring gives 0 for both, the same as a ring with one record, so readers need the total to tell
// them apart.
u64 oldest_of(u64 total, u64 capacity) { return total < capacity ? 0 : total - capacity; }
u64 newest_of(u64 total) { return total ? total - 1 : 0; }

// The stats reply of a ring that has written `total` records; `ranges` < 0
// leaves that key out.
void send_ring_stats(int id, u64 total, u32 capacity, int ranges) {
  char tail[32] = "";
  // The key is built with its leading comma, so an empty tail leaves valid JSON.
  if (ranges >= 0) std::snprintf(tail, sizeof tail, ",\"ranges\":%d", ranges);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu%s}",
                        id, static_cast<ull>(total), capacity, static_cast<ull>(oldest_of(total, capacity)),
                        static_cast<ull>(newest_of(total)), tail);
}

// Address window of the write-trace dumps: masked physical [lo, hi).
void addr_window(DebugArgs& args, u32* lo, u32* hi) {
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  // Absent fields keep the full range set above. The masks then drop the top three address bits,
  // so 0x80010000 and 0xA0010000 both become 0x00010000, the form in which the ranged trace keeps
  // its own ranges.
  hex_field(args, "addr_lo", lo);
  hex_field(args, "addr_hi", hi);
  *lo &= 0x1FFFFFFFu;
  *hi &= 0x1FFFFFFFu;
}

// Visiting order over a ring with a head (the ranged and all-writes
// traces): the i-th available entry, oldest first or newest first.
u32 ring_slot(u64 total, u32 head, u32 capacity, u64 i, bool newest) {
  // head is the slot to be written next, so the newest record sits just before it. capacity is
  // added before the subtraction to avoid an unsigned wrap: with head 0 and capacity 8, i = 0
  // gives slot 7.
  if (newest) return static_cast<u32>((u64{head} + capacity - 1 - (i % capacity)) % capacity);
  // Until the ring has filled, the oldest record is in slot 0. Afterwards it is at head: with head
  // 3 and capacity 8, i = 5 gives slot 0.
  return total < capacity ? static_cast<u32>(i) : static_cast<u32>((head + i) % capacity);
}

// ---- CD-ROM reads, timing and load acceleration ----

void handle_cd_read_log(int id, const char* request) {
  DebugArgs args(id, request);
  // A negative tail becomes a huge unsigned number in the comparison below and so means no limit
  // other than the 65536 entries.
  const int tail = args.integer("tail", 256);
  const int lba_lo = args.integer("lba_lo", -1);
  const int lba_hi = args.integer("lba_hi", -1);
  const int max_entries = args.integer("max_entries", 65536);
  if (args.refused()) return;
  const u32 total = cd_dma_log_get_total();
  u32 count = total < 65536u ? total : 65536u;
  if (static_cast<u32>(tail) < count) count = static_cast<u32>(tail);
  // The count sent here is the number of log entries examined, not the number listed. It goes out
  // before the filters run, so a client must count the entries itself.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total,
                        static_cast<int>(count));
  int listed = 0;
  // Walks the newest `count` entries in log order: a total of 70000 with the default tail of 256
  // covers 69744 to 69999.
  for (u32 i = total - count; i < total && listed < max_entries; ++i) {
    s32 lba = -1;
    u32 dest = 0, size = 0;
    cd_dma_log_get_entry(i, &lba, &dest, &size);
    // lba starts at -1, so an entry that the getter leaves unfilled is dropped here, as is one
    // logged with a negative lba.
    if (lba < 0) continue;
    // Each bound is inclusive and applies only when it is not negative, so either may be left out.
    if ((lba_lo >= 0 && lba < lba_lo) || (lba_hi >= 0 && lba > lba_hi)) continue;
    debug_server_send_fmt("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", listed ? "," : "", lba, dest,
                          size);
    ++listed;
  }
  debug_server_send_line("]}\n");
}

void handle_cdrom_instant_rate(int id, const char* request) {
  DebugArgs args(id, request);
  const int n = args.integer("n", 0);
  if (args.refused()) return;
  // Only a positive n changes the rate. A request without n is a plain query, and the reply reads
  // the rate back from the drive code instead of echoing n.
  if (n > 0) cdrom_set_instant_rate(n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id,
                        cdrom_get_instant_rate());
}

void handle_cd_overwrite(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
      "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
      id, g_cd_overwrite_count, g_cd_overwrite_first_prev & 0xFF, g_cd_overwrite_first_new & 0xFF,
      g_cd_overwrite_first_frame, g_cd_overwrite_last_prev & 0xFF, g_cd_overwrite_last_new & 0xFF,
      g_cd_overwrite_last_frame);
}

void handle_cdrom_bursts(int id, const char* request) {
  DebugArgs args(id, request);
  // The upper bound must match the size of the bursts array below.
  const int count = args.clamped("count", 32, 1, 128);
  if (args.refused()) return;
  CdReadBurst bursts[128];
  const int got = cdrom_get_bursts(bursts, count);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                        cdrom_get_burst_total(), cdrom_get_instant_rate());
  for (int i = 0; i < got; ++i) {
    const CdReadBurst& b = bursts[i];
    debug_server_send_fmt(
        "%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
        "\"divisor\":%u}",
        i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
        static_cast<ull>(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_send_line("]}\n");
}

void handle_cdrom_timing(int id, const char* request) {
  DebugArgs args(id, request);
  const int reset = args.integer("reset", 0);
  if (args.refused()) return;
  // The reset comes before the statistics are read, so the reply to a reset request shows the
  // state after it.
  if (reset == 1) cdrom_timing_reset();
  char members[2048];
  members[0] = 0;
  const int n = cdrom_timing_stats_json(members, sizeof members);
  // A fragment cut at the buffer's end would not parse: send none then.
  if (n < 0 || n >= static_cast<int>(sizeof members)) members[0] = 0;
  // The members are sent after a comma, so an empty string needs its own form of the reply or the
  // JSON would end in a stray comma.
  if (members[0])
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, members);
  else
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_turbo_loads(int id, const char* request) {
  DebugArgs args(id, request);
  const int n = args.integer("n", -1);
  if (args.refused()) return;
  // Only 0 and 1 are stored. The default of -1, like any other value, leaves the setting alone and
  // turns the request into a query.
  if (n == 0 || n == 1) g_turbo_loads_enabled = n;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}\n", id,
      g_turbo_loads_enabled, cdrom_load_in_progress() ? 1 : 0, fntrace_is_game_started() ? 1 : 0,
      static_cast<ull>(g_turbo_loads_frames));
}

void handle_turbo_audio_sink(int id, const char* request) {
  DebugArgs args(id, request);
  const int n = args.integer("n", -1);
  if (args.refused()) return;
  // Follows the same rule as turbo_loads. The reply tells the setting, enabled, apart from the
  // current state, active.
  if (n == 0 || n == 1) g_turbo_audio_sink_enabled = n;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n",
                        id, g_turbo_audio_sink_enabled, g_turbo_audio_sink_active,
                        static_cast<ull>(g_turbo_audio_sink_frames));
}

void handle_load_transitions(int id, const char* request) {
  DebugArgs args(id, request);
  const u64 count = static_cast<u64>(args.clamped("count", 128, 1, 512));
  if (args.refused()) return;
  const u64 total = load_transition_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, static_cast<ull>(total));
  bool first = true;
  // The smaller of count and total is subtracted, so the start cannot wrap: a total of 40 with
  // count 128 starts at 0.
  for (u64 seq = total - (count < total ? count : total); seq < total; ++seq) {
    LoadTransitionEntry e{};
    // An entry that cannot be fetched is skipped. That may happen to the very first one, which is
    // why the comma follows `first` and not the loop position.
    if (!load_transition_get(seq, &e)) continue;
    debug_server_send_fmt(
        "%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
        first ? "" : ",", static_cast<ull>(seq), e.frame, e.ticks_ms, unsigned{e.read_active},
        unsigned{e.loading}, unsigned{e.turbo}, unsigned{e.load_run});
    first = false;
  }
  debug_server_send_line("]}\n");
}

// ---- Byte watchpoints ----

// The address field of watch and unwatch; false when the request was
// answered (missing or not an address).
bool watch_addr(int id, const char* request, u32* addr) {
  DebugArgs args(id, request);
  if (!args.has("addr")) {
    debug_server_send_error(id, "missing addr");
    return false;
  }
  *addr = args.hex("addr", 0);
  return !args.refused();
}

// Takes the first inactive slot. Duplicates are not looked for, so an address watched twice uses
// two slots and needs two unwatch requests.
void handle_watch(int id, const char* request) {
  u32 addr = 0;
  if (!watch_addr(id, request, &addr)) return;
  for (int i = 0; i < kWatchSlots; ++i) {
    WatchpointSlot& w = s_watchpoints[i];
    if (w.active) continue;
    w.addr = addr;
    // The current byte is stored as the starting value, so the slot does not begin with one left
    // by its previous use.
    w.value = static_cast<u8>(psx_read_byte(addr));
    w.active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
    return;
  }
  // The 8 in this text is written out, so it has to change together with kWatchSlots.
  debug_server_send_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* request) {
  u32 addr = 0;
  if (!watch_addr(id, request, &addr)) return;
  for (WatchpointSlot& w : s_watchpoints) {
    // Addresses are compared exactly as given, without a mask. A watch set on 0x80010000 is not
    // found by an unwatch for 0x00010000.
    if (w.active && w.addr == addr) {
      w.active = 0;
      return send_ok(id);
    }
  }
  debug_server_send_error(id, "watchpoint not found");
}

// ---- Ranged write trace ----

void set_ranged_armed() { write_trace_set_armed(kArmRanged, s_wtrace_range_count > 0); }

// The lo and hi fields of wtrace_add and wtrace_range; false when the
// request was answered (a field missing or not an address).
bool range_fields(int id, const char* request, u32* lo, u32* hi) {
  // Each missing field gets its own error, and a malformed one is covered by args.refused(). On
  // false the caller must return at once, because the client already has its answer.
  DebugArgs args(id, request);
  if (!args.has("lo")) {
    debug_server_send_error(id, "missing lo");
    return false;
  }
  if (!args.has("hi")) {
    debug_server_send_error(id, "missing hi");
    return false;
  }
  *lo = args.hex("lo", 0);
  *hi = args.hex("hi", 0);
  return !args.refused();
}

void handle_wtrace_add(int id, const char* request) {
  if (s_wtrace_range_count >= kWtraceMaxRanges) return debug_server_send_error(id, "max ranges reached");
  u32 lo = 0, hi = 0;
  if (!range_fields(id, request, &lo, &hi)) return;
  // The ranges fill slots 0 to count - 1 without gaps, so the old count is the next free slot. The
  // limit was checked on entry, before any field was read.
  const int slot = s_wtrace_range_count++;
  s_wtrace_ranges[slot] = {lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
  // Must follow each change of the count, because the ranged recorder is armed exactly when at
  // least one range exists.
  set_ranged_armed();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                        s_wtrace_ranges[slot].lo, s_wtrace_ranges[slot].hi);
}

void handle_wtrace_del(int id, const char* request) {
  DebugArgs args(id, request);
  const int slot = args.integer("slot", -1);
  if (args.refused()) return;
  if (slot < 0 || slot >= s_wtrace_range_count) return debug_server_send_error(id, "invalid slot");
  // Closes the gap so the ranges stay dense. Deleting slot 0 of 3 moves two ranges down, and the
  // former slots 1 and 2 become 0 and 1, so a client must not reuse slot numbers it noted earlier.
  std::memmove(&s_wtrace_ranges[slot], &s_wtrace_ranges[slot + 1],
               sizeof(WriteTraceRange) * static_cast<size_t>(s_wtrace_range_count - slot - 1));
  --s_wtrace_range_count;
  // Deleting the last range disarms the recorder here.
  set_ranged_armed();
  send_ok(id);
}

// Also stops the boot, all-writes and transition recorders, so a client
// can hand the store path back to its quick form.
void handle_wtrace_disarm_all(int id, const char*) {
  s_wtrace_range_count = 0;
  // Only the ranged list is emptied, just above. The ranges of the boot and transition traces
  // stay, and their resets can arm those recorders again.
  write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, false);
  send_ok(id);
}

// Replaces the whole range list with a single range, where wtrace_add appends one.
void handle_wtrace_range(int id, const char* request) {
  u32 lo = 0, hi = 0;
  if (!range_fields(id, request, &lo, &hi)) return;
  lo &= 0x1FFFFFFFu;
  hi &= 0x1FFFFFFFu;
  s_wtrace_ranges[0] = {lo, hi};
  // Equal bounds describe an empty range, so they clear the list, and the call below then disarms
  // the recorder. A request with lo and hi both 0 thus switches the trace off.
  s_wtrace_range_count = lo != hi ? 1 : 0;
  set_ranged_armed();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_wtrace_ranges(int id, const char*) {
  // 64 ranges take about 3 KB of text.
  char text[4096];
  platform::TextBuf b(text, sizeof text);
  // The array index is sent as the slot, which is the number wtrace_del expects.
  b.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wtrace_range_count);
  for (int i = 0; i < s_wtrace_range_count; ++i)
    b.add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s_wtrace_ranges[i].lo,
          s_wtrace_ranges[i].hi);
  b.add("]}");
  debug_server_send_line(b.data());
}

void handle_wtrace_clear(int id, const char*) {
  // The sequence number tells write_trace_zero how much of the ring was used, so this must run
  // before the counter is reset. Ranges and arming are left alone, and recording goes on from slot
  // 0.
  write_trace_zero(s_wtrace, sizeof(WriteTraceEntry), s_wtrace_seq, kWtraceSlots);
  s_wtrace_seq = 0;
  s_wtrace_head = 0;
  send_ok(id);
}

// Writes the fields common to the ranged and boot dumps and leaves the JSON object open. The
// caller must append its own fields and the closing brace.
void add_full_entry_head(platform::TextBuf& b, const WriteTraceEntry& e, bool first) {
  b.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
        "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
        "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
        "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\"",
        first ? "" : ",", static_cast<ull>(e.seq), e.addr, e.old, e.nw, e.ra, e.func, e.pc, e.cpu_pc, e.sp, e.v0,
        e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1);
}

// The fields the write-trace dumps share, read before a dump starts.
struct DumpQuery {
  u32 lo = 0, hi = 0xFFFFFFFFu;
  int count = 256;
  bool newest = false;
};
// Reads the shared fields but does not test args.refused(). The handler does that after its own
// fields, so one check covers them all.
DumpQuery read_dump(DebugArgs& args, int count_max) {
  DumpQuery q;
  addr_window(args, &q.lo, &q.hi);
  // The minimum of 1 matters to the transition dump, which subtracts a constant from its size. The
  // maximum bounds the reply: 2048 entries of 512 bytes make a limit of 1 MiB.
  q.count = args.clamped("count", 256, 1, count_max);
  q.newest = args.flag("newest", false);
  return q;
}

// Walks the ranged trace through ring_slot in the chosen direction, filters by address and frame,
// and writes matches straight into the server's line. The query is passed by value, as the
// coroutine outlives its handler.
DEBUG_STEPS wtrace_dump_steps(int id, DumpQuery q, int frame_lo, int frame_hi) {
  const DebugRingHold hold(write_traces_hold);
  // Errors are sent before alloc succeeds. After that the line is being built in place and nothing
  // else may be appended to it.
  if (!s_wtrace) co_return debug_server_send_error(id, "trace not initialized");
  const u32 lo = q.lo, hi = q.hi;
  const int count = q.count;
  const bool newest = q.newest;
  Reply r;
  if (!r.alloc(size_t(count) * 512)) co_return debug_server_send_error(id, "oom");
  const u64 total = s_wtrace_seq;
  const u64 available = total < kWtraceSlots ? total : kWtraceSlots;
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, static_cast<ull>(total),
            static_cast<unsigned>(available));
  unsigned emitted = 0;
  // Three limits end the scan: the records held, the count asked for and the room left. Records
  // that are filtered out use up neither count nor room.
  for (u64 i = 0; i < available && emitted < unsigned(count) && r.room(); ++i) {
    co_await debug_pace();
    const WriteTraceEntry& e = s_wtrace[ring_slot(total, s_wtrace_head, kWtraceSlots, i, newest)];
    if (e.addr < lo || e.addr >= hi) continue;
    // The frame bounds are inclusive, and a negative one is ignored, which is how an absent field
    // arrives here.
    if ((frame_lo >= 0 && e.frame < u32(frame_lo)) || (frame_hi >= 0 && e.frame > u32(frame_hi))) continue;
    add_full_entry_head(r.buf, e, emitted == 0);
    r.buf.add(",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\","
              "\"s5\":\"0x%08X\",\"frame\":%u,\"w\":%u,\"dma_ch\":%d}",
              e.s0, e.s1, e.s2, e.s3, e.s4, e.s5, e.frame, unsigned{e.w}, int{e.dma_ch});
    ++emitted;
  }
  r.buf.add("],\"emitted\":%u}", emitted);
  r.send();
}

DEBUG_HANDLER(wtrace_dump) {
  DebugArgs args(id, request);
  const int frame_lo = args.integer("frame_lo", -1);
  const int frame_hi = args.integer("frame_hi", -1);
  const DumpQuery q = read_dump(args, 2048);
  if (args.refused()) return;
  debug_reply_in_steps(wtrace_dump_steps(id, q, frame_lo, frame_hi));
}

void handle_wtrace_stats(int id, const char*) {
  send_ring_stats(id, s_wtrace_seq, kWtraceSlots, s_wtrace_range_count);
}

// ---- Boot, all-writes and transition traces ----

DEBUG_STEPS wtrace_boot_dump_steps(int id, DumpQuery q) {
  const DebugRingHold hold(write_traces_hold);
  if (!s_wtrace_boot) co_return debug_server_send_error(id, "boot trace not initialized");
  const u32 lo = q.lo, hi = q.hi;
  const int count = q.count;
  const bool newest = q.newest;
  Reply r;
  if (!r.alloc(size_t(count) * 512)) co_return debug_server_send_error(id, "oom");
  const u32 stored = s_wtrace_boot_count;
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id,
            static_cast<ull>(s_wtrace_boot_total), stored);
  unsigned emitted = 0;
  for (u32 i = 0; i < stored && emitted < unsigned(count) && r.room(); ++i) {
    co_await debug_pace();
    // With 10 records stored, newest order reads index 9 first and 0 last.
    const WriteTraceEntry& e = s_wtrace_boot[newest ? stored - 1 - i : i];
    if (e.addr < lo || e.addr >= hi) continue;
    add_full_entry_head(r.buf, e, emitted == 0);
    r.buf.add(",\"frame\":%u,\"w\":%u}", e.frame, unsigned{e.w});
    ++emitted;
  }
  r.buf.add("],\"emitted\":%u}", emitted);
  r.send();
}

DEBUG_HANDLER(wtrace_boot_dump) {
  DebugArgs args(id, request);
  const DumpQuery q = read_dump(args, 1024);
  if (args.refused()) return;
  debug_reply_in_steps(wtrace_boot_dump_steps(id, q));
}

// What the boot trace shows about one address. The first_ fields are set once and the last_ fields
// on each write, while the first_nonzero_ fields mean something only when nonzero_writes is above
// 0.
struct BootWriteSummary {
  int used;
  u32 addr;
  u64 writes, first_seq, last_seq;
  u32 first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func, first_frame, last_frame,
      first_w, last_w, nonzero_writes, min_new, max_new, or_new;
  int has_ff, has_ffff;
  u64 first_nonzero_seq;
  u32 first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
  u32 transition_count;
  u32 transitions[8];
};

// Folds one write into the summary of its address. Writes of 0, 5, 5 and 7 give writes 4,
// nonzero_writes 3, min 0, max 7, or_new 7, and transitions 0, 5, 7 with a transition_count of 3.
// The first value counts as a transition.
void summarise(BootWriteSummary& s, const WriteTraceEntry& e, bool fresh) {
  if (fresh) {
    // The record array is allocated without initial values, so the first write to an address has
    // to clear the whole record.
    s = BootWriteSummary{};
    s.used = 1;
    s.addr = e.addr;
    s.first_seq = e.seq;
    s.first_new = e.nw;
    s.first_pc = e.pc;
    s.first_ra = e.ra;
    s.first_func = e.func;
    s.first_frame = e.frame;
    s.first_w = e.w;
    s.min_new = s.max_new = s.or_new = e.nw;
    s.transitions[0] = e.nw;
    s.transition_count = 1;
  } else if (s.last_new != e.nw) {
    // Only the first 8 values are kept, but the count goes on, so a client can see that the list
    // was cut. This comparison needs the previous last_new, which is overwritten further down.
    if (s.transition_count < 8) s.transitions[s.transition_count] = e.nw;
    ++s.transition_count;
  }
  ++s.writes;
  s.last_seq = e.seq;
  s.last_new = e.nw;
  s.last_pc = e.pc;
  s.last_ra = e.ra;
  s.last_func = e.func;
  s.last_frame = e.frame;
  s.last_w = e.w;
  if (e.nw < s.min_new) s.min_new = e.nw;
  if (e.nw > s.max_new) s.max_new = e.nw;
  s.or_new |= e.nw;
  if (e.nw == 0xFF) s.has_ff = 1;
  if (e.nw == 0xFFFF) s.has_ffff = 1;
  if (e.nw != 0) {
    // The old count is tested, so the block runs for the first nonzero write alone.
    if (s.nonzero_writes++ == 0) {
      s.first_nonzero_seq = e.seq;
      s.first_nonzero_new = e.nw;
      s.first_nonzero_pc = e.pc;
      s.first_nonzero_frame = e.frame;
    }
  }
}

// Makes one pass over the boot trace, grouping writes by address, and formats the groups
// afterwards. The hash table maps an address to an index in recs, and recs keeps the order of
// first appearance for the reply.
DEBUG_STEPS wtrace_boot_summary_steps(int id, u32 lo, u32 hi, int max_addrs) {
  const DebugRingHold hold(write_traces_hold);
  if (!s_wtrace_boot) co_return debug_server_send_error(id, "boot trace not initialized");
  // Records in order of first appearance, found through an address hash.
  constexpr u32 kHashSlots = 4096;
  std::unique_ptr<BootWriteSummary[]> recs(new (std::nothrow) BootWriteSummary[size_t(max_addrs)]);
  std::unique_ptr<s16[]> index(new (std::nothrow) s16[kHashSlots]);
  if (!recs || !index) co_return debug_server_send_error(id, "oom");
  // Filling with 0xFF bytes makes each s16 equal to -1, which marks an empty slot.
  std::memset(index.get(), 0xFF, sizeof(s16) * kHashSlots);
  int distinct = 0;
  bool overflow = false;
  for (u32 i = 0; i < s_wtrace_boot_count; ++i) {
    co_await debug_pace();
    const WriteTraceEntry& e = s_wtrace_boot[i];
    if (e.addr < lo || e.addr >= hi) continue;
    // The shift keeps the top 12 bits of the product, which is exactly 0 to 4095, so it has to
    // change with kHashSlots. Address 1 lands in slot 0x9E3. Collisions step to the next slot, and
    // the search ends because at most 1024 of the 4096 slots are ever filled.
    u32 h = (e.addr * 0x9E3779B1u) >> 20;
    while (index[h] >= 0 && recs[index[h]].addr != e.addr) h = (h + 1) & (kHashSlots - 1);
    if (index[h] >= 0) {
      summarise(recs[index[h]], e, false);
    } else if (distinct >= max_addrs) {
      // Once the limit is reached new addresses are dropped and only flagged, but addresses
      // already listed still take in their later writes.
      overflow = true;
    } else {
      index[h] = static_cast<s16>(distinct);
      summarise(recs[distinct++], e, true);
    }
  }
  Reply r;
  // Allocated after the scan, when the number of addresses is known. With none found the limit is
  // 0, and the spare bytes still hold the header and the closing text.
  if (!r.alloc(size_t(distinct) * 768)) co_return debug_server_send_error(id, "oom");
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[", id,
            static_cast<ull>(s_wtrace_boot_total), s_wtrace_boot_count, distinct, overflow ? "true" : "false");
  for (int i = 0; i < distinct && r.room(); ++i) {
    const BootWriteSummary& s = recs[i];
    r.buf.add("%s{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
              "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
              "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
              "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
              "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
              i ? "," : "", s.addr, static_cast<ull>(s.writes), static_cast<ull>(s.first_seq),
              static_cast<ull>(s.last_seq), s.first_new, s.last_new, s.first_pc, s.last_pc, s.first_ra, s.last_ra,
              s.first_func, s.last_func, s.first_frame, s.last_frame, s.first_w, s.last_w, s.nonzero_writes,
              s.min_new, s.max_new, s.or_new, s.has_ff ? "true" : "false", s.has_ffff ? "true" : "false");
    // Left out for an address that received only zeros, where these fields would hold cleared
    // values and not a real record.
    if (s.nonzero_writes > 0)
      r.buf.add(",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
                "\"first_nonzero_frame\":%u",
                static_cast<ull>(s.first_nonzero_seq), s.first_nonzero_new, s.first_nonzero_pc,
                s.first_nonzero_frame);
    r.buf.add(",\"transitions\":[");
    // transition_count may exceed the array, so the loop is cut to the 8 values stored.
    const u32 n = s.transition_count < 8 ? s.transition_count : 8;
    for (u32 t = 0; t < n; ++t) r.buf.add("%s\"0x%08X\"", t ? "," : "", s.transitions[t]);
    r.buf.add("],\"transition_count\":%u}", s.transition_count);
  }
  r.buf.add("]}");
  r.send();
}

DEBUG_HANDLER(wtrace_boot_summary) {
  DebugArgs args(id, request);
  u32 lo, hi;
  addr_window(args, &lo, &hi);
  // The maximum of 1024 keeps the hash table at most a quarter full and the indexes within an s16.
  // Raising it means checking both.
  const int max_addrs = args.clamped("max_addrs", 256, 1, 1024);
  if (args.refused()) return;
  debug_reply_in_steps(wtrace_boot_summary_steps(id, lo, hi, max_addrs));
}

void handle_wtrace_boot_stats(int id, const char*) {
  // Has its own format instead of send_ring_stats, because this trace reports how many records it
  // stored and whether it is full.
  const u64 t = s_wtrace_boot_total;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%u,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"full\":%s}",
      id, static_cast<ull>(t), s_wtrace_boot_count, kWtraceBootSlots, static_cast<ull>(newest_of(t)),
      s_wtrace_boot_range_count, s_wtrace_boot_count >= kWtraceBootSlots ? "true" : "false");
}

// The resets start a fresh recording: they arm their trace.
void handle_wtrace_boot_reset(int id, const char*) {
  // The stored count goes in before it is reset, as it tells how much to clear. The recorder is
  // armed last, when memory and counters are already empty.
  write_trace_zero(s_wtrace_boot, sizeof(WriteTraceEntry), s_wtrace_boot_count, kWtraceBootSlots);
  s_wtrace_boot_total = 0;
  s_wtrace_boot_count = 0;
  write_trace_set_armed(kArmBoot, true);
  send_ok(id);
}

DEBUG_STEPS wtrace_all_dump_steps(int id, DumpQuery q) {
  const DebugRingHold hold(write_traces_hold);
  if (!s_wtrace_all) co_return debug_server_send_error(id, "wtrace_all not initialized");
  const u32 lo = q.lo, hi = q.hi;
  const int count = q.count;
  const bool newest = q.newest;
  Reply r;
  // These entries are much shorter than those of the ranged trace, so 200 bytes each are enough
  // for the limit.
  if (!r.alloc(size_t(count) * 200)) co_return debug_server_send_error(id, "oom");
  const u64 total = s_wtrace_all_seq;
  const u64 available = total < kWtraceAllSlots ? total : kWtraceAllSlots;
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, static_cast<ull>(total),
            static_cast<unsigned>(available));
  unsigned emitted = 0;
  for (u64 i = 0; i < available && emitted < unsigned(count) && r.room(); ++i) {
    co_await debug_pace();
    const WriteAllEntry& e = s_wtrace_all[ring_slot(total, s_wtrace_all_head, kWtraceAllSlots, i, newest)];
    if (e.addr < lo || e.addr >= hi) continue;
    r.buf.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
              "\"frame\":%u,\"w\":%u}",
              emitted ? "," : "", static_cast<ull>(e.seq), e.addr, e.nw, e.pc, e.ra, e.frame, unsigned{e.w});
    ++emitted;
  }
  r.buf.add("],\"emitted\":%u}", emitted);
  r.send();
}

DEBUG_HANDLER(wtrace_all_dump) {
  DebugArgs args(id, request);
  const DumpQuery q = read_dump(args, 2048);
  if (args.refused()) return;
  debug_reply_in_steps(wtrace_all_dump_steps(id, q));
}

void handle_wtrace_all_stats(int id, const char*) { send_ring_stats(id, s_wtrace_all_seq, kWtraceAllSlots, -1); }

void handle_wtrace_all_reset(int id, const char*) {
  write_trace_zero(s_wtrace_all, sizeof(WriteAllEntry), s_wtrace_all_seq, kWtraceAllSlots);
  s_wtrace_all_seq = 0;
  // This ring keeps a head apart from its sequence number, and ring_slot relies on both, so they
  // must be reset together.
  s_wtrace_all_head = 0;
  write_trace_set_armed(kArmAll, true);
  send_ok(id);
}

// Finds slots from the sequence number alone, without a head. seq_lo sets the start for
// oldest-first order, while newest-first order ignores it and runs back to the oldest record held.
DEBUG_STEPS wtrace_trans_dump_steps(int id, DumpQuery q, bool has_seq_lo, u64 seq_lo) {
  const DebugRingHold hold(write_traces_hold);
  if (!s_wtrace_trans) co_return debug_server_send_error(id, "wtrace_trans not initialized");
  const u32 lo = q.lo, hi = q.hi;
  const int count = q.count;
  const bool newest = q.newest;
  const u64 total = s_wtrace_trans_seq;
  const u64 available = total < kWtraceTransSlots ? total : kWtraceTransSlots;
  const u64 oldest = total - available;
  // Clamps into the held range. A seq_lo beyond the end becomes total, which gives an empty list
  // and not an error.
  seq_lo = !has_seq_lo ? oldest : seq_lo < oldest ? oldest : seq_lo > total ? total : seq_lo;
  Reply r;
  // count is at least 1, so the limit is 256 bytes or more and the subtraction cannot wrap.
  if (!r.alloc(size_t(count) * 448 - 192)) co_return debug_server_send_error(id, "oom");
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(total),
            static_cast<ull>(available));
  int emitted = 0;
  const u64 start = newest ? oldest : seq_lo;
  for (u64 i = 0; start + i < total && emitted < count && r.room(); ++i) {
    co_await debug_pace();
    // i counts steps from either end. With total 100 and seq_lo 40 the loop visits 40 to 99, and
    // newest first it starts at 99.
    const u64 seq = newest ? total - 1 - i : seq_lo + i;
    const WriteTransEntry& e = s_wtrace_trans[seq % kWtraceTransSlots];
    if (e.addr < lo || e.addr >= hi) continue;
    r.buf.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\","
              "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
              "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
              emitted ? "," : "", static_cast<ull>(e.seq), e.addr, e.old, e.nw, e.pc, e.func, e.ra, e.sp, e.s0,
              e.s1, e.s2, e.s3, e.stk20, e.stk40, e.frame, unsigned{e.w});
    ++emitted;
  }
  r.buf.add("],\"emitted\":%d}", emitted);
  r.send();
}

DEBUG_HANDLER(wtrace_trans_dump) {
  DebugArgs args(id, request);
  const DumpQuery q = read_dump(args, 2048);
  u64 seq_lo = 0;
  const bool has_seq_lo = num_field(args, "seq_lo", &seq_lo);
  if (args.refused()) return;
  debug_reply_in_steps(wtrace_trans_dump_steps(id, q, has_seq_lo, seq_lo));
}

void handle_wtrace_trans_stats(int id, const char*) {
  send_ring_stats(id, s_wtrace_trans_seq, kWtraceTransSlots, s_wtrace_trans_range_count);
}

void handle_wtrace_trans_reset(int id, const char*) {
  write_trace_zero(s_wtrace_trans, sizeof(WriteTransEntry), s_wtrace_trans_seq, kWtraceTransSlots);
  s_wtrace_trans_seq = 0;
  write_trace_set_armed(kArmTrans, true);
  send_ok(id);
}

// ---- Call focus ----

// The fields of call_focus_dump, read before the dump starts.
struct CallFocusQuery {
  bool has_seq_lo = false, has_seq_hi = false;
  u64 seq_lo = 0, seq_hi = 0;
  u32 func_lo = 0, func_hi = 0xFFFFFFFFu;
  // Frames here are a half-open range, unlike the inclusive frame bounds of wtrace_dump. To select
  // frame 50 alone, send 50 and 51.
  u64 frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  int count = 128;
  bool newest = false;
};

// Dumps recorded calls within a window of sequence numbers, then filters them by function and
// frame. The header returns the clamped window, so a client can see which part of its request was
// still held.
DEBUG_STEPS call_focus_dump_steps(int id, CallFocusQuery q) {
  const DebugRingHold hold(write_traces_hold);
  if (!s_call_focus) co_return debug_server_send_error(id, "call_focus not initialized");
  const u64 total = s_call_focus_seq;
  const u64 available = total < kCallFocusSlots ? total : kCallFocusSlots;
  const u64 oldest = total - available;
  auto clamp_seq = [&](u64 v) { return v < oldest ? oldest : v > total ? total : v; };
  const u64 seq_lo = q.has_seq_lo ? clamp_seq(q.seq_lo) : oldest, seq_hi = q.has_seq_hi ? clamp_seq(q.seq_hi) : total;
  const u32 func_lo = q.func_lo, func_hi = q.func_hi;
  const u64 frame_lo = q.frame_lo, frame_hi = q.frame_hi;
  const int count = q.count;
  const bool newest = q.newest;
  Reply r;
  if (!r.alloc(size_t(count) * 1280 - 1024)) co_return debug_server_send_error(id, "oom");
  r.buf.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,"
            "\"seq_hi\":%llu,\"entries\":[",
            id, static_cast<ull>(total), static_cast<ull>(available), static_cast<ull>(oldest),
            static_cast<ull>(seq_lo), static_cast<ull>(seq_hi));
  int emitted = 0;
  // An inverted window gives a span of 0, and so an empty list, instead of a wrapped count.
  const u64 span = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
  for (u64 i = 0; i < span && emitted < count && r.room(); ++i) {
    co_await debug_pace();
    // seq_hi is exclusive: for a window of 10 to 20 the newest-first order visits 19 down to 10.
    const u64 seq = newest ? seq_hi - 1 - i : seq_lo + i;
    const CallFocusEntry& e = s_call_focus[seq % kCallFocusSlots];
    // Skips a slot whose stored number differs from the one asked for, since it holds some other
    // record.
    if (e.seq != seq) continue;
    if (e.func < func_lo || e.func >= func_hi || e.frame < frame_lo || e.frame >= frame_hi) continue;
    r.buf.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,"
              "\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\","
              "\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\","
              "\"stk18\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\"",
              emitted ? "," : "", static_cast<ull>(e.seq), e.func, e.ra, e.pc, e.frame, e.sp, e.v0, e.v1, e.a0,
              e.a1, e.a2, e.a3, e.t0, e.t1, e.s0, e.s1, e.s2, e.s3, e.stk10, e.stk14, e.stk18, e.stk20, e.stk40);
    r.buf.add(",\"obj\":\"0x%08X\",\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\",\"obj18\":\"0x%08X\","
              "\"obj30\":\"0x%08X\",\"obj30_0\":%u,\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,\"obj36\":%u,"
              "\"obj37\":%u,\"obj38\":%u,\"obj3c\":\"0x%08X\",\"obj40\":\"0x%08X\",\"obj44\":%u,\"obj45\":%u,"
              "\"obj46\":%u,\"obj49\":%u,\"obj4a\":%u,\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,\"obje4\":%u,"
              "\"obje5\":%u,\"obje6\":%u,\"obje8\":%u,\"obje9\":%u,\"objea\":%u}",
              e.obj, e.obj10, e.obj14, e.obj18, e.obj30, e.obj30_0, e.obj30_1, e.obj34, e.obj35, e.obj36,
              e.obj37, e.obj38, e.obj3c, e.obj40, e.obj44, e.obj45, e.obj46, e.obj49, e.obj4a, e.obj50, e.obje0,
              e.obje3, e.obje4, e.obje5, e.obje6, e.obje8, e.obje9, e.objea);
    ++emitted;
  }
  r.buf.add("],\"emitted\":%d}", emitted);
  r.send();
}

DEBUG_HANDLER(call_focus_dump) {
  DebugArgs args(id, request);
  CallFocusQuery q;
  q.has_seq_lo = num_field(args, "seq_lo", &q.seq_lo);
  q.has_seq_hi = num_field(args, "seq_hi", &q.seq_hi);
  u32 func = 0;
  if (hex_field(args, "func", &func)) {
    // A single func becomes the range from func to func + 1, so the dump needs only one test. When
    // func is given, func_lo and func_hi are not read.
    q.func_lo = func;
    q.func_hi = func + 1;
  } else {
    hex_field(args, "func_lo", &q.func_lo);
    hex_field(args, "func_hi", &q.func_hi);
  }
  num_field(args, "frame_lo", &q.frame_lo);
  num_field(args, "frame_hi", &q.frame_hi);
  q.count = args.clamped("count", 128, 1, 512);
  q.newest = args.flag("newest", false);
  if (args.refused()) return;
  debug_reply_in_steps(call_focus_dump_steps(id, q));
}

void handle_call_focus_stats(int id, const char*) { send_ring_stats(id, s_call_focus_seq, kCallFocusSlots, -1); }

// Clears the ring but, unlike the boot, all-writes and transition resets, touches no arming.
void handle_call_focus_reset(int id, const char*) {
  write_trace_zero(s_call_focus, sizeof(CallFocusEntry), s_call_focus_seq, kCallFocusSlots);
  s_call_focus_seq = 0;
  send_ok(id);
}

// ---- Freeze check and capture freeze frame ----

void handle_freeze_check(int id, const char* request) {
  DebugArgs args(id, request);
  const int window = args.clamped("window", 256, 1, 65536);
  if (args.refused()) return;
  u64 checks = 0, entries = 0, reentry = 0;
  s32 dispatches = 0, in_exc = 0, cooldown = 0;
  psx_get_freeze_diag(&checks, &dispatches, &in_exc, &cooldown, &entries, &reentry);
  int sio_pending = 0, card_active = 0;
  s32 sio_countdown = 0;
  u16 sio_stat = 0, sio_ctrl = 0;
  sio_get_freeze_diag(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &card_active);
  const SioIrqRecord* irq_ring = nullptr;
  u32 irq_index = 0;
  const u32 sio_irq_total = sio_get_irq_ring(&irq_ring, &irq_index);

  HotHistogram h;
  // Read once and used for both the histogram's end and fn_entry_total in the reply, so the two
  // figures agree.
  const u64 end = debug_fn_entry_total();
  hot_function_histogram(end, window, debug_fn_entry_func, &h);

  char text[8192];
  platform::TextBuf b(text, sizeof text);
  b.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
        "\"dispatch_count\":%d,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
        "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\"",
        id, g_debug_current_func_addr, g_debug_last_store_pc, static_cast<ull>(checks), dispatches, in_exc,
        cooldown, static_cast<ull>(entries), static_cast<ull>(reentry), sio_pending, sio_countdown,
        unsigned{sio_stat}, unsigned{sio_ctrl}, card_active, i_stat, i_mask);
  // Nothing in this runtime sets the asynchronous resume pc, so its set count is 0.
  b.add(",\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":%llu,"
        "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
        "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu",
        g_async_rfe_resume_pc, g_dirty_safe_resume_pc, 0ull, static_cast<ull>(g_async_rfe_fire_count),
        static_cast<ull>(g_sentinel_reach_dirty), static_cast<ull>(g_sentinel_reach_traps), g_sentinel_reach_async,
        static_cast<ull>(g_dirty_ram_blocks_run), static_cast<ull>(g_dirty_ram_insns_run),
        static_cast<ull>(g_dirty_ram_aborts), static_cast<ull>(g_dirty_ram_guard_yields));
  b.add(",\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
        "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
        "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,\"fn_entry_total\":%llu",
        static_cast<ull>(g_slice_fired), static_cast<ull>(g_slice_irq_taken), g_slice_last_block,
        g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat,
        g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable, static_cast<ull>(end));
  // paused, step_count and run_to are constant zeros in the format text. recent_total is the
  // number of entries actually examined, which can be lower than window.
  b.add(",\"sio_irq_total\":%u,\"sio_byte_seq\":%d,\"mc_max_state\":%d,\"mc_aborts\":%u,\"mc_read_done\":%u,"
        "\"tx_writes\":%u,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,"
        "\"client_connected\":%d,\"window\":%d,\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\","
        "\"recent_total\":%u",
        sio_irq_total, sio_get_seq(), sio_get_mc_max_state(), sio_get_mc_abort_count(), sio_get_mc_read_done(),
        sio_get_tx_writes(), static_cast<ull>(psx_get_cycle_count()), static_cast<ull>(s_frame_count),
        debug_server_is_connected() ? 1 : 0, window, h.min, h.max, h.examined);
  b.add(",\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
        "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":%llu,"
        "\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[",
        static_cast<ull>(g_pczero_count), g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
        g_pczero_dirty_safe, static_cast<ull>(g_nestgate_depth), static_cast<ull>(g_nestgate_rfepend),
        static_cast<ull>(g_nestgate_escreason), static_cast<ull>(g_nestgate_iec));
  // Stops 64 bytes before the end of the 8192-byte buffer. A row takes under 40 bytes, so one more
  // row and the closing text still fit.
  for (int i = 0; i < h.used && b.size() < 8128; ++i)
    b.add("%s{\"func\":\"0x%08X\",\"count\":%u}", i ? "," : "", h.slots[i].func, h.slots[i].count);
  b.add("]}");
  debug_server_send_line(b.data());
}

void handle_capture_freeze(int id, const char* request) {
  DebugArgs args(id, request);
  const int frame = args.integer("frame", -1);
  if (args.refused()) return;
  // A negative or absent frame only queries the setting, while 0 is stored and means no freeze.
  if (frame >= 0) g_capture_freeze_frame = static_cast<u32>(frame);
  const u32 cur = static_cast<u32>(s_frame_count);
  // Subtracting 1 in unsigned arithmetic handles the off state without a second test: 0 becomes
  // 0xFFFFFFFF, which is not below any frame number. A freeze frame of 100 gives 99 < cur, which
  // is true from frame 100 on.
  const int frozen = (g_capture_freeze_frame - 1u) < cur ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                        g_capture_freeze_frame, cur, frozen);
}

}  // namespace

// Counts function entries over the last `window` records in 16 slots, reading them through `get`
// so it is not tied to one ring. Counts are approximate when more than 16 functions appear,
// because a slot can be handed over. min, max and examined cover every entry read.
void hot_function_histogram(u64 end, int window, bool (*get)(u64 seq, u32* func), HotHistogram* out) {
  HotHistogram& h = *out;
  h = HotHistogram{};
  // A window longer than the history starts at 0: end 100 with window 256 examines 0 to 99.
  const u64 start = u64(window) < end ? end - u64(window) : 0;
  for (u64 s = start; s < end; ++s) {
    u32 f = 0;
    if (!get(s, &f)) continue;
    // The first entry read sets both min and max, as the zeros from the reset would otherwise hold
    // min at 0.
    if (h.examined++ == 0) h.min = h.max = f;
    if (f < h.min) h.min = f;
    if (f > h.max) h.max = f;
    int hit = -1;
    for (int i = 0; i < h.used && hit < 0; ++i)
      if (h.slots[i].func == f) hit = i;
    if (hit >= 0) {
      ++h.slots[hit].count;
    } else if (h.used < 16) {
      h.slots[h.used++] = {f, 1};
    } else {
      // Only a slot seen once may give way; the lowest-numbered such.
      int low = 0;
      // The strict comparison keeps the lowest-numbered slot on a tie. If each slot has been seen
      // twice or more, the new function gets no slot and shows only in min, max and examined.
      for (int i = 1; i < 16; ++i)
        if (h.slots[i].count < h.slots[low].count) low = i;
      if (h.slots[low].count <= 1) h.slots[low] = {f, 1};
    }
  }
  // Stable: equal counts keep their slot order.
  for (int i = 1; i < h.used; ++i)
    for (int j = i; j > 0 && h.slots[j].count > h.slots[j - 1].count; --j) std::swap(h.slots[j], h.slots[j - 1]);
}

// Maps command names to handlers, and the null pair marks the end, so new rows go above it. Some
// handlers have two names: wtrace_arm and wtrace_add, wtrace_disarm and wtrace_del, and
// wtrace_reset and wtrace_clear do the same work.
const debug_command g_debug_cmds_watch[] = {
    {"watch", handle_watch},
    {"unwatch", handle_unwatch},
    {"wtrace_arm", handle_wtrace_add},
    {"wtrace_disarm", handle_wtrace_del},
    {"wtrace_disarm_all", handle_wtrace_disarm_all},
    {"wtrace_reset", handle_wtrace_clear},
    {"wtrace_ranges", handle_wtrace_ranges},
    {"wtrace_dump", handle_wtrace_dump},
    {"wtrace_stats", handle_wtrace_stats},
    {"wtrace_boot_dump", handle_wtrace_boot_dump},
    {"wtrace_boot_summary", handle_wtrace_boot_summary},
    {"wtrace_boot_stats", handle_wtrace_boot_stats},
    {"wtrace_boot_reset", handle_wtrace_boot_reset},
    {"wtrace_all_dump", handle_wtrace_all_dump},
    {"wtrace_all_stats", handle_wtrace_all_stats},
    {"wtrace_all_reset", handle_wtrace_all_reset},
    {"wtrace_trans_dump", handle_wtrace_trans_dump},
    {"wtrace_trans_stats", handle_wtrace_trans_stats},
    {"wtrace_trans_reset", handle_wtrace_trans_reset},
    {"call_focus_dump", handle_call_focus_dump},
    {"call_focus_stats", handle_call_focus_stats},
    {"call_focus_reset", handle_call_focus_reset},
    {"wtrace_range", handle_wtrace_range},
    {"wtrace_add", handle_wtrace_add},
    {"wtrace_del", handle_wtrace_del},
    {"wtrace_clear", handle_wtrace_clear},
    {"freeze_check", handle_freeze_check},
    {"capture_freeze", handle_capture_freeze},
    {"cd_read_log", handle_cd_read_log},
    {"cdrom_instant_rate", handle_cdrom_instant_rate},
    {"cd_overwrite", handle_cd_overwrite},
    {"cdrom_bursts", handle_cdrom_bursts},
    {"cdrom_timing", handle_cdrom_timing},
    {"turbo_loads", handle_turbo_loads},
    {"turbo_audio_sink", handle_turbo_audio_sink},
    {"load_transitions", handle_load_transitions},
    {nullptr, nullptr},
};
