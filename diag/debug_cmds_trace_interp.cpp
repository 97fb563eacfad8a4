// Debug commands over the dirty-RAM interpreter's statistics and logs, the
// function trace, unknown dispatches, the BIOS-call log, the linked BIOS
// image and the native BIOS-call ring.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interp_watch.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/xprobe.h"
#include "diag/debug_args.h"
#include "diag/crash_support_rings.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_cmds_trace.h"
#include "diag/debug_trace_reply.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"

using namespace dbgtrace;

namespace {

// Appends a named array of up to 16 words fetched through a getter. It begins with a comma, so it
// must follow another field. reach selects whether the list stops on reaching limit or once past
// it; 32703 with false and 32704 with true stop at the same size.
void add_words(platform::TextBuf& t, const char* key, u32 (*word)(u32), size_t limit, bool reach) {
  t.add(",\"%s\":[", key);
  for (u32 i = 0; i < 16; ++i) {
    if (reach ? t.size() >= limit : t.size() > limit) break;
    t.add("%s\"0x%08X\"", i ? "," : "", word(i));
  }
  t.add("]");
}

// Writes the record without a comma, which suits a log that lists at most one. The result says
// whether it fitted, and one_record_log uses that for its "emitted" count.
bool add_block(platform::TextBuf& t, const DirtyBlockLogRecord& e) {
  return t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
               "\"t2\":\"0x%08X\",\"frame\":%u}",
               ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.t0, e.t1, e.t2, e.frame);
}

bool add_flow(platform::TextBuf& t, const DirtyFlowLogRecord& e) {
  return t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
               ull(e.seq), e.pc, e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.sp, e.frame);
}

// The wide form of the instruction record. dirty_insn_dump_file formats its own shorter version,
// so a field added here does not appear in the file.
bool add_insn(platform::TextBuf& t, const DirtyInsnLogRecord& e) {
  return t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
               "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\","
               "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
               "\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\","
               "\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
               "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
               ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0,
               e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.at, e.k0, e.k1, e.current_tcb, e.task_ptr, e.task_mode,
               e.task_submode, e.frame, unsigned{e.transferred});
}

// The block and flow logs share their request and reply shape.
template <typename Rec, typename Add>
void one_record_log(int id, const char* request, size_t cap, const Rec& rec, u64 total, Add add) {
  DebugArgs args(id, request);
  // The default range takes in nearly the whole address space. The upper end is excluded, so a
  // target of 0xFFFFFFFF itself is not matched by it.
  u32 lo = 0, hi = 0xFFFFFFFFu;
  get_hex(args, "target_lo", &lo);
  get_hex(args, "target_hi", &hi);
  args.integer("count", 256);  // accepted, not used: the log holds one record
  if (args.refused()) return;
  LineReply r(cap);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  // The log keeps just its latest record, so available is 0 or 1 however large total grows.
  const int avail = total ? 1 : 0;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
        "\"entries\":[",
        id, ull(total), avail, lo, hi);
  // The tests run left to right: an unwritten record is not examined, and add, which writes the
  // text, runs last. listed is therefore true only if the record passed the range and fitted.
  const bool listed = avail && rec.target >= lo && rec.target < hi && add(t, rec);
  t.add("],\"emitted\":%d}", listed ? 1 : 0);
  r.send();
}

// Writes a JSON array of no or one record to a file, then replies with the path. fill runs before
// this returns, so callers may pass a lambda that captures by reference.
template <typename Fill>
void dump_file(int id, const char* path, u64 total, Fill fill) {
  char text[2048];
  platform::TextBuf t(text, sizeof text);
  t.add("[");
  // With nothing logged the file is still written, as an empty array, and the reply gives 0
  // entries.
  if (total) fill(t);
  t.add("]\n");
  if (!platform::write_file_replacing(path, t.data(), t.size()))
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}", id);
  // A quote or backslash in the path would break the reply's JSON. Doubling each of 511 characters
  // gives 1,022, which fits here with the terminator.
  char esc[1024];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, esc, total ? 1 : 0);
}

}  // namespace

