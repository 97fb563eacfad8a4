// Debug commands over the restore, thread, thread-context and probe traces
// and the saved-register trace.
#include <cstdio>
#include <string>

#include "core/traps.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_trace.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_trace_reply.h"
#include "diag/debug_trace_rings.h"
#include "platform/pages.h"

using namespace dbgtrace;

namespace {

// Maps a sequence number to its slot by modulo, so record 10 of an 8-slot ring is read from slot
// 2. A null ring yields a shared zero record, so the dumps can format the result without a null
// check. The slot's own seq is not compared, so callers must keep seq within the last `slots`
// records.
template <typename T>
const T& slot_of(const T* ring, u64 seq, u32 slots) {
  static const T kZero{};
  return ring ? ring[seq % slots] : kZero;
}

// Names the numeric kind for the JSON reply. A value outside 1 to 4 prints as "unknown", and the
// raw number is sent beside it, so nothing is lost.
const char* restore_kind_name(u32 kind) {
  switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
  }
}

// Appends one record as a JSON object, with a leading comma unless it is the first. The result of
// the append is passed back so that a caller can count only entries that went in.
bool add_restore(platform::TextBuf& t, const RestoreTraceEntry& e, bool first) {
  return t.add("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
               "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
               "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
               "\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
               "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
               first ? "" : ",", ull(e.seq), e.kind, restore_kind_name(e.kind), e.jmp, e.target, e.cpu_pc, e.func,
               e.store_pc, e.byte_seq, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.s0, e.s1, e.sr, e.epc,
               e.istat, e.imask, e.frame, unsigned{e.in_exc});
}

// How many records a ring can still hold: with cap 8, a total of 5 gives 5 and a total of 20 gives
// 8. The oldest one left is then total minus this, here 12.
u64 available_of(u64 total, u64 cap) { return total < cap ? total : cap; }

}  // namespace

