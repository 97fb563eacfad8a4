// Debug commands over the memory-card and serial-port traces: card
// transactions, card reads, card data stores, the SIO interrupt ring, the
// I_MASK write trace, the card hand-off ring and the card-manager trace.
// The streamed dumps watch the reply cap and close with "truncated":true.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_trace.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_trace_reply.h"
#include "diag/debug_trace_rings.h"
#include "input/card_data_writes.h"
#include "input/card_read_summary.h"
#include "input/sio_diag.h"
#include "platform/pages.h"

using namespace dbgtrace;

namespace {

// Writes the recorded memory-card and serial-port activity as JSON, with numeric codes turned into
// names and unlisted codes given a fallback. Handlers bound their arguments, then answer at once
// or start a coroutine that works out a window of the ring and writes one entry per record.
// StreamReply sends pieces and is asked for room before an entry begins, while LineReply builds a
// whole line in a buffer sized beforehand. Dumps that pause either hold the rings for their whole
// run or copy the window first, because recording can otherwise overwrite it.
const char* end_reason_name(u8 r) {
  static const char* const kNames[] = {"open",          "success",       "abort_reselect", "abort_reset",
                                       "abort_slot",    "abort_bad_cmd", "abort_other"};
  return r < 7 ? kNames[r] : "unknown";
}

// The same codes are used by the src argument of the two interrupt dumps, which compare it with
// the record's source directly.
const char* irq_src_name(u8 s) { return s == 1 ? "card" : s == 2 ? "pad" : "unknown"; }

// The table has eleven names for codes 0 to 10, so the bound in the return must move with it when
// a kind is added. Code 0 and codes above 10 both read "?".
const char* handoff_kind_name(u8 k) {
  static const char* const kNames[] = {"?",         "probe_abort",      "b7_set",
                                       "b7_clear",  "tx",               "card_ack",
                                       "unstick",   "select_flush_ack", "ack_deferred_istat7",
                                       "nest_irq_pulse", "b7_hold"};
  return k <= 10 ? kNames[k] : "?";
}

// One transaction: header, one piece per byte with "," pieces between, and
// the closing pieces.
void send_txn(StreamReply& s, const SioCardTxn& x, bool live) {
  const char* reason = end_reason_name(x.close_kind);
  s.piece("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
          "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
          "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
          x.seq, unsigned{x.slot}, unsigned{x.command}, unsigned{x.sector}, unsigned{x.bytes}, unsigned{x.probe_acks},
          x.open_seq, x.last_seq, x.open_func, x.close_func, reason, unsigned{x.close_state}, live ? "true" : "false");
  // The header gives the full byte count, but at most 256 bytes are listed per direction: a
  // transaction of 300 shows "bytes":300 and lists of 256. kTxnMax relies on this cap. A quoted
  // byte takes 7 characters with its line feed and a comma piece 2, so the two lists need 2 * 256
  // * 9 = 4608, plus 600 for the rest.
  const unsigned n = x.bytes < 256 ? x.bytes : 256;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s.piece(",");
    s.piece("\"0x%02X\"", unsigned{x.written[i]});
  }
  s.piece("],\"rx\":[");
  // Uses the same n as the tx list, so the two lists have equal length and can be read side by
  // side.
  for (unsigned i = 0; i < n; ++i) {
    if (i) s.piece(",");
    s.piece("\"0x%02X\"", unsigned{x.returned[i]});
  }
  s.piece("]}");
}

// Every piece of one transaction, line feeds included, fits in this.
constexpr size_t kTxnMax = 600 + 2 * 256 * (7 + 2);

// The caller says whether this is the first entry listed, not the first record scanned, so
// filtered records leave no stray comma.
void send_irq(StreamReply& s, const SioIrqRecord& e, bool first) {
  if (!first) s.piece(",");
  s.piece("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
          "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
          e.seq, irq_src_name(e.source), unsigned{e.slot}, unsigned{e.delay}, e.byte_seq, e.card_state, e.owner,
          e.ctrl, e.func, e.guest_7514, e.istat_before, e.istat_after);
}

// Upper bound for one send_irq record with its comma. StreamReply is built with it, so it has to
// grow if fields are added.
constexpr size_t kIrqMax = 512;

}  // namespace

DEBUG_HANDLER(card_trace_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 200, INT_MIN, 65536);
  ull v = 0;
  const bool lo = get_num(args, "addr_lo", &v), hi = get_num(args, "addr_hi", &v);
  if (args.refused()) return;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}", id, count,
                        (lo || hi) ? 1 : 0);
}