DEBUG_HANDLER(dirty_ram_stats) {
  // One buffer of 32,768 bytes holds the whole reply, and the size limits below share it out
  // between the table and the fields after it.
  LineReply r(32 * 1024);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
        "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
        id, ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
        ull(g_dirty_ram_guard_yields), ull(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap_word(0));
  bool first = true;
  // Stopping past 30,719 leaves about 2 KB for the counters and the three word arrays that follow.
  // A table that does not fit is cut short, not refused.
  for (u32 i = 0; i < kDirtyPcSlots && t.size() <= 30719; ++i) {
    const DirtyPcSlot& s = g_dirty_ram_pc_table[i];
    // Unused slots and slots that were never dispatched are passed over, so the list has no fixed
    // relation to slot numbers.
    if (s.pc == 0 || s.dispatches == 0) continue;
    // first changes only after a successful addition, so a record that failed to fit does not
    // cause a stray comma.
    if (t.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",", s.pc,
              ull(s.dispatches), ull(s.insns), ull(s.unchained)))
      first = false;
  }
  t.add("]");
  // Word 0 of this array is the same word that is printed alone as "dirty_bitmap" near the start.
  add_words(t, "dirty_bitmap_words", dirty_ram_get_bitmap_word, 32703, false);
  u64 mismatches = 0;
  TextExactMismatch last{};
  // One call fills both the count and the details of the last mismatch.
  dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
  t.add(",\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
        "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
        "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
        ull(dirty_ram_text_native_blocked()), dirty_ram_text_diverged_pages(), ull(mismatches), last.range_start,
        last.range_length, last.offset, last.live_byte, last.reference_byte);
  add_words(t, "text_modified_bitmap_words", dirty_ram_text_modified_bitmap_word, 32704, true);
  add_words(t, "text_diverged_bitmap_words", dirty_ram_text_diverged_bitmap_word, 32704, true);
  t.add("}");
  r.send();
}

DEBUG_HANDLER(dirty_ram_unsupported) {
  (void)request;
  char reason[1024];
  // The reason may be null before anything has been recorded; it is then printed as an empty
  // string. Escaping keeps quotes in it from ending the JSON string.
  json_escape_string(reason, g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\","
                        "\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\","
                        "\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}",
                        id, ull(g_dirty_ram_aborts), ull(g_dirty_ram_unsupported_midblock),
                        g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
                        g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns,
                        g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, reason);
}

DEBUG_HANDLER(dirty_block_log) {
  one_record_log(id, request, size_t{4} << 20, g_dirty_ram_block_log, g_dirty_ram_block_log_seq, add_block);
}

DEBUG_HANDLER(dirty_flow_log) {
  one_record_log(id, request, size_t{2} << 20, g_dirty_ram_flow_log, g_dirty_ram_flow_log_seq, add_flow);
}

DEBUG_HANDLER(dirty_insn_log) {
  DebugArgs args(id, request);
  u32 lo = 0, hi = 0xFFFFFFFFu;
  get_hex(args, "pc_lo", &lo);
  get_hex(args, "pc_hi", &hi);
  // With changed_only set, the record is listed only if the instruction altered s0, the one
  // register logged both before and after.
  const int changed = args.flag("changed_only", false) ? 1 : 0;
  args.integer("count", 0);  // accepted, not used
  if (args.refused()) return;
  LineReply r(size_t{16} << 20);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  const DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
  const u64 total = g_dirty_ram_insn_log_seq;
  const int avail = total ? 1 : 0;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
        "\"changed_only\":%d,\"entries\":[",
        id, ull(total), avail, lo, hi, changed);
  // add_insn comes last in the chain because it writes to the reply; moving it forward would print
  // a record that a filter then rejects.
  const bool listed =
      avail && e.pc >= lo && e.pc < hi && (!changed || e.after_s0 != e.before_s0) && add_insn(t, e);
  t.add("],\"emitted\":%d}", listed ? 1 : 0);
  r.send();
}

DEBUG_HANDLER(dirty_insn_dump_file) {
  char path[513];
  // Results other than 1 end the command here, before any file is written.
  if (debug_read_file_name(id, request, "path", 511, "dirty_insn_log.json", path) != 1) return;
  const DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
  // Leaves out at, k0, k1, the current TCB and the task fields that dirty_insn_log prints, which
  // keeps the record well inside the 2,048 bytes of dump_file.
  dump_file(id, path, g_dirty_ram_insn_log_seq, [&](platform::TextBuf& t) {
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
          "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
          "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
          ull(e.seq), e.pc, e.insn, e.next_pc, e.target, e.before_s0, e.after_s0, e.sp, e.ra, e.v0, e.v1, e.a0, e.a1,
          e.a2, e.a3, e.t0, e.t1, e.t2, e.frame, unsigned{e.transferred});
  });
}