// Sends the last `count` restore records, oldest first, as a coroutine that may pause at each
// record. The arguments are taken by value because the handler has returned by the time a later
// step runs.
DEBUG_STEPS restore_trace_steps(int id, u64 count) {
  // A local of the coroutine, so it spans the pauses in the loop. It is taken before the sequence
  // number is read, which keeps the range below and the slots it names under the same hold.
  const DebugRingHold hold(debug_trace_rings_hold);
  const u64 total = s_restore_trace_seq, avail = available_of(total, kRestoreTraceSlots);
  const u64 n = count < avail ? count : avail;
  LineReply r(n * 512 + 256);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(avail));
  // Entries stop here, 512 bytes short of the block's end, to leave room for one more entry and
  // the closing text. For n = 200 the block is 102656 bytes and the stop is 102144. The test keeps
  // the unsigned subtraction from wrapping when n is 0.
  const size_t stop = n * 512 > 256 ? n * 512 - 256 : 0;
  for (u64 s = total - n; s < total && t.size() <= stop; ++s) {
    co_await debug_pace();
    add_restore(t, slot_of(s_restore_trace, s, kRestoreTraceSlots), s == total - n);
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(restore_trace) {
  DebugArgs args(id, request);
  // A count of 0 is allowed and returns the totals with an empty entry list.
  const int count = args.clamped("count", 200, 0, 65536);
  // A refused argument has already been answered, so the handler must return without a second
  // reply.
  if (args.refused()) return;
  debug_reply_in_steps(restore_trace_steps(id, u64(count)));
}

// Sends the restore records whose byte_seq lies near a given one. byte_seq is a field of the
// record and not its ring position, so every held record is tested instead of computing a start
// slot.
DEBUG_STEPS restore_trace_window_steps(int id, int byte_seq, int before, int after) {
  const DebugRingHold hold(debug_trace_rings_hold);
  const s64 b = before > 0 ? before : 0;
  // Both bounds are inclusive and worked out in 64 bits so the sums cannot overflow an int. With
  // byte_seq 5, before 8 and after 16 the range is 0 to 21. A negative before or after counts as
  // 0.
  const s64 lower = (s64(byte_seq) - b < 0 || before >= byte_seq) ? 0 : s64(byte_seq) - b;
  const s64 upper = after < 0 ? s64(byte_seq) : s64(byte_seq) + after;
  const u64 total = s_restore_trace_seq, avail = available_of(total, kRestoreTraceSlots);
  // The number of matches is not known before the scan, so the block has a fixed size of 4 MiB, or
  // 4194304 bytes.
  LineReply r(size_t{4} << 20);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, ull(total),
        ull(avail), byte_seq);
  int emitted = 0;
  for (u64 s = total - avail; s < total; ++s) {
    co_await debug_pace();
    const RestoreTraceEntry& e = slot_of(s_restore_trace, s, kRestoreTraceSlots);
    if (s64(e.byte_seq) < lower || s64(e.byte_seq) > upper) continue;
    // This is the block size less 512 bytes, the room kept for one more entry and the closing
    // text.
    if (t.size() > 4193792) break;
    // emitted rises only when the entry was stored. It also decides the comma, so a failed append
    // does not leave the next entry with a comma and nothing before it.
    if (add_restore(t, e, emitted == 0)) ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  r.send();
}

DEBUG_HANDLER(restore_trace_window) {
  DebugArgs args(id, request);
  // The default of -1 stands for an absent field, and the check below turns it into an error. A
  // byte_seq of 0 is valid.
  const int byte_seq = args.integer("byte_seq", -1);
  const int before = args.integer("before", 8), after = args.integer("after", 16);
  if (args.refused()) return;
  if (byte_seq < 0) return debug_server_send_error(id, "missing byte_seq");
  debug_reply_in_steps(restore_trace_window_steps(id, byte_seq, before, after));
}

DEBUG_HANDLER(restore_trace_clear) {
  // Slots are chosen from the sequence number, so setting it to 0 also restarts writing at slot 0.
  // Zeroing the pages as well keeps old records from being read as new ones.
  if (s_restore_trace) platform::zero_alloc_pages(s_restore_trace, sizeof(RestoreTraceEntry) * kRestoreTraceSlots);
  s_restore_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// The fields of thread_trace, read before the dump starts.
struct ThreadTraceQuery {
  u64 count = 200;
  int newest = 0;
  // The full frame range doubles as the sign that no frame filter was given, so these defaults
  // must agree with the test for `filtered` in thread_trace_steps.
  ull seq_lo = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu, kind = 0, cur = 0, tgt = 0, tcb = 0;
  // Separate flags are needed because 0 is a legitimate value to filter on for a kind, a tcb or a
  // sequence number.
  bool has_seq_lo = false, has_kind = false, has_cur = false, has_tgt = false, has_tcb = false;
};

// Dumps thread events in either direction. It first fixes a start and a limit n from the query,
// then hands each sequence number to `visit`, which filters and formats it.
DEBUG_STEPS thread_trace_steps(int id, ThreadTraceQuery q) {
  const DebugRingHold hold(debug_trace_rings_hold);
  const u64 count = q.count;
  const int newest = q.newest;
  const ull seq_lo = q.seq_lo, frame_lo = q.frame_lo, frame_hi = q.frame_hi, kind = q.kind, cur = q.cur,
            tgt = q.tgt, tcb = q.tcb;
  const bool has_seq_lo = q.has_seq_lo, has_kind = q.has_kind, has_cur = q.has_cur, has_tgt = q.has_tgt,
             has_tcb = q.has_tcb;
  const u32 flo = u32(frame_lo), fhi = u32(frame_hi);
  const bool filtered = has_kind || has_cur || has_tgt || has_tcb || flo != 0 || fhi != 0xFFFFFFFFu;
  const u64 total = s_thread_trace_seq, avail = available_of(total, kThreadTraceSlots), oldest = total - avail;
  u64 n = count < avail ? count : avail;
  u64 start;
  if (has_seq_lo) {
    // Clamps the requested start into the held range, and n is then cut to what remains. With
    // oldest 0, total 100, seq_lo 95 and count 20, start is 95 and n becomes 5.
    start = seq_lo < oldest ? oldest : seq_lo > total ? total : seq_lo;
    if (start + n > total) n = total - start;
  } else {
    // With a filter the matches may lie anywhere, so the scan covers the whole ring and n limits
    // only what is emitted. Without one, the last n records are the answer and the scan starts
    // there.
    start = filtered ? oldest : total - n;
  }
  LineReply r(n * 1152 + 256);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(avail));
  u64 emitted = 0;
  auto visit = [&](u64 s) {
    const DebugThreadEvent& e = slot_of(s_thread_trace, s, kThreadTraceSlots);
    if (filtered) {
      if (e.frame < flo || e.frame > fhi) return;
      if (has_kind && e.kind != u32(kind)) return;
      if (has_cur && e.current_tcb != u32(cur)) return;
      if (has_tgt && e.target_tcb != u32(tgt)) return;
      // tcb matches a record on either side of a switch, while current_tcb and target_tcb each
      // test one side. The filters given must all hold.
      if (has_tcb && e.current_tcb != u32(tcb) && e.target_tcb != u32(tcb)) return;
    }
    // Keeps 896 bytes free for the entry within the n * 1152 share. The 256 bytes beyond that
    // share are left for the closing text.
    if (t.size() + 896 > n * 1152) return;
    char entry[2048];
    const size_t len = append_thread_entry(entry, 0, sizeof entry, &e, emitted == 0);
    if (t.add_raw(entry, len)) ++emitted;
  };
  if (newest == 0) {
    for (u64 s = start; s < total && emitted < n; ++s) {
      co_await debug_pace();
      visit(s);
    }
  } else {
    // s stays one above the record visited, so the unsigned counter stops at start without
    // wrapping, even when start is 0.
    for (u64 s = total; s > start && emitted < n; --s) {
      co_await debug_pace();
      visit(s - 1);
    }
  }
  t.add("],\"emitted\":%llu,\"oldest_seq\":%llu}", ull(emitted), ull(oldest));
  r.send();
}

DEBUG_HANDLER(thread_trace) {
  DebugArgs args(id, request);
  ThreadTraceQuery q;
  q.count = u64(args.clamped("count", 200, 0, 2048));
  q.newest = args.integer("newest", 0);
  q.has_seq_lo = get_num(args, "seq_lo", &q.seq_lo);
  get_num(args, "frame_lo", &q.frame_lo);
  get_num(args, "frame_hi", &q.frame_hi);
  q.has_kind = get_num(args, "kind", &q.kind);
  q.has_cur = get_num(args, "current_tcb", &q.cur);
  q.has_tgt = get_num(args, "target_tcb", &q.tgt);
  q.has_tcb = get_num(args, "tcb", &q.tcb);
  if (args.refused()) return;
  debug_reply_in_steps(thread_trace_steps(id, q));
}

DEBUG_HANDLER(thread_trace_clear) {
  if (s_thread_trace) platform::zero_alloc_pages(s_thread_trace, sizeof(DebugThreadEvent) * kThreadTraceSlots);
  s_thread_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Lists the last saved and restored thread contexts. With at most 256 entries it builds the whole
// reply inside the handler, without the pauses or the ring hold of the stepped dumps.
DEBUG_HANDLER(thread_ctx_ring) {
  DebugArgs args(id, request);
  const u64 count = u64(args.clamped("count", 64, 0, 256));
  if (args.refused()) return;
  const u64 total = g_thread_ctx_ring_seq, avail = available_of(total, kThreadCtxRingSlots);
  const u64 n = count < avail ? count : avail;
  LineReply r(n * 240 + 256);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(avail));
  for (u64 s = total - n; s < total; ++s) {
    const ThreadCtxEntry& e = g_thread_ctx_ring[s % kThreadCtxRingSlots];
    t.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
          s == total - n ? "" : ",", e.seq, e.frame, e.kind == 0 ? "save" : "restore", e.tcb, e.pc, e.sp, e.ra,
          e.sr, e.epc);
  }
  t.add("]}");
  r.send();
}

