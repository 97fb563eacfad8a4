// Debug commands: event-callback snapshots, dispatch statistics and the
// function-call trace, the log freeze and the register watches.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interp_watch.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/xprobe.h"
#include "diag/debug_args.h"
#include "diag/crash_support_rings.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_cmds_trace.h"
#include "diag/debug_trace_reply.h"
#include "diag/debug_trace_rings.h"
#include "platform/pages.h"

using namespace dbgtrace;

namespace {

// ---- event-callback snapshots

u32 guest_le(u32 address, int bytes) {
  u32 v = 0;
  // The lowest address supplies the lowest eight bits, so bytes 28 E0 00 A0 read as 0xA000E028.
  // Reading byte by byte needs no aligned address, and the result holds up to four bytes.
  for (int i = 0; i < bytes; ++i) v |= u32(psx_read_byte(address + u32(i))) << (8 * i);
  return v;
}

// Builds a snapshot from guest RAM and the registers as they stand at the call, without touching
// the ring. The zero initialisation leaves tag at 0, which emit_evcb_snapshot_json prints as
// "entry".
EventCallbackSnapshot live_snapshot(const CPUState& cpu) {
  EventCallbackSnapshot s{};
  // Both sequence numbers are set to all ones because this snapshot was not taken from the ring,
  // where numbering counts up from zero.
  s.seq = ~u64{0};
  s.fn_entry_seq = ~u64{0};
  s.evcb_base = guest_le(0x120, 4);
  s.evcb_total_bytes = guest_le(0x124, 4);
  s.counter_7514 = guest_le(0x7514, 4);
  s.flag_755A = guest_le(0x755A, 1);
  s.flag_75C0 = guest_le(0x75C0, 4);
  s.a0 = cpu.gpr[4];
  s.a1 = cpu.gpr[5];
  s.v0 = cpu.gpr[2];
  s.frame = static_cast<u32>(s_frame_count);
  // The count is cut to the 32 rows that entries is used for. 923 / 28 is still 32, while 924 / 28
  // would be 33, hence the limit of 923.
  s.entry_count = s.evcb_total_bytes > 923 ? 32 : s.evcb_total_bytes / 28;
  // Masking drops the segment bits and leaves an offset into 2 MB of RAM: 0xA000E028 becomes
  // 0x0000E028.
  const u32 base = s.evcb_base & 0x1FFFFF;
  for (u32 i = 0; i < s.entry_count; ++i) {
    const u32 at = base + 28 * i;
    // The whole 28-byte block must fit: an offset of 0x1FFFF0 would end at 0x20000C, so the walk
    // stops there. entry_count is not lowered, so the reply still lists the remaining rows, as
    // zeros.
    if (at + 28 > 0x200000) break;  // the EvCBs past the end of RAM stay zero
    // A block is seven words long, but the first five are the ones kept and printed.
    for (u32 w = 0; w < 5; ++w) s.entries[i][w] = guest_le(at + 4 * w, 4);
  }
  return s;
}

// Every piece one snapshot sends, line feeds included, fits in this.
constexpr size_t kSnapshotMax = 400 + 32 * 160;

// Writes one snapshot as a bare object, with no comma before or after it, so the single-snapshot
// reply and the ring dump can both use it. A caller that lists several must write the separators
// itself.
void emit_evcb_snapshot_json(StreamReply& out, const EventCallbackSnapshot& s) {
  out.piece("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,"
            "\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,"
            "\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
            ull(s.seq), ull(s.fn_entry_seq), s.tag == 0 ? "entry" : "exit", s.evcb_base, s.evcb_total_bytes,
            s.entry_count, s.a0, s.a1, s.v0, s.counter_7514, s.flag_755A, s.flag_75C0, s.frame);
  // The count is limited again here because ring snapshots do not come through live_snapshot, and
  // a larger count would index past the rows.
  const u32 n = s.entry_count < 32 ? s.entry_count : 32;
  for (u32 i = 0; i < n; ++i) {
    if (i) out.piece(",");
    const u32* e = s.entries[i];
    out.piece("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
              "\"fhandler\":\"0x%08X\"}",
              i, e[0], e[1], e[2], e[3], e[4]);
  }
  out.piece("]}");
}

// A register object: the 32 names in order, each an h8 value.
void add_regs(platform::TextBuf& t, const u32* gpr) {
  // The position in this table is the register number, so the order must not change: gpr[2] is v0,
  // gpr[4] is a0, gpr[29] is sp and gpr[31] is ra.
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  // No comma is written before the key, so the caller's preceding text has to end with one. The
  // finished object takes under 600 characters, which callers must leave room for.
  t.add("\"regs\":{");
  for (int i = 0; i < 32; ++i) t.add("%s\"%s\":\"0x%08X\"", i ? "," : "", kNames[i], gpr[i]);
  t.add("}");
}

}  // namespace