DEBUG_HANDLER(dirty_block_dump_file) {
  char path[513];
  if (debug_read_file_name(id, request, "path", 511, "dirty_block_log.json", path) != 1) return;
  const DirtyBlockLogRecord& e = g_dirty_ram_block_log;
  // The same fields as add_block, but with sp placed after t2, so the two texts are not
  // interchangeable byte for byte.
  dump_file(id, path, g_dirty_ram_block_log_seq, [&](platform::TextBuf& t) {
    t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"frame\":%u}",
          ull(e.seq), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.t2, e.sp, e.frame);
  });
}

DEBUG_HANDLER(dirty_insn_gate) {
  DebugArgs args(id, request);
  // The current gate supplies the defaults, so a request without arguments reads it and one with a
  // single bound moves just that end.
  const u32 lo = args.hex("lo", g_insn_gate_lo), hi = args.hex("hi", g_insn_gate_hi);
  if (args.refused()) return;
  g_insn_gate_lo = lo;
  g_insn_gate_hi = hi;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_insn_gate_lo,
                        g_insn_gate_hi);
}

// ---- function trace

DEBUG_HANDLER(fntrace_arm) {
  DebugArgs args(id, request);
  // A missing target must not be taken for 0, because 0 is the request to clear the armed list.
  if (!args.has("target")) return debug_server_send_error(id, "missing target");
  const u32 target = args.hex("target", 0);
  if (args.refused()) return;
  // Target 0 clears every armed target instead of arming address 0. This reply carries no "target"
  // or "armed" field.
  if (target == 0) {
    fntrace_arm_clear();
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  }
  fntrace_arm(target);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
                        fntrace_arm_count());
}

