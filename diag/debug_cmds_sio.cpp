// Debug commands: serial-port registers and counters, memory-card images,
// the byte trace, pacing and interrupt arming, and the control-register
// ring the debug server keeps. Trace replies go out as many lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "diag/debug_args.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server_steps.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "platform/seq_ring.h"

namespace {

using ull = unsigned long long;

constexpr u32 kCardBytes = 131072;

// The fields of a window request: the required centre and the optional
// before (negative counts as 0) and after; false without the centre.
struct WindowFields {
  // Kept in 64 bits, so that at - before may fall below zero and at + after may pass the 32-bit
  // range without wrapping.
  s64 at, before, after;
};
bool read_window(DebugArgs& args, const char* key, WindowFields* w) {
  w->at = args.integer(key, 0);
  w->before = args.integer("before", 8);
  w->after = args.integer("after", 16);
  if (w->before < 0) w->before = 0;
  // The three numbers are read even when the centre is absent, so callers test refused() first and
  // report a missing centre only after that.
  return args.has(key);
}

// Nothing in this runtime records control-register writes; the ring is
// read the way it would be filled.
platform::SeqRing<DebugSioCtrlEntry, kSioCtrlTraceSlots> s_sio_ctrl_reg_trace;

// False tells the caller to stop sending; the dump loops break on it and still close the list.
bool send_trace_entry(DebugLineStream& s, const SioTraceRecord& e) {
  return s.entry(
      "{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,\"dev_post\":%u,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,\"in_exc\":%u,\"ctr\":%u,"
      "\"sr\":\"0x%08X\",\"slot0\":%u,\"slot1\":%u}",
      e.seq, unsigned{e.written}, unsigned{e.returned}, unsigned{e.card_state_before}, unsigned{e.card_state_after},
      unsigned{e.owner_before}, unsigned{e.owner_after}, unsigned{e.ctrl}, e.func, unsigned{e.abort},
      unsigned{e.irq_countdown}, unsigned{e.in_exception}, unsigned{e.guest_7514}, e.sr,
      unsigned{e.slot0_card_state}, unsigned{e.slot1_card_state});
}

bool send_ctrl_entry(DebugLineStream& s, const DebugSioCtrlEntry& e) {
  return s.entry(
      "{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,"
      "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
      "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
      "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
      ull(e.seq), e.pc, e.func, e.value, e.byte_seq, e.cpu_pc, e.ra, e.sp, e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.sr,
      e.epc, e.istat, e.imask, unsigned{e.width}, unsigned{e.in_exc}, unsigned{e.ctr});
}

u64 ctrl_available() {
  // The total goes on counting after the ring is full: after 70,000 pushes 65,536 records are
  // available and the oldest is number 4464.
  const u64 total = s_sio_ctrl_reg_trace.total();
  return total < kSioCtrlTraceSlots ? total : kSioCtrlTraceSlots;
}

}  // namespace

void debug_sio_ctrl_reg_push_for_tests(const DebugSioCtrlEntry& entry) {
  // The number is taken before push() moves the total, and it replaces whatever seq the given
  // entry carried.
  const u64 seq = s_sio_ctrl_reg_trace.total();
  DebugSioCtrlEntry* e = s_sio_ctrl_reg_trace.push();
  *e = entry;
  e->seq = seq;
}

DEBUG_HANDLER(sio_state) {
  (void)request;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
      "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,"
      "\"mc_read_done\":%u,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%u,\"mc_abort_state\":%u,"
      "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%u,\"tx_gated\":%u,"
      "\"last_ctrl_on_tx\":\"0x%04X\"}",
      id, unsigned{sio_peek_stat()}, unsigned{sio_peek_ctrl()}, unsigned{sio_peek_rx_data()},
      unsigned{sio_get_pad_buttons()}, sio_get_mc_probe_count(), sio_get_mc_ack_count(), sio_get_mc_cmd_count(),
      sio_get_mc_read_count(), sio_get_mc_read_done(), sio_get_mc_last_caller(), sio_get_mc_abort_count(),
      sio_get_mc_abort_state(), sio_get_mc_abort_ctrl() & 0xFFFFu, sio_get_mc_max_state(), sio_get_tx_writes(),
      sio_get_tx_gated(), sio_get_last_ctrl_on_tx() & 0xFFFFu);
}