DEBUG_HANDLER(evcb_snapshot) {
  (void)request;
  // live_snapshot takes the CPU by reference, so a null pointer has to be turned away before it is
  // dereferenced.
  if (!s_cpu) return debug_server_send_error(id, "no cpu ptr");
  const EventCallbackSnapshot snap = live_snapshot(*s_cpu);
  StreamReply out(kSnapshotMax);
  out.piece("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  emit_evcb_snapshot_json(out, snap);
  out.piece("}");
}

// Streams the newest snapshots, oldest of them first, pausing between entries. Its parameters are
// plain values because a coroutine may resume after the handler that started it has returned.
DEBUG_STEPS evcb_walk_dump_steps(int id, u64 count) {
  // Held as a local of the coroutine, so it lasts across the pauses until the coroutine's frame is
  // done with it. Without it the ring could move on between two steps.
  const DebugRingHold hold(debug_trace_rings_hold);
  if (!s_evcb_ring) co_return debug_server_send_error(id, "evcb ring not allocated");
  const u64 total = s_evcb_ring_seq;
  // The number listed is the smallest of the total, the ring size and the requested count. With 5
  // snapshots taken and a count of 8, shown is 5 and the walk starts at 0, so total - shown cannot
  // wrap below zero.
  u64 shown = total < kEvcbRingSlots ? total : kEvcbRingSlots;
  if (count < shown) shown = count;
  StreamReply out(kSnapshotMax);
  out.piece("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%llu,"
            "\"snapshots\":[",
            id, ull(total), ull(s_evcb_ring_entry_count), ull(s_evcb_ring_exit_count), ull(shown));
  for (u64 s = total - shown; s < total && out.room_for_entry(); ++s) {
    co_await debug_pace();
    if (s != total - shown) out.piece(",");
    // Sequence numbers keep growing while slots are reused, and the mask turns one into the other.
    // This works as long as kEvcbRingSlots is a power of two.
    emit_evcb_snapshot_json(out, s_evcb_ring[s & (kEvcbRingSlots - 1)]);
  }
  out.close("]}");
}

DEBUG_HANDLER(evcb_walk_dump) {
  DebugArgs args(id, request);
  // The lower bound of 1 also makes the later cast to u64 sound, since a negative count would
  // become a huge one.
  const int count = args.clamped("count", 8, 1, int(kEvcbRingSlots));
  if (args.refused()) return;
  debug_reply_in_steps(evcb_walk_dump_steps(id, u64(count)));
}

DEBUG_HANDLER(evcb_walk_stats) {
  (void)request;
  // Reads counters and no ring records, so it needs neither the hold nor an allocated ring. The
  // literal 32 repeats the row limit used by live_snapshot and the JSON writer and has to change
  // with it.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,"
                        "\"unwound_count\":%llu,\"pending_active\":%d,\"ring_cap\":%u,\"max_entries\":32}",
                        id, ull(s_evcb_ring_seq), ull(s_evcb_ring_entry_count), ull(s_evcb_ring_exit_count),
                        ull(s_evcb_unwound_count), s_evcb_pending_active, kEvcbRingSlots);
}

// ---- dispatch statistics and the function-call trace