DEBUG_HANDLER(fntrace_arm_clear) {
  (void)request;
  fntrace_arm_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fntrace_armed) {
  (void)request;
  char text[2048];
  platform::TextBuf t(text, sizeof text);
  // The count is read once, so the printed number and the length of the list agree.
  const u32 n = fntrace_arm_count();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
  for (u32 i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
  t.add("]}");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(fntrace_clear) {
  (void)request;
  fntrace_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// The fields of fntrace_dump, read before the dump starts.
struct FntraceQuery {
  // Target address range, the upper end excluded.
  u32 tlo = 0, thi = 0xFFFFFFFFu;
  // Sequence bounds, used only when at least one of the two flags below is set.
  ull seq_lo = 0, seq_hi = 0;
  // Whether each bound was in the request. They also choose the order of the dump: oldest first
  // with a bound, newest first without.
  bool has_lo = false, has_hi = false;
  int count = 256;
};

// Dumps the trace either over a sequence window or backwards from the newest entry. The query is
// taken by value so that it stays usable across the pauses.
DEBUG_STEPS fntrace_dump_steps(int id, FntraceQuery q) {
  // Keeps the ring still for as long as the coroutine runs, so entries cannot be replaced between
  // two pauses.
  const DebugRingHold hold(fntrace_hold);
  // 4,194,304 slots. It must match the real ring length and be a power of two, since visit uses
  // kSlots - 1 as a mask.
  constexpr u64 kSlots = u64{4} << 20;
  const u32 tlo = q.tlo, thi = q.thi;
  const ull seq_lo = q.seq_lo, seq_hi = q.seq_hi;
  const bool has_lo = q.has_lo, has_hi = q.has_hi;
  const int count = q.count;
  const u64 want = u64(count) < kSlots ? u64(count) : kSlots;
  // With a total of 5,000,000, avail is 4,194,304 and the oldest entry still held is 805,696.
  const u64 total = g_fntrace_seq, avail = total < kSlots ? total : kSlots;
  const FnTraceEntry* ring = fntrace_ring();
  LineReply r(size_t{4} << 20);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  const bool window = has_lo || has_hi;
  u64 lo = 0, hi = 0;
  if (window) {
    // An upper bound of 0 or beyond the total means up to the newest entry.
    hi = (seq_hi >= 1 && seq_hi <= total) ? seq_hi : total;
    // A lower bound older than the ring is raised to the oldest entry held.
    lo = seq_lo > total - avail ? seq_lo : total - avail;
    // Keeps the window from running backwards. With a total of 1,000 and seq_lo=1200, both ends
    // become 1,000 and nothing is listed.
    if (lo > hi) lo = hi;
  }
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
        "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
        id, ull(total), ull(avail), ull(lo), ull(hi), tlo, thi, fntrace_arm_count());
  u64 emitted = 0;
  // Handles one sequence number for both loops. False means the reply is full and the walk must
  // end; an entry that the filter skips returns true so that the walk goes on.
  auto visit = [&](u64 s) {
    // The entry is copied, and a ring that was not allocated reads as a zeroed entry instead of
    // being dereferenced.
    const FnTraceEntry e = ring ? ring[s & (kSlots - 1)] : FnTraceEntry{};
    if (e.target < tlo || e.target >= thi) return true;
    // 256 bytes are kept free, enough for one more entry and the closing text.
    if (t.size() > 4194048) return false;
    if (t.add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              emitted ? "," : "", ull(s), e.target, e.ra, e.a0, e.a1, e.a2, e.a3, e.s3, e.sp, e.frame))
      ++emitted;
    return true;
  };
  if (window) {
    for (u64 s = lo; s < hi && emitted < want; ++s) {
      // Pausing before the visit paces the entries that the filter drops as well, which matters
      // when few of millions match.
      co_await debug_pace();
      if (!visit(s)) break;
    }
  } else {
    for (u64 k = 0; k < avail && emitted < want; ++k) {
      co_await debug_pace();
      // Counts back from the newest: with a total of 10, k = 0 visits entry 9. In this mode the
      // reply's seq_lo and seq_hi both stay 0.
      if (!visit(total - 1 - k)) break;
    }
  }
  t.add("],\"emitted\":%llu}", ull(emitted));
  r.send();
}

DEBUG_HANDLER(fntrace_dump) {
  DebugArgs args(id, request);
  FntraceQuery q;
  get_hex(args, "target_lo", &q.tlo);
  get_hex(args, "target_hi", &q.thi);
  q.has_lo = get_num(args, "seq_lo", &q.seq_lo);
  q.has_hi = get_num(args, "seq_hi", &q.seq_hi);
  // The lower bound of 1 keeps the later conversion to u64 from turning a negative count into a
  // huge one.
  q.count = args.clamped("count", 256, 1, INT_MAX);
  if (args.refused()) return;
  debug_reply_in_steps(fntrace_dump_steps(id, q));
}

// Gives either a summary by address, for a tail below 1, or the newest tail records. The summary
// uses up the table's counts while sorting and then rebuilds the table, so asking for it changes
// later summaries.
DEBUG_STEPS unknown_dispatch_log_steps(int id, int tail) {
  const u64 total = crash_trace_unknown_seq_get();
  const u64 avail = total < kUnknownRingSlots ? total : kUnknownRingSlots;
  LineReply r(size_t{2} << 20);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  UnknownUniqueSlot* slots = crash_trace_unknown_unique_slots();
  // This branch has no pause in it. Adding one would let other code see the table half emptied or
  // half rebuilt.
  if (tail < 1) {
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"summary\":[", id, ull(total),
          crash_trace_unknown_unique_count());
    // Sorts by repeated search: each round finds the largest count, prints it and sets it to 0 so
    // the next round passes it over. Counts 5, 9, 9 come out as slot 1, slot 2, slot 0, because a
    // tie keeps the lower slot. At most 200 are listed.
    for (int listed = 0; listed < 200 && t.size() <= 2097024; ++listed) {
      int best = -1;
      for (u32 i = 0; i < kUnknownUniqueSlots; ++i)
        if (slots[i].phys != 0 && slots[i].count != 0 && (best < 0 || slots[i].count > slots[best].count))
          best = int(i);
      if (best < 0) break;
      t.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", listed ? "," : "", slots[best].phys, ull(slots[best].count));
      slots[best].count = 0;
    }
    t.add("]}");
    // Rebuild the table from the ring window, so the next summary counts
    // what the ring still holds.
    for (u32 i = 0; i < kUnknownUniqueSlots; ++i) slots[i].phys = 0;
    crash_trace_unknown_unique_count_set(0);
    u32 taken = 0;
    for (u64 s = total - avail; s < total; ++s) {
      UnknownDispatchRecord rec{};
      crash_trace_unknown_get(&rec, s);
      for (u32 k = 0; k < kUnknownUniqueSlots; ++k) {
        // Linear probing from the address without its two low bits, wrapped by the mask. The start
        // and step have to match those used where new dispatches are recorded.
        UnknownUniqueSlot& sl = slots[((rec.phys >> 2) + k) & (kUnknownUniqueSlots - 1)];
        if (sl.phys == rec.phys && sl.phys != 0) {
          ++sl.count;
          break;
        }
        // A free slot means the address has not been met yet in this rebuild, so it is entered
        // here and the probe ends.
        if (sl.phys == 0) {
          sl.phys = rec.phys;
          sl.count = 1;
          ++taken;
          break;
        }
      }
    }
    if (taken) crash_trace_unknown_unique_count_set(taken);
  } else {
    u64 n = u64(tail);
    if (n > avail) n = avail;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"tail\":%llu,\"entries\":[", id, ull(total),
          crash_trace_unknown_unique_count(), ull(n));
    // The window as it stands, then written in steps.
    std::vector<UnknownDispatchRecord> recs(n);
    // No pause may come between sizing the window and the end of this copy, or the ring could move
    // on past its oldest records.
    for (u64 k = 0; k < n; ++k) crash_trace_unknown_get(&recs[k], total - n + k);
    for (u64 s = total - n; s < total && t.size() <= 2096896; ++s) {
      co_await debug_pace();
      // recs starts at the first listed sequence number, so the index is the distance from it.
      const UnknownDispatchRecord& e = recs[s - (total - n)];
      t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u}",
            s == total - n ? "" : ",", ull(e.seq), e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    t.add("]}");
  }
  r.send();
}