// Sends probe records through a StreamReply in pieces, so no block for the full list is reserved
// up front. The list can end before n entries when room_for_entry says no, while the header still
// gives the full totals.
DEBUG_STEPS probe_trace_steps(int id, u64 count) {
  const DebugRingHold hold(debug_trace_rings_hold);
  const u64 total = s_probe_trace_seq, avail = available_of(total, kProbeTraceSlots);
  const u64 n = count < avail ? count : avail;
  StreamReply s(1024);
  s.piece("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(avail));
  for (u64 q = total - n; q < total && s.room_for_entry(); ++q) {
    co_await debug_pace();
    const ProbeTraceEntry& e = slot_of(s_probe_trace, q, kProbeTraceSlots);
    s.piece("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,"
            "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
            "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
            q == total - n ? "" : ",", ull(e.seq), e.pc, e.func, e.store_pc, e.byte_seq, e.ra, e.sp, e.v0, e.v1,
            e.a0, e.a1, e.a2, e.a3, e.sr, e.epc, e.istat, e.imask, e.frame, unsigned{e.in_exc});
  }
  s.close("]}");
}

DEBUG_HANDLER(probe_trace) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 200, 0, 65536);
  if (args.refused()) return;
  debug_reply_in_steps(probe_trace_steps(id, u64(count)));
}