namespace {

// A full ring of transactions runs to tens of megabytes: built in steps,
// with the serial-port rings held still.
DEBUG_STEPS card_txn_dump_steps(int id, int count, int slot) {
  // Taken before the ring is read, so that total, index and the records agree. As a local of the
  // coroutine it lives in the coroutine's frame and lasts through the pauses until the function
  // ends.
  const DebugRingHold hold(sio_debug_rings_hold);
  const SioCardTxn* ring = nullptr;
  u32 index = 0;
  int open = 0;
  const u32 total = sio_get_card_txns(&ring, &index, &open);
  const u32 held = total < kSioTxnCap ? total : kSioTxnCap;
  // The smaller of what was asked and what the ring holds, so slots that were never written are
  // not visited.
  const u32 n = u32(count) < held ? u32(count) : held;
  StreamReply s(kTxnMax);
  s.piece("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,\"entries\":[", id,
          total, open ? "true" : "false", slot, n);
  int emitted = 0;
  for (u32 k = 0; k < n && ring; ++k) {
    co_await debug_pace();
    // index is one past the newest record, so the window begins n slots behind it; adding the
    // capacity first keeps the unsigned subtraction from going below zero. With 100 slots, index 3
    // and n 5, the walk visits slots 98, 99, 0, 1 and 2.
    const SioCardTxn& x = ring[(index + kSioTxnCap - n + k) % kSioTxnCap];
    if (x.seq != total - n + k) continue;  // overwritten since the request (a hold that gave way)
    if (slot >= 0 && x.slot != u32(slot)) continue;
    // Asked before the comma goes out, so stopping here still leaves a well-formed list for
    // close().
    if (!s.room_for_entry()) break;
    if (emitted) s.piece(",");
    send_txn(s, x, false);
    ++emitted;
  }
  // The open transaction is not among the closed ones in the ring, so it is fetched separately. It
  // obeys the slot filter and the room check but not count.
  const SioCardTxn* live = sio_get_card_txn_live();
  if (live && (slot < 0 || live->slot == u32(slot)) && s.room_for_entry()) {
    if (emitted) s.piece(",");
    send_txn(s, *live, true);
    ++emitted;
  }
  // The count in the header is the window before filtering, written before the walk. The number
  // really listed is known just here, hence its place in the closing.
  s.close("],\"emitted\":%d}", emitted);
}

}  // namespace

DEBUG_HANDLER(card_txn_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 16, 1, 65536);
  const int slot = args.integer("slot", -1);
  if (args.refused()) return;
  debug_reply_in_steps(card_txn_dump_steps(id, count, slot));
}

DEBUG_HANDLER(card_read_summary) {
  (void)request;
  const CardReadSummaryRecord* ring = nullptr;
  const u32 n = card_read_summary_get(&ring);
  // Sized once for the whole list. The loop below stops when fewer than 513 of the 16384 bytes
  // remain, which are kept for an entry and the closing.
  LineReply r(16 * 1024);
  if (!r.ok()) return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, n, kCardReadSummaryCap);
  for (u32 i = 0; i < n && i < kCardReadSummaryCap && ring && t.size() <= 15871; ++i) {
    const CardReadSummaryRecord& e = ring[i];
    // Sixteen bytes as two hex digits each, plus the terminator. Each snprintf may write 3
    // characters, and its terminator is overwritten by the next byte's digits; bytes 4D 43 begin
    // the string "4D43".
    char peek[33];
    for (int b = 0; b < 16; ++b) std::snprintf(peek + 2 * b, 3, "%02X", unsigned{e.first_data[b]});
    t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
          "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
          "\"data_peek\":\"%s\"}",
          i ? "," : "", ull(e.seq), ull(e.cycle), unsigned{e.slot}, unsigned{e.command}, unsigned{e.sector},
          unsigned{e.checksum}, unsigned{e.data_index}, e.func, e.last_store_pc, u32(e.dest), peek);
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(card_read_summary_reset) {
  (void)request;
  card_read_summary_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(card_data_writes) {
  DebugArgs args(id, request);
  const u32 count = u32(args.clamped("count", 256, 1, 4096));
  if (args.refused()) return;
  const CardDataWriteRecord* ring = nullptr;
  u64 total = 0;
  u32 head = 0;
  const u32 avail = card_data_writes_get(&ring, &total, &head);
  const u32 n = avail < count ? avail : count;
  // Entries first: the header reports how many were listed.
  char header[160];
  // This header is only measured, never sent: its length counts towards the size limit of the
  // loop. It is formatted with n, which is never below the final listed count, so the real header
  // cannot be longer.
  const int hlen = std::snprintf(header, sizeof header, "{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,"
                                 "\"count\":%u,\"entries\":[", id, ull(total), avail, n);
  LineReply body(64 * 1024);
  if (!body.ok()) return send_oom(id);
  auto& t = body.t();
  u32 listed = 0;
  // Stops when header and entries together leave fewer than 513 bytes of 64 KiB. The window runs
  // from the oldest chosen record to the newest.
  for (u32 k = 0; k < n && ring && size_t(hlen) + t.size() <= 65023; ++k) {
    const CardDataWriteRecord& e = ring[(head + kCardDataWritesCap - n + k) % kCardDataWritesCap];
    // listed rises only when the entry was added, and it also decides the comma, so a refused
    // entry affects neither the count nor the separators.
    if (t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
              "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              listed ? "," : "", ull(e.seq), ull(e.cycle), u32(e.address), u32(e.value), unsigned{e.access_kind},
              unsigned{e.card_state}, unsigned{e.data_index}, unsigned{e.slot}, u32(e.last_store_pc), u32(e.func)))
      ++listed;
  }
  // The header is formatted again now that listed is known, and the body is inserted as one
  // string.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%u,\"entries\":[%s]}", id,
                        ull(total), avail, listed, t.data());
}