DEBUG_HANDLER(unknown_dispatch_log) {
  DebugArgs args(id, request);
  const int tail = args.integer("tail", 0);
  if (args.refused()) return;
  debug_reply_in_steps(unknown_dispatch_log_steps(id, tail));
}

// Gives counts per call for a tail below 1, otherwise the newest tail records. Unlike the
// unknown-dispatch summary, the counts are listed in slot order and the table is left untouched.
DEBUG_STEPS bioscall_dump_steps(int id, int tail, int index, bool has_table, ull table) {
  const u64 total = crash_trace_bioscall_seq_get();
  LineReply r(size_t{2} << 20);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  // One filter for both forms: a negative index accepts any index, and without has_table any table
  // passes. Its references are to values in the coroutine's frame, so they stay valid across the
  // pauses.
  auto pass = [&](u32 tb, u32 ix) { return (index < 0 || ix == u32(index)) && (!has_table || tb == u32(table)); };
  bool first = true;
  if (tail < 1) {
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"counts\":[", id, ull(total),
          crash_trace_bioscall_unique_count());
    const BiosCallUniqueSlot* slots = crash_trace_bioscall_unique_slots();
    for (u32 i = 0; i < kBiosCallUniqueSlots; ++i) {
      const BiosCallUniqueSlot& s = slots[i];
      if (s.count == 0 || !pass(s.table, s.index) || t.size() > 2096896) continue;
      if (t.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", s.table, s.index,
                ull(s.count)))
        first = false;
    }
  } else {
    const u64 held = total < kBiosCallRingSlots ? total : kBiosCallRingSlots;
    const u64 n = u64(tail) < held ? u64(tail) : held;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"entries\":[", id, ull(total), ull(n));
    // The window as it stands, then written in steps.
    std::vector<BiosCallRecord> recs(n);
    for (u64 k = 0; k < n; ++k) crash_trace_bioscall_get(&recs[k], total - n + k);
    // The filter is applied after the window is chosen. tail=100 with an index lists the matches
    // among the last 100 calls, not the last 100 matches.
    for (const BiosCallRecord& e : recs) {
      co_await debug_pace();
      // The last 512 bytes are kept for one more record and the closing text. Once they are
      // reached, later records are passed over and the reply still closes properly.
      if (!pass(e.table, e.index) || t.size() > 2096640) continue;
      if (t.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                "\"in_exc\":%u,\"frame\":%u}",
                first ? "" : ",", ull(e.seq), e.table, e.index, e.func, e.a0, e.a1, e.a2, e.a3, e.ra, e.current_func,
                unsigned{e.in_exc}, e.frame))
        first = false;
    }
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(bioscall_dump) {
  DebugArgs args(id, request);
  const int tail = args.integer("tail", 0);
  const int index = args.integer("index", -1);
  ull table = 0;
  // Presence is kept apart from the value because 0 is a possible table number, whereas index can
  // use -1 for "not given".
  const bool has_table = get_num(args, "table", &table);
  if (args.refused()) return;
  debug_reply_in_steps(bioscall_dump_steps(id, tail, index, has_table, table));
}