DEBUG_HANDLER(dispatch_stats) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%u}", id,
                        ull(g_dispatch_static_hits), ull(crash_trace_unknown_seq_get()),
                        crash_trace_unknown_unique_count());
}

DEBUG_HANDLER(dispatch_check) {
  DebugArgs args(id, request);
  const u32 addr = u32(args.number("addr", 0));
  if (args.refused()) return;
  bool found = false;
  for (u32 k = 0; k < kDispatchUniqueSlots; ++k) {
    // Open addressing with linear probing. The two low address bits are dropped, so 0x80010008
    // starts two slots after 0x80010000, and the mask wraps the probe round at the end of the
    // table. Whatever fills the table must use the same start and step.
    const u32 slot = s_dispatch_unique[((addr >> 2) + k) & (kDispatchUniqueSlots - 1)];
    // A zero slot is free and ends the probe chain. It is tested before the match, so address 0,
    // which is also the default when addr is missing, is reported as not found.
    if (slot == 0) break;
    if (slot == addr) {
      found = true;
      break;
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}", id, addr,
                        found ? "true" : "false");
}

DEBUG_HANDLER(dispatch_tail) {
  DebugArgs args(id, request);
  args.integer("count", 0);  // accepted, not used: the table keeps no order
  if (args.refused()) return;
  // The list is constant and empty: this call opens the array with zero totals and the next one
  // closes it, so the two must stay together.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"addrs\":[", id, 0ull, 0);
  debug_server_send_line("]}");
}

DEBUG_HANDLER(fn_filter) {
  DebugArgs args(id, request);
  // The current bounds serve as defaults, so a request with only lo keeps hi, and one with neither
  // switches the filter back on with its former range.
  const u32 lo = args.hex("lo", s_fn_filter_lo), hi = args.hex("hi", s_fn_filter_hi);
  if (args.refused()) return;
  // Nothing is stored until the refusal check has passed, so a refused request leaves the old
  // filter whole.
  s_fn_filter_lo = lo;
  s_fn_filter_hi = hi;
  s_fn_filter_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}", id,
                        s_fn_filter_lo, s_fn_filter_hi, s_fn_filter_active);
}

DEBUG_HANDLER(fn_disable) {
  (void)request;
  // The bounds are left in place, which lets a later fn_filter without arguments resume the same
  // range.
  s_fn_filter_active = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}", id);
}

DEBUG_HANDLER(fn_clear) {
  (void)request;
  // Numbering restarts at zero, so the records below have to be wiped as well. Otherwise entries
  // from before the clear would sit in slots that the new sequence numbers map to.
  s_fn_entry_seq = s_fn_exit_seq = 0;
  s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
  s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
  // Emptying the stack drops the calls that are still open.
  s_fn_stack_top = 0;
  // Either ring may be unallocated, so each is tested on its own. The length is in bytes, record
  // size times slots.
  if (s_fn_entry) platform::zero_alloc_pages(s_fn_entry, sizeof(FunctionEntryRecord) * kFnRingSlots);
  if (s_fn_exit) platform::zero_alloc_pages(s_fn_exit, sizeof(FunctionExitRecord) * kFnRingSlots);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fn_stats) {
  (void)request;
  // Uses counters and settings alone, so it answers even when the rings are not allocated. Both
  // capacities print kFnRingSlots because the two rings have the same number of slots.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
      "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%u,\"exit_capacity\":%u,"
      "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
      "\"direct_filtered\":%llu}",
      id, ull(s_fn_entry_seq), ull(s_fn_exit_seq), s_fn_stack_top, ull(s_fn_unmatched_returns),
      ull(s_fn_stack_overflows), ull(s_fn_tail_calls), kFnRingSlots, kFnRingSlots, s_fn_filter_lo, s_fn_filter_hi,
      s_fn_filter_active, ull(s_fn_direct_seen), ull(s_fn_direct_no_cpu), ull(s_fn_direct_filtered));
}