DEBUG_HANDLER(mc_status) {
  (void)request;
  // Each slot's object is built in its own buffer and then pasted into the reply as ready JSON, so
  // its strings have to be escaped by then.
  char slots[2][1200];
  for (int slot = 0; slot < 2; ++slot) {
    const char* path = nullptr;
    u8 two[2] = {0, 0};
    int present = 0, dirty = 0;
    memcard_debug_info(slot, &path, two, &present, &dirty);
    char esc_path[1024];
    json_escape_string(esc_path, path ? path : "");
    // The printable bytes of the image's first two, escaped for JSON.
    char magic[3];
    // Bytes outside 32 to 126 show as '?', and magic_hex keeps the true values: 4D 00 gives "M?"
    // and "4D00".
    for (int i = 0; i < 2; ++i) magic[i] = two[i] >= 32 && two[i] <= 126 ? char(two[i]) : '?';
    magic[2] = 0;
    char esc_magic[1024];
    json_escape_string(esc_magic, magic);
    std::snprintf(slots[slot], sizeof slots[slot],
                  "{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}",
                  present ? "true" : "false", dirty ? "true" : "false", esc_path, esc_magic, two[0], two[1]);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot0\":%s,\"slot1\":%s}", id, slots[0], slots[1]);
}

DEBUG_STEPS card_buffer_dump_steps(int id, int slot, int offset, int len) {
  // The handler has made sure that offset is at most 131,072, so the subtraction cannot wrap.
  // Offset 131,000 with len 256 leaves 72 bytes.
  if (u32(len) > kCardBytes - u32(offset)) len = int(kCardBytes - u32(offset));
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[size_t(len) + 1]);
  DebugReplyBuf out(size_t(len) * 2 + 128);
  if (!bytes || !out.ok()) co_return debug_server_send_error(id, "alloc failed");
  // All bytes are copied before the first pause, so the dump shows one moment of the card even
  // when it is built over many steps. The reply gives n, the number read, and not len.
  const u32 n = memcard_debug_read_buffer(slot, u32(offset), u32(len), bytes.get());
  if (n == 0) co_return debug_server_send_error(id, "slot empty or read failed");
  out.add(0, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"", id, slot, offset, n);
  for (u32 i = 0; i < n; ++i) {
    co_await debug_pace();
    out.add(4, "%02x", bytes[i]);
  }
  out.close("\"}");
  out.send();
}

DEBUG_HANDLER(card_buffer_dump) {
  DebugArgs args(id, request);
  const int slot = args.integer("slot", 0);
  const int offset = args.integer("offset", 0);
  const int len = args.integer("len", 256);
  if (args.refused()) return;
  if (slot != 0 && slot != 1) return debug_server_send_error(id, "bad slot");
  if (offset < 0 || u32(offset) > kCardBytes) return debug_server_send_error(id, "bad offset");
  if (len <= 0) return debug_server_send_error(id, "bad len");
  debug_reply_in_steps(card_buffer_dump_steps(id, slot, offset, len));
}

DEBUG_HANDLER(sio_arm_audit) {
  (void)request;
  SioArmAudit a[3] = {};
  sio_get_card_arm_audit(a);
  // The order of the names has to match the order in which sio_get_card_arm_audit fills the array:
  // index 0 card, 1 pad, 2 none.
  static const char* const names[3] = {"card", "pad", "none"};
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
         sio_get_card_arm_countdown_after());
  for (int i = 0; i < 3; ++i)
    s.line("%s\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
           "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
           i ? "," : "", names[i], a[i].count, a[i].acks_scheduled, a[i].no_ack, a[i].acks_irq_off,
           unsigned{a[i].ctrl}, unsigned{a[i].stat_before}, unsigned{a[i].stat_after});
  s.line("}}");
}

DEBUG_HANDLER(sio_burst_stats) {
  (void)request;
  SioBurstStats b{};
  sio_get_burst_stats(&b);
  // The values have meaning by position alone: 0 to 7 are printed in that order and 8 is the code
  // of the last break. A code other than 1, 2 or 3 reads "n/a".
  const u64* v = b.values;
  const char* reason = v[8] == 1 ? "idle" : v[8] == 2 ? "mode_clear" : v[8] == 3 ? "capped" : "n/a";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
      "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
      "\"last_break_reason\":\"%s\"}",
      id, ull(v[0]), ull(v[1]), ull(v[2]), ull(v[3]), ull(v[4]), ull(v[5]), ull(v[6]), ull(v[7]), reason);
}