DEBUG_HANDLER(card_data_writes_reset) {
  (void)request;
  card_data_writes_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

namespace {

// Which interrupts of the ring a dump lists: the newest `shown`, or those
// whose byte falls in [lower, upper]; and of which source (-1 any).
struct IrqPick {
  // Selects which fields apply: true uses lower and upper and ignores count, false does the
  // reverse. src applies in both modes.
  bool window;
  u32 count;
  // Signed 64-bit, so that the bounds can be computed from two ints without overflow and compared
  // with an unsigned byte number without wrapping.
  s64 lower, upper;
  int src;
};

// A full interrupt ring is a million records: built in steps, with the
// serial-port rings held still.
DEBUG_STEPS sio_irq_steps(int id, IrqPick pick, int byte_seq) {
  const DebugRingHold hold(sio_debug_rings_hold);
  const SioIrqRecord* ring = nullptr;
  u32 head = 0;
  const u32 total = sio_get_irq_ring(&ring, &head);
  const u32 held = total < kSioIrqCap ? total : kSioIrqCap;
  // A window request scans everything held, because the wanted bytes may lie anywhere in the ring.
  // Otherwise just the newest count records are visited.
  const u32 shown = pick.window ? held : pick.count < held ? pick.count : held;
  StreamReply s(kIrqMax);
  // The two modes report different header fields: a window gives the records available and the
  // byte asked for, a plain dump the number of records visited before the source filter.
  if (pick.window)
    s.piece("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[",
            id, total, held, byte_seq, pick.src);
  else
    s.piece("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%u,\"src_filter\":%d,\"entries\":[", id, total, shown,
            pick.src);
  int emitted = 0;
  for (u32 k = 0; k < shown && ring; ++k) {
    co_await debug_pace();
    const SioIrqRecord& e = ring[(head + kSioIrqCap - shown + k) % kSioIrqCap];
    if (e.seq != total - shown + k) continue;  // overwritten since the request (a hold that gave way)
    // Records outside the range are skipped without ending the walk, so matching records need not
    // be next to each other.
    if (pick.window && (s64(e.byte_seq) < pick.lower || s64(e.byte_seq) > pick.upper)) continue;
    if (pick.src >= 0 && e.source != u32(pick.src)) continue;
    if (!s.room_for_entry()) break;
    send_irq(s, e, emitted == 0);
    ++emitted;
  }
  s.close("],\"emitted\":%d}", emitted);
}

}  // namespace

DEBUG_HANDLER(sio_irq_dump) {
  DebugArgs args(id, request);
  const u32 count = u32(args.clamped("count", 64, 1, 1 << 20));
  const int src = args.integer("src", -1);
  if (args.refused()) return;
  // The bounds and the final byte_seq are placeholders here, since neither is read when window is
  // false.
  debug_reply_in_steps(sio_irq_steps(id, IrqPick{false, count, 0, 0, src}, 0));
}

DEBUG_HANDLER(sio_irq_window) {
  DebugArgs args(id, request);
  const int byte_seq = args.integer("byte_seq", -1);
  const int before = args.integer("before", 8), after = args.integer("after", 16);
  const int src = args.integer("src", -1);
  if (args.refused()) return;
  // A missing byte_seq takes the default of -1, so this one test catches both an absent and a
  // negative value.
  if (byte_seq < 0) return debug_server_send_error(id, "missing byte_seq");
  const s64 b = before > 0 ? before : 0;
  // The lower end stops at 0 and a negative before or after counts as 0. Byte 100 with the
  // defaults gives 92..116, and byte 5 gives 0..21.
  const s64 lower = before >= byte_seq ? 0 : s64(byte_seq) - b;
  const s64 upper = after < 0 ? s64(byte_seq) : s64(byte_seq) + after;
  debug_reply_in_steps(sio_irq_steps(id, IrqPick{true, 0, lower, upper, src}, byte_seq));
}

// Slot count used for the ring arithmetic and also the highest count the handler accepts.
constexpr s32 kImaskCap = 4096;

// The bit 7 totals in the header come from the core's own counters, so they are not limited to the
// window listed. On this hardware bit 7 of I_MASK enables the controller and memory-card
// interrupt.
DEBUG_STEPS imask_trace_steps(int id, s32 n, int only_b7c) {
  s32 index = 0, total = 0;
  const ImaskTraceEntry* ring = memory_get_imask_trace(&index, &total);
  constexpr s32 kCap = kImaskCap;
  const s32 held = total < kCap ? total : kCap;
  // Without this cut a ring that is not yet full would yield slots that were never written.
  if (n > held) n = held;
  StreamReply s(256);
  s.piece("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%d,\"count\":%d,\"entries\":[", id,
          memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, n);
  // The window as it stands, then written in steps.
  std::vector<ImaskTraceEntry> recs;
  // Same wrap as in the other rings: index is one past the newest, and the capacity is added to
  // keep the sum from going negative. A null ring leaves recs empty and the reply an empty list.
  for (s32 k = 0; k < n && ring; ++k) recs.push_back(ring[(index + kCap - n + k) % kCap]);
  bool first = true;
  for (const ImaskTraceEntry& e : recs) {
    co_await debug_pace();
    // Applied after the window was chosen, so the reply may hold fewer entries than the header's
    // count; no older records are fetched to make up for it.
    if (only_b7c && e.bit7_off == 0) continue;
    if (!s.room_for_entry()) break;
    s.piece("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,\"b7s\":%u,"
            "\"b7c\":%u,\"exc\":%u}",
            first ? "" : ",", e.old_mask, e.new_mask, e.func_addr, e.store_pc, unsigned{e.width_bits},
            unsigned{e.bit7_on}, unsigned{e.bit7_off}, unsigned{e.in_exception});
    first = false;
  }
  s.close("]}");
}

DEBUG_HANDLER(imask_trace) {
  DebugArgs args(id, request);
  const s32 n = args.clamped("count", 64, 1, kImaskCap);
  const int only_b7c = args.integer("only_b7c", 0);
  if (args.refused()) return;
  debug_reply_in_steps(imask_trace_steps(id, n, only_b7c));
}

DEBUG_HANDLER(card_handoff) {
  DebugArgs args(id, request);
  const int count = args.integer("count", 64);
  if (args.refused()) return;
  u32 index = 0, held = 0;
  const SioHandoffRecord* ring = sio_get_card_handoff(&index, &held);
  const u32 cap = sio_card_handoff_cap();
  // Signed 64-bit, so a negative count stays negative when compared with the unsigned limits and
  // is turned into 0 below instead of becoming a huge number.
  s64 n = count;
  if (n > s64(cap)) n = cap;
  if (n > s64(held)) n = held;
  // A capacity of 0 must end with n at 0, because the loop takes the slot modulo cap.
  if (n < 0 || !ring || cap == 0) n = 0;
  StreamReply s(320);
  s.piece("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%u,\"count\":%lld,\"entries\":[", id,
          sio_card_handoff_armed(), held, static_cast<long long>(n));
  // No pause occurs in this loop, so the ring is read directly, without a hold or a copy.
  for (s64 k = 0; k < n && s.room_for_entry(); ++k) {
    const SioHandoffRecord& e = ring[(index + cap - u32(n) + u32(k)) % cap];
    s.piece("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
            "\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%llu}",
            k ? "," : "", handoff_kind_name(e.kind), unsigned{e.arg}, unsigned{e.imask}, e.last_store_pc, e.func,
            e.word_a, e.word_b, e.word_c, ull(e.cycle));
  }
  s.close("]}");
}

DEBUG_STEPS card_mgr_trace_steps(int id, u64 count, int newest, int before) {
  const DebugRingHold hold(debug_trace_rings_hold);
  const u64 total = s_card_mgr_trace_seq;
  // before is exclusive, and a negative or too large value means the end of the trace. With 1000
  // records, before 900 and count 50, the window is 850..899, if the ring still holds them.
  u64 end = (before >= 0 && u64(before) < total) ? u64(before) : total;
  const u64 oldest = total >= kCardMgrTraceSlots ? total - kCardMgrTraceSlots : 0;
  // A before older than the ring would put end below oldest and make the subtraction wrap; moved
  // up to oldest, it gives an empty list.
  if (end < oldest) end = oldest;
  const u64 n = count < end - oldest ? count : end - oldest;
  // Each entry is budgeted 688 bytes, so 65536 records need about 45 MB. The buffer is asked for
  // in one piece, and failure is reported as an error before anything is written.
  const size_t cap = n * 688 + 256;
  LineReply r(cap);
  if (!r.ok()) co_return send_oom(id);
  auto& t = r.t();
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, ull(total), ull(oldest));
  bool first = true;
  for (u64 k = 0; k < n; ++k) {
    co_await debug_pace();
    // Both orders cover the same window: for 850..899, newest starts at 899 and counts down,
    // otherwise the walk starts at 850 and counts up.
    const u64 s = newest ? end - 1 - k : end - n + k;
    if (!s_card_mgr_trace) break;
    const CardManagerTraceEntry& e = s_card_mgr_trace[s % kCardMgrTraceSlots];
    // A slot that holds a different sequence number is skipped. The size test keeps a full entry's
    // budget free for the entry and the closing.
    if (e.seq != s || t.size() >= cap - 688) continue;
    const u32* w = e.words;
    // first is cleared only after an entry was really added, so neither a skipped nor a refused
    // record puts a comma at the head of the list.
    if (t.add("%s{\"seq\":%llu,\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
              "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
              "\"v0\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s9f20\":\"0x%08X\",\"s9f24\":\"0x%08X\","
              "\"s9f28\":\"0x%08X\",\"s9f2c\":\"0x%08X\",\"s9f30\":\"0x%08X\",\"s9f34\":\"0x%08X\","
              "\"s7258\":\"0x%08X\",\"s725c\":\"0x%08X\",\"s7264\":\"0x%08X\",\"s74bc\":\"0x%08X\","
              "\"s7500\":\"0x%08X\",\"s7504\":\"0x%08X\",\"s7508\":\"0x%08X\",\"s750c\":\"0x%08X\","
              "\"s7510\":\"0x%08X\",\"s7514\":\"0x%08X\",\"s7518\":\"0x%08X\",\"s751c\":\"0x%08X\","
              "\"s7520\":\"0x%08X\",\"s7528\":\"0x%08X\",\"s752c\":\"0x%08X\",\"s7558\":\"0x%08X\","
              "\"s7568\":\"0x%08X\",\"s756c\":\"0x%08X\"}",
              first ? "" : ",", ull(e.seq), unsigned{e.src}, e.rep, e.frame, e.func, e.pc, e.ra, e.a0, e.a1, e.a2,
              e.a3, e.v0, e.t0, e.t1, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
              w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23]))
      first = false;
  }
  t.add("]}");
  r.send();
}

DEBUG_HANDLER(card_mgr_trace) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, 65536);
  const int newest = args.integer("newest", 0), before = args.integer("before", -1);
  if (args.refused()) return;
  debug_reply_in_steps(card_mgr_trace_steps(id, u64(count), newest, before));
}

DEBUG_HANDLER(card_mgr_clear) {
  (void)request;
  // The trace may have no storage, in which case resetting the sequence number is enough to make
  // the next dump empty.
  if (s_card_mgr_trace) platform::zero_alloc_pages(s_card_mgr_trace, sizeof(CardManagerTraceEntry) * kCardMgrTraceSlots);
  s_card_mgr_trace_seq = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