namespace {

// The window both dumps list: oldest, and seq_lo/seq_hi cut to the ring.
// A ring of 262,144 records, scanned by address: built in steps, with the
// rings held still.
struct FnWindow {
  // Sequence range, lo included and hi excluded. It is kept as requested and cut to the ring
  // later, in fn_ring_dump_steps.
  u64 lo = 0, hi = 0;
  // Function address range, also with its upper end excluded.
  u32 alo = 0, ahi = 0;
  // Limit on the records listed, not on the records scanned.
  int count = 0;
};

// The window read and checked before the dump starts; false when refused.
bool read_fn_window(int id, const char* request, u64 total, FnWindow* w) {
  // The parsed arguments live only inside this call; what the dump needs is copied into the plain
  // FnWindow, which can be handed to a coroutine.
  DebugArgs args(id, request);
  fn_dump_parse(args, total, &w->lo, &w->hi, &w->alo, &w->ahi, &w->count);
  return !args.refused();
}

// Shared by the entry and exit dumps: the caller supplies the ring, its total, the space reserved
// for one record and a formatter. The window and formatter are taken by value so they are copied
// into the coroutine's frame and survive its pauses.
template <typename Rec, typename Add>
DEBUG_STEPS fn_ring_dump_steps(int id, FnWindow w, const Rec* ring, u64 total, size_t per_entry, Add add) {
  const DebugRingHold hold(debug_trace_rings_hold);
  u64 lo = w.lo, hi = w.hi;
  const u32 alo = w.alo, ahi = w.ahi;
  const int count = w.count;
  // Lowest sequence number still held. With 262,144 slots and a total of 300,000, that is 37,856.
  // Before the ring has filled once it is 0.
  const u64 oldest = total >= kFnRingSlots ? total - kFnRingSlots : 0;
  // Cutting both ends keeps the loop on records that were written and not yet overwritten. A
  // window wholly older than the ring ends with lo at or above hi and lists nothing.
  if (hi > total) hi = total;
  if (lo < oldest) lo = oldest;
  // Space for count records plus 256 bytes for the header and the closing text.
  const size_t cap = size_t(count) * per_entry + 256;
  LineReply r(cap);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
        ull(total), ull(oldest), ull(lo), ull(hi));
  int emitted = 0;
  for (u64 s = lo; s < hi && emitted < count; ++s) {
    // The pause comes before the filter, so skipped records count towards pacing too. A narrow
    // address range may scan the whole ring and list almost nothing.
    co_await debug_pace();
    const Rec& e = ring[s & (kFnRingSlots - 1)];
    if (e.func < alo || e.func >= ahi) continue;
    // Stops while there is still space for a full record, so the closing text fits and the JSON
    // stays complete.
    if (t.size() + per_entry >= cap) break;
    // The formatter is told whether it writes the first record and so omits the comma. Counting
    // only successful additions keeps that flag and the final "emitted" figure right.
    if (add(t, e, emitted == 0)) ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  r.send();
}

}  // namespace

DEBUG_HANDLER(fn_entry_dump) {
  // The coroutine indexes the ring without testing it, so a missing ring has to be answered here.
  if (!s_fn_entry) return debug_server_send_error(id, "not initialized");
  FnWindow w;
  if (!read_fn_window(id, request, s_fn_entry_seq, &w)) return;
  // 640 bytes are reserved per record; the longest text this format can produce is about 300.
  // Adding fields means checking that margin again.
  debug_reply_in_steps(fn_ring_dump_steps(id, w, s_fn_entry, s_fn_entry_seq, 640, [](platform::TextBuf& t, const FunctionEntryRecord& e,
                                                                  bool first) {
    return t.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
                 first ? "" : ",", ull(e.seq), e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1, e.s2, e.s3,
                 e.depth, e.frame, ull(e.exit_seq));
  }));
}

DEBUG_HANDLER(fn_exit_dump) {
  if (!s_fn_exit) return debug_server_send_error(id, "not initialized");
  FnWindow w;
  if (!read_fn_window(id, request, s_fn_exit_seq, &w)) return;
  // An exit record needs under 160 characters at its longest, well inside the 512 reserved. Its
  // entry_seq links it to the matching record of fn_entry_dump.
  debug_reply_in_steps(fn_ring_dump_steps(id, w, s_fn_exit, s_fn_exit_seq, 512, [](platform::TextBuf& t, const FunctionExitRecord& e,
                                                                bool first) {
    return t.add("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                 "\"depth\":%u,\"frame\":%u}",
                 first ? "" : ",", ull(e.seq), ull(e.entry_seq), e.func, e.v0, e.v1, e.depth, e.frame);
  }));
}