DEBUG_HANDLER(pace_state) {
  (void)request;
  // Positions matter here too: p[0] picks the model's name and p[7] the bus owner's.
  // g_sio_timing_active is printed between p[1] and p[2] and comes from outside the array.
  u64 p[16] = {};
  sio_get_pace_state(p);
  const char* owner = p[7] == 0 ? "none" : p[7] == 1 ? "card" : p[7] == 2 ? "pad" : "unknown";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
      "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,"
      "\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,"
      "\"tx_writes_dropped_busy\":%llu,\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
      "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
      "\"cross_device_pad_during_card\":%llu}",
      id, p[0] ? "cycle_paced" : "access_legacy", ull(p[1]), g_sio_timing_active, ull(p[2]), ull(p[3]), ull(p[4]),
      ull(p[5]), ull(p[6]), owner, ull(p[8]), ull(p[9]), ull(p[10]), ull(p[11]), ull(p[12]), ull(p[13]),
      ull(p[14]), ull(p[15]));
}

// A malformed count is refused as in the other commands, though the answer is the same empty list
// for every valid one.
DEBUG_HANDLER(chain_trace) {
  DebugArgs args(id, request);
  args.integer("count", 0);  // read for the protocol; there is no chain trace
  if (args.refused()) return;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

namespace {

// The byte trace holds a million records: both dumps are built in steps,
// with the serial-port rings held still.
DEBUG_STEPS sio_trace_steps(int id, int count) {
  // The hold lives in the coroutine's frame, so it spans the pauses and ends with the steps, on
  // each way out.
  const DebugRingHold hold(sio_debug_rings_hold);
  const SioTraceRecord* ring = nullptr;
  const u32 total = sio_get_trace(&ring, nullptr);
  // k becomes the smallest of the requested count, the number recorded and the ring's capacity.
  // With 1000 recorded and 64 asked for, records 936 to 999 go out, oldest first.
  u32 k = u32(count) < total ? u32(count) : total;
  if (k > kSioTraceCap) k = kSioTraceCap;
  if (!ring) k = 0;
  DebugLineStream s;
  // count goes out before any record is read, so the list can be shorter when records are
  // overwritten or sending stops.
  s.line("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, k);
  for (u32 seq = total - k; seq != total; ++seq) {
    co_await debug_pace();
    // A hold that gave way lets the ring move on: a record overwritten
    // since the request is gone.
    if (sio_get_trace(nullptr, nullptr) - seq > kSioTraceCap) continue;
    if (!send_trace_entry(s, ring[seq % kSioTraceCap])) break;
  }
  s.close_list();
}

DEBUG_STEPS sio_trace_window_steps(int id, WindowFields w) {
  const DebugRingHold hold(sio_debug_rings_hold);
  const s64 seq = w.at, before = w.before, after = w.after;
  const SioTraceRecord* ring = nullptr;
  const s64 total = sio_get_trace(&ring, nullptr);
  const s64 oldest = total > s64{kSioTraceCap} ? total - s64{kSioTraceCap} : 0;
  // A negative after means that the window ends at the centre. The end is also held to the newest
  // record.
  s64 last = after < 0 ? seq : seq + after;
  if (total > 0 && last > total - 1) last = total - 1;
  // A window that would reach past the oldest record starts at the oldest. With 100 recorded, seq
  // 50, before 8 and after 16 give 42 to 66, while seq 5 starts at 0. A centre far beyond the
  // newest record puts first after last, and the list is empty.
  const s64 first = before < seq && seq - before >= oldest ? seq - before : oldest;
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%lld,\"oldest\":%lld,\"seq\":%lld,\"entries\":[", id,
         static_cast<long long>(total), static_cast<long long>(oldest), static_cast<long long>(seq));
  // With nothing recorded last has not been held back, so this test keeps the loop from reading
  // empty slots.
  if (total > 0 && ring) {
    for (s64 S = first; S <= last; ++S) {
      co_await debug_pace();
      const SioTraceRecord& e = ring[u64(S) % kSioTraceCap];
      if (e.seq != u32(S)) continue;  // overwritten by a newer byte
      if (!send_trace_entry(s, e)) break;
    }
  }
  char tail[32];
  // The number sent is known only after the loop, so it follows the list and isn't in the header.
  std::snprintf(tail, sizeof tail, ",\"emitted\":%d", s.emitted());
  s.close_list(tail);
}

}  // namespace

DEBUG_HANDLER(sio_trace) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, int(kSioTraceCap));
  if (args.refused()) return;
  debug_reply_in_steps(sio_trace_steps(id, count));
}