DEBUG_HANDLER(probe_clear) {
  if (s_probe_trace) platform::zero_alloc_pages(s_probe_trace, sizeof(ProbeTraceEntry) * kProbeTraceSlots);
  s_probe_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// ---- saved-register trace

namespace {

// sreg_trace_find compares a record's func with these three addresses when yield_only is set.
constexpr u32 kYieldFuncs[3] = {0x800223E0, 0x800171D4, 0x8005B40C};

// The record s while its slot still holds it.
const SavedRegisterTraceEntry* sreg_at(u64 s) {
  if (!s_sreg_trace) return nullptr;
  const SavedRegisterTraceEntry& e = s_sreg_trace[s % kSregTraceSlots];
  // A slot is reused every kSregTraceSlots records. In a ring of 8, records 3 and 11 share slot 3,
  // so once 11 is written a request for 3 gives null instead of the wrong record.
  return e.seq == s ? &e : nullptr;
}

}  // namespace

// The fields of sreg_trace_dump, read before the dump starts.
struct SregQuery {
  u64 count = 256;
  int newest = 0;
  ull seq_lo = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  // func_hi is exclusive, unlike frame_hi, which is inclusive. To select the single function at
  // 0x80010000, func_hi must be 0x80010001.
  u32 tcb = 0, func_lo = 0, func_hi = 0xFFFFFFFFu;
  bool has_seq_lo = false, has_tcb = false;
};

// Works like thread_trace_steps, but fetches through sreg_at, so a slot that holds a different
// record is skipped and not counted as emitted.
DEBUG_STEPS sreg_trace_dump_steps(int id, SregQuery q) {
  const DebugRingHold hold(debug_trace_rings_hold);
  const u64 count = q.count;
  const int newest = q.newest;
  const ull seq_lo = q.seq_lo, frame_lo = q.frame_lo, frame_hi = q.frame_hi;
  const u32 tcb = q.tcb, func_lo = q.func_lo, func_hi = q.func_hi;
  const bool has_seq_lo = q.has_seq_lo, has_tcb = q.has_tcb;
  const u32 flo = u32(frame_lo), fhi = u32(frame_hi);
  const bool filtered = has_tcb || func_lo != 0 || flo != 0 || !(func_hi == 0xFFFFFFFFu && fhi == 0xFFFFFFFFu);
  const u64 total = s_sreg_trace_seq, avail = available_of(total, kSregTraceSlots), oldest = total - avail;
  u64 start;
  if (has_seq_lo) start = seq_lo < oldest ? oldest : seq_lo > total ? total : seq_lo;
  else if (filtered || count >= total) start = oldest;
  else start = total - count > oldest ? total - count : oldest;
  LineReply r(count * 1024 + 256);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id, ull(total),
        ull(avail), ull(oldest));
  u64 emitted = 0;
  auto visit = [&](u64 s) {
    const SavedRegisterTraceEntry* e = sreg_at(s);
    if (!e) return;
    if (filtered && ((has_tcb && e->tcb != tcb) || e->func < func_lo || e->func >= func_hi || e->frame < flo ||
                     e->frame > fhi))
      return;
    // The block is count * 1024 + 256 bytes, so this leaves 1024 for an entry and the closing
    // text. count must be at least 1, or the subtraction would wrap to a huge limit.
    if (t.size() >= count * 1024 - 768) return;
    if (t.add("%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
              "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\","
              "\"s5\":\"0x%08X\",\"s6\":\"0x%08X\",\"s7\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\","
              "\"prev_s2\":\"0x%08X\",\"prev_s3\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
              "\"a3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
              "\"stk20\":\"0x%08X\",\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
              "\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,"
              "\"reason\":%u}",
              emitted ? "," : "", ull(e->seq), e->tcb, e->func, e->ra, e->sp, e->s0, e->s1, e->s2, e->s3, e->s4, e->s5,
              e->s6, e->s7, e->prev_s0, e->prev_s1, e->prev_s2, e->prev_s3, e->a0, e->a1, e->a2, e->a3, e->stk10,
              e->stk14, e->stk18, e->stk1c, e->stk20, e->stk28, e->stk40, e->task_ptr, e->task_state, e->task_mode,
              e->task_submode, e->frame, unsigned{e->reason}))
      ++emitted;
  };
  if (newest == 0) {
    for (u64 s = start; s < total && emitted < count; ++s) {
      co_await debug_pace();
      visit(s);
    }
  } else {
    for (u64 s = total; s > start && emitted < count; --s) {
      co_await debug_pace();
      visit(s - 1);
    }
  }
  t.add("],\"emitted\":%llu}", ull(emitted));
  r.send();
}