// A quick look at the newest entries, built in one go without pauses, without an address filter
// and without holding the ring.
DEBUG_HANDLER(fn_entry_tail) {
  if (!s_fn_entry) return debug_server_send_error(id, "not initialized");
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 256);
  if (args.refused()) return;
  const u64 total = s_fn_entry_seq;
  const u64 oldest = total >= kFnRingSlots ? total - kFnRingSlots : 0;
  // The first test avoids an unsigned subtraction below zero. With a total of 1,000 and a count of
  // 64 the list starts at 936; with a total of 10 it starts at 0.
  const u64 start = u64(count) >= total ? 0 : (total - u64(count) > oldest ? total - u64(count) : oldest);
  const size_t cap = size_t(count) * 512 + 256;
  LineReply r(cap);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  int emitted = 0;
  for (u64 s = start; s < total; ++s) {
    const FunctionEntryRecord& e = s_fn_entry[s & (kFnRingSlots - 1)];
    // A slot whose stored number differs from s does not hold the record asked for and is left
    // out. The size test leaves 512 bytes below the capacity, enough for one more record and the
    // closing text.
    if (e.seq != s || t.size() >= size_t(count) * 512 - 256) continue;
    if (t.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
              "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"frame\":%u}",
              emitted ? "," : "", ull(e.seq), e.func, e.ra, e.a0, e.a1, e.a2, e.a3, e.t1, e.s0, e.s1, e.s2, e.s3,
              e.frame))
      ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  r.send();
}

// ---- log freeze and register watches

DEBUG_HANDLER(insn_freeze) {
  DebugArgs args(id, request);
  // Presence is recorded separately because 0 is a possible address. Without addr the old address
  // stays, and the request just restarts the count.
  const bool has_addr = args.has("addr");
  const u32 addr = args.hex("addr", 0);
  const int nth = args.integer("nth", 1);
  if (args.refused()) return;
  // Clears the top three bits, so 0x80012340 and 0xA0012340 both become 0x00012340 and name the
  // same location.
  if (has_addr) g_insn_freeze_addr = addr & 0x1FFFFFFF;
  g_insn_freeze_nth = nth;
  // The hit count restarts before the log is released, so the new nth is counted from zero.
  g_insn_freeze_count = 0;
  g_insn_log_frozen = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%d}", id, g_insn_freeze_addr,
                        g_insn_freeze_nth);
}

DEBUG_HANDLER(insn_freeze_status) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%d,\"count\":%d,\"frozen\":%d,"
                        "\"insn_log_seq\":%llu}",
                        id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen,
                        ull(g_dirty_ram_insn_log_seq));
}

DEBUG_HANDLER(insn_freeze_target) {
  DebugArgs args(id, request);
  const u32 target = args.hex("target", g_insn_freeze_on_target);
  if (args.refused()) return;
  // Stored as given, without the masking that insn_freeze applies to its address. Leaving target
  // out keeps the old one but still releases the log and discards the snapshot.
  g_insn_freeze_on_target = target;
  g_insn_log_frozen = 0;
  g_freeze_snap_valid = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_insn_freeze_on_target);
}