DEBUG_HANDLER(sio_trace_window) {
  DebugArgs args(id, request);
  WindowFields w{};
  const bool has_seq = read_window(args, "seq", &w);
  if (args.refused()) return;
  if (!has_seq) return debug_server_send_error(id, "missing seq");
  // The window is passed by value, since the steps go on after this handler has returned.
  debug_reply_in_steps(sio_trace_window_steps(id, w));
}

DEBUG_HANDLER(sio_pc_trace) {
  // Read for the protocol; there is no PC trace of the serial port.
  DebugArgs args(id, request);
  args.integer("count", 0);
  args.hex("addr_lo", 0);
  args.hex("addr_hi", 0);
  if (args.refused()) return;
  // The reply has the outer form of a filled trace, with zero totals and nothing in the list.
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
  s.close_list();
}

DEBUG_HANDLER(sio_pc_window) {
  DebugArgs args(id, request);
  WindowFields w{};  // before, after, addr_lo and addr_hi are read, not used
  const bool has_seq = read_window(args, "byte_seq", &w);
  args.hex("addr_lo", 0);
  args.hex("addr_hi", 0);
  if (args.refused()) return;
  if (!has_seq) return debug_server_send_error(id, "missing byte_seq");
  const int byte_seq = int(w.at);
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[", id, byte_seq);
  s.close_list(",\"emitted\":0");
}

namespace {

// 65,536 records of some 400 bytes each: built in steps.
DEBUG_STEPS sio_ctrl_reg_trace_steps(int id, int count) {
  const u64 total = s_sio_ctrl_reg_trace.total();
  const u64 avail = ctrl_available();
  // With 70,000 pushed and 200 asked for, numbers 69,800 to 69,999 are sent.
  const u64 k = u64(count) < avail ? u64(count) : avail;
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(avail));
  for (u64 seq = total - k; seq < total; ++seq) {
    co_await debug_pace();
    DebugSioCtrlEntry e{};
    // No hold is taken on this ring. get() copies a record by number, and one it can't give is
    // skipped, while a failed send ends the loop.
    if (s_sio_ctrl_reg_trace.get(seq, &e) && !send_ctrl_entry(s, e)) break;
  }
  s.close_list();
}

DEBUG_STEPS sio_ctrl_reg_window_steps(int id, WindowFields w) {
  const s64 byte_seq = w.at, before = w.before, after = w.after;
  // Bounds for the byte_seq stored in the records, not for ring positions. A centre of 100 with
  // before 8 and after 16 gives 92 to 116, both included; the low end stops at 0.
  const s64 lo = before < byte_seq ? byte_seq - before : 0;
  const s64 hi = after < 0 ? byte_seq : byte_seq + after;
  const u64 total = s_sio_ctrl_reg_trace.total();
  const u64 avail = ctrl_available();
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%lld,\"entries\":[", id, ull(total),
         ull(avail), static_cast<long long>(byte_seq));
  // Several records may carry the same byte_seq, and the number gives no slot to start from, so
  // the loop goes through all available records. total and avail are fixed at the start: records
  // pushed later are left out.
  for (u64 seq = total - avail; seq < total; ++seq) {
    co_await debug_pace();
    DebugSioCtrlEntry e{};
    if (!s_sio_ctrl_reg_trace.get(seq, &e) || s64{e.byte_seq} < lo || s64{e.byte_seq} > hi) continue;
    if (!send_ctrl_entry(s, e)) break;
  }
  char tail[32];
  std::snprintf(tail, sizeof tail, ",\"emitted\":%d", s.emitted());
  s.close_list(tail);
}

}  // namespace

DEBUG_HANDLER(sio_ctrl_reg_trace) {
  DebugArgs args(id, request);
  // Unlike in sio_trace, a count of 0 is allowed and returns the totals without records.
  const int count = args.clamped("count", 200, 0, int(kSioCtrlTraceSlots));
  if (args.refused()) return;
  debug_reply_in_steps(sio_ctrl_reg_trace_steps(id, count));
}

DEBUG_HANDLER(sio_ctrl_reg_window) {
  DebugArgs args(id, request);
  WindowFields w{};
  const bool has_seq = read_window(args, "byte_seq", &w);
  if (args.refused()) return;
  if (!has_seq) return debug_server_send_error(id, "missing byte_seq");
  debug_reply_in_steps(sio_ctrl_reg_window_steps(id, w));
}

DEBUG_HANDLER(sio_ctrl_reg_clear) {
  (void)request;
  // Only this ring is emptied; the byte trace keeps its records.
  s_sio_ctrl_reg_trace.wipe();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