DEBUG_HANDLER(sreg_trace_dump) {
  DebugArgs args(id, request);
  SregQuery q;
  // The lower bound is 1, not 0 as in thread_trace, because the size limit in the dump steps
  // subtracts 768 from count * 1024.
  q.count = u64(args.clamped("count", 256, 1, 4096));
  q.newest = args.integer("newest", 0);
  q.has_seq_lo = get_num(args, "seq_lo", &q.seq_lo);
  q.has_tcb = get_hex(args, "tcb", &q.tcb);
  get_hex(args, "func_lo", &q.func_lo);
  get_hex(args, "func_hi", &q.func_hi);
  get_num(args, "frame_lo", &q.frame_lo);
  get_num(args, "frame_hi", &q.frame_hi);
  if (args.refused()) return;
  debug_reply_in_steps(sreg_trace_dump_steps(id, q));
}

// Finds the first record that passes the filters, scanning from the old or the new end, and
// replies with that record and its neighbours. By default it looks for a record of a yield
// function whose s0 and s1 are both 0.
DEBUG_HANDLER(sreg_trace_find) {
  DebugArgs args(id, request);
  u32 tcb = 0;
  ull frame_lo = 0, frame_hi = 0xFFFFFFFFu;
  const bool has_tcb = get_hex(args, "tcb", &tcb);
  get_num(args, "frame_lo", &frame_lo);
  get_num(args, "frame_hi", &frame_hi);
  const int zero = args.integer("zero", 1), yield_only = args.integer("yield_only", 1);
  const int newest = args.integer("newest", 0);
  const u64 window = u64(args.clamped("window", 24, 0, 80));
  if (args.refused()) return;
  const u64 total = s_sreg_trace_seq;
  if (total == 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
  const u64 avail = available_of(total, kSregTraceSlots), oldest = total - avail;
  auto matches = [&](const SavedRegisterTraceEntry& e) {
    if (has_tcb && e.tcb != tcb) return false;
    if (e.frame < u32(frame_lo) || e.frame > u32(frame_hi)) return false;
    if (yield_only && e.func != kYieldFuncs[0] && e.func != kYieldFuncs[1] && e.func != kYieldFuncs[2])
      return false;
    // With zero set to 0 the register test is dropped, and the earlier filters alone decide.
    return !zero || (e.s0 == 0 && e.s1 == 0);
  };
  const SavedRegisterTraceEntry* m = nullptr;
  if (newest == 0) {
    for (u64 s = oldest; s < total && !m; ++s)
      if (const SavedRegisterTraceEntry* e = sreg_at(s); e && matches(*e)) m = e;
  } else {
    for (u64 s = total; s > oldest && !m; --s)
      if (const SavedRegisterTraceEntry* e = sreg_at(s - 1); e && matches(*e)) m = e;
  }
  if (!m)
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":false,\"entries\":[]}",
        id, ull(total), ull(avail), ull(oldest));
  // Room for the match and `window` records on each side: the default 24 gives 49 * 640 = 31360
  // bytes, and the block adds 512 more.
  const size_t cap = (2 * window + 1) * 640;
  LineReply r(cap + 512);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":true,"
        "\"match_seq\":%llu,\"match_frame\":%u,\"entries\":[",
        id, ull(total), ull(avail), ull(oldest), ull(m->seq), m->frame);
  const u64 ms = m->seq;
  // Guards the subtraction, which would wrap when the match lies within the first `window`
  // records. With window 24, oldest 0 and total 110, a match at 100 gives lo 76 and hi 110. hi is
  // exclusive.
  const u64 lo = ms < window ? oldest : (ms - window > oldest ? ms - window : oldest);
  const u64 hi = ms + window + 1 < total ? ms + window + 1 : total;
  bool first = true;
  for (u64 s = lo; s < hi; ++s) {
    const SavedRegisterTraceEntry* e = sreg_at(s);
    // Neighbours are filtered by tcb alone. The func, zero and frame tests picked the match and
    // are not applied again, so the list shows what surrounded it.
    if (!e || (has_tcb && e->tcb != tcb) || t.size() >= cap - 128) continue;
    if (t.add("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
              "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
              "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\","
              "\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\","
              "\"task_mode\":\"0x%08X\",\"reason\":%u}",
              first ? "" : ",", ull(e->seq), e->frame, e->tcb, e->func, e->ra, e->sp, e->s0, e->s1, e->s2, e->s3,
              e->prev_s0, e->prev_s1, e->stk10, e->stk14, e->stk18, e->stk1c, e->stk20, e->stk40, e->task_state,
              e->task_mode, unsigned{e->reason}))
      first = false;
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(sreg_trace_stats) {
  const u64 total = s_sreg_trace_seq;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id, ull(total),
                        ull(available_of(total, kSregTraceSlots)), kSregTraceSlots);
}

DEBUG_HANDLER(sreg_trace_clear) {
  if (s_sreg_trace) platform::zero_alloc_pages(s_sreg_trace, sizeof(SavedRegisterTraceEntry) * kSregTraceSlots);
  // s_sreg_last is state kept beside the ring, so it is zeroed along with it and carries nothing
  // over from before the clear.
  for (u8& b : s_sreg_last) b = 0;
  s_sreg_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