DEBUG_HANDLER(insn_freeze_snapshot) {
  (void)request;
  char text[2048];
  platform::TextBuf t(text, sizeof text);
  // The fields are printed even when valid is 0, so a reader must check valid before using the
  // registers.
  t.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
        "\"target\":\"0x%08X\",",
        id, g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb, g_insn_freeze_on_target);
  add_regs(t, g_freeze_snap_gpr);
  t.add("}");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(s3_smear_watch) {
  DebugArgs args(id, request);
  // Without lo the request is a plain status query. With lo, absent hi and excl become 0, so
  // lo=0x100 alone gives an empty range and "armed":false.
  const bool has_lo = args.has("lo");
  const u32 lo = args.hex("lo", 0), hi = args.hex("hi", 0), excl = args.hex("excl", 0);
  if (args.refused()) return;
  if (has_lo) {
    g_s3_smear_lo = lo;
    g_s3_smear_hi = hi;
    g_s3_smear_excl = excl;
    // Discards the earlier catch, which belonged to the previous range.
    g_s3_smear_valid = 0;
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                        "\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\","
                        "\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\",\"frame\":%u}",
                        id, g_s3_smear_lo < g_s3_smear_hi ? "true" : "false", g_s3_smear_lo, g_s3_smear_hi,
                        g_s3_smear_excl, g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old,
                        g_s3_smear_new, g_s3_smear_tgt, g_s3_smear_frame);
}

DEBUG_HANDLER(callret_watch) {
  DebugArgs args(id, request);
  // The requests are told apart in a fixed order: disarm, both bounds, lo alone, and finally a
  // listing. A hi without lo changes nothing and falls through to the listing.
  const bool disarm = args.boolean("disarm", false);
  const bool has_lo = args.has("lo"), has_hi = args.has("hi");
  const u32 lo = args.hex("lo", 0), hi = args.hex("hi", 0);
  if (args.refused()) return;
  if (disarm) {
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}",
                                 id);
  }
  if (has_lo && has_hi) {
    g_callret_lo = lo;
    g_callret_hi = hi;
    // Restarting the sequence hides the records of the previous window from later listings.
    g_callret_seq = 0;
    const bool armed = lo < hi;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id, lo,
                                 hi, armed ? "true" : "false",
                                 armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
  }
  // A nonzero lo without hi is answered with an error and leaves the window as it was, rather than
  // guessing an upper end.
  if (has_lo && lo != 0) {
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
        "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}",
        id, callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi);
  }
  // Reached only for lo=0 without hi, as the branches above have taken the other forms of lo.
  if (has_lo) {
    g_callret_lo = g_callret_hi = 0;
    g_callret_seq = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                                 "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}",
                                 id);
  }
  // The ring has 64 slots: with a total of 100 the listing covers 36 to 99. The capacity allows
  // 512 bytes per record and one more share for the header.
  const u64 total = g_callret_seq, n = total < 64 ? total : 64;
  const size_t cap = (n + 1) * 512;
  LineReply r(cap);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
        callret_armed() ? "true" : "false", g_callret_lo, g_callret_hi, ull(total));
  // The test on s must stay first: with no records the capacity is 512, and the loop ends before
  // cap - 600 is worked out. The 600 bytes cover one more record and the closing text.
  for (u64 s = total - n; s < total && t.size() < cap - 600; ++s) {
    const CallRetRecord& e = g_callret_ring[s & 63];
    t.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
          "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
          "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
          "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
          s == total - n ? "" : ",", ull(e.cycle), e.frame, e.site_pc, e.target, e.end_kind, e.sp, e.ra, e.r16,
          e.r19, e.end_pc, e.end_ra, e.end_sp, e.end_r16, e.end_r19, e.end_r2, e.bail, e.rfe_pending, e.exc_reason,
          e.in_exc, e.static_hits, e.blocks_run, e.exc_entries, e.func_addr);
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(ra_load_watch) {
  DebugArgs args(id, request);
  const bool has_value = args.has("value");
  const u32 value = args.hex("value", 0);
  if (args.refused()) return;
  // A value of 0 is accepted as a watch value, so presence decides. Setting a value discards the
  // earlier snapshot; a request without one just reads it.
  if (has_value) {
    g_ra_load_watch = value;
    g_ra_load_snap_valid = 0;
  }
  char text[2048];
  platform::TextBuf t(text, sizeof text);
  t.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
        "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",",
        id, g_ra_load_watch, g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra,
        g_ra_load_snap_srcaddr);
  add_regs(t, g_ra_load_snap_gpr);
  t.add("}");
  debug_server_send_line(t.data());
}