DEBUG_HANDLER(bios_info) {
  (void)request;
  const BiosImage& b = psx_bios_image;
  char image_id[1024], sha[1024];
  // A null name or hash is printed as an empty string.
  json_escape_string(image_id, b.name ? b.name : "");
  json_escape_string(sha, b.sha256_hex ? b.sha256_hex : "");
  // Fetched once, so the printed sum and the match flag come from the same value. The match
  // compares word sums alone; the CRC and the SHA-256 are just reported.
  const u32 loaded = memory_get_bios_checksum();
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,\"bundled\":%u,"
      "\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\",\"shell_entry_phys\":\"0x%X\","
      "\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\",\"loaded_wordsum\":\"%08X\",\"match\":%d}",
      id, image_id, sha, b.expected_crc32, b.rom_size, b.redistributable, b.kernel_ram_lo, b.kernel_ram_hi,
      b.kernel_rom_offset, b.shell_entry, b.deliver_event_anchor, b.expected_word_sum, loaded,
      loaded == b.expected_word_sum ? 1 : 0);
}

namespace {

// Up to 16,384 records of 250 bytes: copied as they stand (a repeated call
// updates its record in place), then written in steps.
DEBUG_STEPS hle_dump_steps(int id, u64 total, u64 start, int fn, int route) {
  std::vector<BiosHleRingEntry> recs;
  // A sequence number for which the ring returns no entry is left out, so recs may be shorter than
  // total - start.
  for (u64 s = start; s < total; ++s)
    if (const BiosHleRingEntry* e = psx_hle_ring_entry(s)) recs.push_back(*e);
  LineReply r(size_t{8} << 20);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, ull(total), ull(start));
  int truncated = 0;
  bool first = true;
  for (const BiosHleRingEntry& rec : recs) {
    co_await debug_pace();
    const BiosHleRingEntry* e = &rec;
    // A negative fn or route stands for no filter and must be tested before the cast, which would
    // turn -1 into 0xFFFFFFFF.
    if ((fn >= 0 && e->function != u32(fn)) || (route >= 0 && e->kind != u32(route))) continue;
    // Tested after the filter, so truncated is set only when a matching record had to be dropped.
    // 512 bytes remain for the end of the reply.
    if (t.size() > 8388096) {
      truncated = 1;
      break;
    }
    if (t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
              "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
              "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
              first ? "" : ",", ull(e->seq), ull(e->first_cycle), ull(e->last_cycle), e->vector, e->function, e->a0,
              e->a1, e->a2, e->a3, e->ra, e->result, e->repeat, e->tcb, unsigned{e->in_exception},
              unsigned{e->kind}))
      first = false;
  }
  t.add("],\"truncated\":%d}", truncated);
  r.send();
}

}  // namespace

DEBUG_HANDLER(hle_dump) {
  DebugArgs args(id, request);
  const int tail = args.integer("tail", 0);
  const int since = args.integer("since", -1);
  const int fn = args.integer("fn", -1), route = args.integer("route", -1);
  if (args.refused()) return;
  const u64 total = psx_hle_ring_seq();
  // Without a positive tail the command reports the backend's state and the total, even if since
  // was given. No records are copied.
  if (tail <= 0) {
    return debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}", id,
        psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
        ull(total));
  }
  constexpr u64 kHleSlots = 16384;
  u64 start;
  if (since < 0) {
    // Without since, the window is the newest tail records, limited to what the ring and the total
    // can supply.
    u64 k = total < kHleSlots ? total : kHleSlots;
    if (u64(tail) < k) k = u64(tail);
    start = total - k;
  } else {
    // With since, the size of tail no longer matters. For a total of 20,000, since=1000 is too old
    // and becomes 3,616, while since=5000 is kept. A since at or past the total gives an empty
    // list.
    start = u64(since) + kHleSlots < total ? total - kHleSlots : u64(since);
  }
  debug_reply_in_steps(hle_dump_steps(id, total, start, fn, route));
}
