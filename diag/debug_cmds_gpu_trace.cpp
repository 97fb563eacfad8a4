// Debug commands: GPU command traces (GP1 ring, GP0 ring and opcode
// counts, transfer histories, shaded-quad capture), MDEC state and events,
// and the movie auto-skip state.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/interrupts.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server_steps.h"
#include "disc/cdrom.h"
#include "frontend/frontend_service.h"
#include "gpu/gpu_diag.h"
#include "gpu/mdec.h"
#include "input/sio.h"

namespace {

using ull = unsigned long long;

// Kinds count from 1, so kind 1 is "reset" and kind 11 reads the last name. Zero or a kind beyond
// the table gives "unknown" instead of an out-of-range read.
const char* mdec_kind_name(u32 kind) {
  static const char* const names[] = {"reset",         "ctrl_write",  "cmd_begin",   "cmd_done",
                                      "decode_done",   "dma_in_start", "dma_in_end",  "dma_out_start",
                                      "dma_out_end",   "output_drained", "read_underflow"};
  return kind >= 1 && kind <= 11 ? names[kind - 1] : "unknown";
}

}  // namespace

namespace {

// Half a million records: built in steps, with the ring held still.
DEBUG_STEPS gp1_dump_steps(int id, int frame_lo, int frame_hi, int count, int newest) {
  // As a local of the coroutine, the hold stays in place across every co_await until the body
  // ends. It is taken before the total is read because the index arithmetic below relies on that
  // total still describing the ring after a pause.
  const DebugRingHold hold(debug_gp1_trace_hold);
  const u64 total = s_gp1_trace_seq;
  const u64 avail = total < kGp1TraceSlots ? total : kGp1TraceSlots;
  // The reply never outgrows the server's reply cap.
  DebugReplyBuf out(size_t(count) * 512 + 256);
  if (!out.ok()) co_return debug_server_send_error(id, "oom");
  out.add(0, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total),
          ull(avail));
  int kept = 0;
  for (u64 i = 0; i < avail && kept < count; ++i) {
    // The pause comes before the frame filter, so skipped entries count as work too. A narrow
    // frame range that matches almost nothing still gives way regularly while it walks the ring.
    co_await debug_pace();
    // Direction also decides what count cuts off. With 5 records, newest visits 4, 3, 2, 1, 0 and
    // the default visits 0 to 4. So by default a full ring yields its oldest matches, and newest
    // yields the latest ones in descending order.
    const u64 seq = newest ? total - 1 - i : total - avail + i;
    const DebugGp1Entry& e = s_gp1_trace[seq % kGp1TraceSlots];
    // Both ends are inclusive. The unsigned frame is widened to 64 bits so it compares correctly
    // with the signed limits, and a negative frame_lo simply excludes nothing.
    if (s64{e.frame} < frame_lo || s64{e.frame} > frame_hi) continue;
    if (!out.add(64,
                 "%s{\"seq\":%llu,\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
                 "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"sr\":\"0x%08X\","
                 "\"epc\":\"0x%08X\",\"frame\":%u}",
                 kept ? "," : "", ull(e.seq), e.val, e.func, e.pc, e.cpu_pc, e.ra, e.sp, e.a0, e.a1, e.sr, e.epc,
                 e.frame))
      break;
    // Only written entries count, so count limits the matches and not the records looked at.
    ++kept;
  }
  char tail[48];
  // The number of entries is known only when the loop is over, so "emitted" follows the list. It
  // also shows the client when the list ended early because an entry did not fit.
  std::snprintf(tail, sizeof tail, "],\"emitted\":%d}", kept);
  out.close(tail);
  out.send();
}

}  // namespace

DEBUG_HANDLER(gp1_dump) {
  if (!s_gp1_trace) return debug_server_send_error(id, "gp1 trace not initialized");
  DebugArgs args(id, request);
  const int frame_lo = args.integer("frame_lo", 0);
  // The largest int serves as "no upper limit".
  const int frame_hi = args.integer("frame_hi", 2147483647);
  const int count = args.clamped("count", 4096, 1, int(kGp1TraceSlots));
  const int newest = args.integer("newest", 0);
  if (args.refused()) return;
  // The arguments are handed over as plain values. A suspended coroutine can outlive this
  // handler's locals, so it must not refer to args or request.
  debug_reply_in_steps(gp1_dump_steps(id, frame_lo, frame_hi, count, newest));
}

DEBUG_HANDLER(gpu_opcodes) {
  // The longest item, a comma, a quoted opcode and a ten-digit count, takes 18 bytes, so 24 for
  // each of the 256 opcodes is enough. pos advances by what snprintf reports and relies on nothing
  // being cut off.
  char buf[256 * 24 + 128];
  size_t pos = size_t(std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"opcodes\":{", id));
  bool first = true;
  for (u32 op = 0; op < 256; ++op) {
    const u32 n = gpu_get_opcode_count(op);
    // Opcodes never counted are left out, so a key missing from the reply means zero. If nothing
    // was counted, the object is empty.
    if (n == 0) continue;
    pos += size_t(std::snprintf(buf + pos, sizeof buf - pos, "%s\"0x%02X\":%u", first ? "" : ",", op, n));
    first = false;
  }
  std::snprintf(buf + pos, sizeof buf - pos, "}}");
  debug_server_send_line(buf);
}

DEBUG_HANDLER(gpu_ring_stats) {
  (void)request;
  u32 oldest = 0, newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%d,\"oldest_frame\":%u,"
      "\"newest_frame\":%u}",
      id, ull(gpu_gp0_ring_total()), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), oldest, newest);
}

DEBUG_STEPS gpu_frame_dump_steps(int id, u32 frame, int count) {
  std::unique_ptr<Gp0RingRecord[]> recs(new (std::nothrow) Gp0RingRecord[size_t(count)]);
  if (!recs) co_return debug_server_send_error(id, "alloc failed");
  // The ring holds up to 104 MiB of records: scanned in parts, held still.
  const DebugRingHold hold(gpu_gp0_ring_hold);
  int n = 0;
  // The scan moves the cursor at forward, and a call that leaves it where it was marks the end.
  // before starts at the largest u64 so that the first pass runs with the cursor at 0. The loop
  // also ends when recs is full.
  for (u64 at = 0, before = ~u64{0}; at != before && n < count;) {
    before = at;
    // Handles the ring in parts of 1024 and appends after the n records already found. count - n
    // is the room left in recs, so the array can't be overrun across calls.
    n += gpu_gp0_ring_scan_frame(frame, &at, 1024, recs.get() + n, count - n);
    co_await debug_pace();
  }
  const int max_words = gpu_gp0_ring_max_words();
  DebugLineStream s;
  // The scan is finished before any output starts, which is why "count" can stand ahead of the
  // list.
  s.line("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%d,\"entries\":[", id, frame, n,
         max_words);
  for (int i = 0; i < n; ++i) {
    co_await debug_pace();
    const Gp0RingRecord& r = recs[size_t(i)];
    char words[12 * 13 + 8];
    size_t wpos = 0;
    // At most 12 words are printed, while "n" still gives the full word count. A record of 15
    // words would show "n":15 with 12 values, so "n" should not be used as the length of "w".
    const int nw = r.word_count < 12 ? r.word_count : 12;
    append_word_array(words, sizeof words, &wpos, r.words, unsigned(nw));
    // Starts as an empty string, so records with another opcode add nothing where the entry prints
    // it.
    char extra[6 * 13 + 48] = "";
    if (r.opcode == 0x80) {
      int nb = 0;
      while (nb < 6 && r.callers[nb] != 0) ++nb;
      // The length written here becomes the position at which the caller array is appended, right
      // after "bld":. That list stops at the first zero caller or after six.
      size_t epos = size_t(std::snprintf(extra, sizeof extra, ",\"csp\":\"0x%08X\",\"bld\":", r.sp));
      append_word_array(extra, sizeof extra, &epos, r.callers, unsigned(nb));
    }
    if (!s.entry("{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":%s%s}",
                 r.seq, r.opcode, r.word_count, r.source, r.ot_rank, r.store_pc, r.func, r.ra, words, extra))
      break;
  }
  s.close_list();
}

DEBUG_HANDLER(gpu_frame_dump) {
  DebugArgs args(id, request);
  // Presence is tested apart from the value because 0 is a frame number a client may ask for.
  const bool has_frame = args.has("frame");
  // The argument is read as a signed int and then converted, so -1 asks for frame 4294967295.
  const u32 frame = static_cast<u32>(args.integer("frame", 0));
  const int count = args.clamped("count", 8192, 1, 65536);
  if (args.refused()) return;
  if (!has_frame) return debug_server_send_error(id, "missing frame");
  debug_reply_in_steps(gpu_frame_dump_steps(id, frame, count));
}

DEBUG_HANDLER(a0_history) {
  (void)request;
  DebugReplyBuf out(65536);
  if (!out.ok()) return debug_server_send_error(id, "OOM");
  const int count = gpu_get_a0_count();
  out.add(0, "{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
  bool first = true;
  // No upload is started with 500 bytes or less of the 64 KiB left. "count" was already sent as
  // the full history count, so the list can be shorter than it says.
  for (int i = 0; i < count && out.used() < 65036; ++i) {
    u16 x = 0, y = 0, w = 0, h = 0;
    // Declared inside the loop so that they restart at zero for each upload. A field the three
    // calls leave unwritten then prints as 0 and not as the previous upload's value.
    u32 fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
    u32 stk[10] = {};
    // An index without a record is skipped. The entries carry their index as "i", so the later
    // ones keep their place in the history.
    if (!gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words)) continue;
    gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
    gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
    char stack[10 * 13 + 4];
    size_t spos = 0;
    append_word_array(stack, sizeof stack, &spos, stk, 10);
    if (!out.add(8,
                 "%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                 "\"words\":%u,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":%s}",
                 first ? "" : ",", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame, stack))
      break;
    first = false;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(c0_history) {
  (void)request;
  DebugReplyBuf out(8192);
  if (!out.ok()) return debug_server_send_error(id, "OOM");
  const int count = gpu_get_c0_count();
  out.add(0, "{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, count);
  bool first = true;
  // The same scheme as for uploads, with a reserve of 300 bytes out of 8192.
  for (int i = 0; i < count && out.used() < 7892; ++i) {
    u16 x = 0, y = 0, w = 0, h = 0;
    u32 func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
    if (!gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads)) continue;
    if (!out.add(8,
                 "%s{\"i\":%d,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%u}",
                 first ? "" : ",", i, x, y, w, h, func, sp, s1, fw0, fw1, reads))
      break;
    first = false;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(capture_quads) {
  (void)request;
  // This only arms the capture. The quads are collected separately and fetched with get_quads, so
  // the reply says nothing about whether there are any yet.
  gpu_arm_shaded_quad_capture();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(get_quads) {
  (void)request;
  // Points into storage owned by the GPU code, so nothing is freed here. The loop tests it for
  // null, which gives an empty list whatever the count.
  const GpuShadedQuadCapture* quads = nullptr;
  const int count = gpu_get_shaded_quad_capture(&quads);
  DebugReplyBuf out(8192);
  if (!out.ok()) return debug_server_send_error(id, "OOM");
  out.add(0, "{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, count);
  for (int i = 0; quads && i < count && out.used() < 7936; ++i) {
    const GpuShadedQuadCapture& q = quads[i];
    // No quad is skipped in this loop, so i alone can decide the comma. Corners are sent as x, y
    // pairs, and colours are masked to 24 bits to fit six digits: 0x12345678 prints as 0x345678.
    if (!out.add(8,
                 "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                 i ? "," : "", s32(q.x[0]), s32(q.y[0]), s32(q.x[1]), s32(q.y[1]), s32(q.x[2]), s32(q.y[2]),
                 s32(q.x[3]), s32(q.y[3]), q.colour[0] & 0xFFFFFFu, q.colour[1] & 0xFFFFFFu,
                 q.colour[2] & 0xFFFFFFu, q.colour[3] & 0xFFFFFFu))
      break;
  }
  out.close("]}");
  out.send();
}

DEBUG_HANDLER(mdec_state) {
  (void)request;
  MdecDebugState st{};
  mdec_debug_get_state(&st);
  // Keys and fields are matched by position and often differ in name: "expected_halfwords" is
  // param_capacity, "input_count" is param_count, "busy" is collecting and "input_full" is
  // reserved_flag.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
      "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
      "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
      "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
      "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
      "\"trace_total\":%llu}",
      id, st.command, st.param_capacity, st.param_count, st.output_length, st.read_position, st.depth,
      st.signed_output, st.set_bit15, st.collecting, st.reserved_flag, st.data_in_request, st.data_out_request,
      st.last_status, st.units_decoded, st.rle_blocks, st.decode_result, st.params_consumed, st.params_at_start,
      st.dma_in_words, st.output_words_read, st.empty_reads, ull(mdec_debug_get_event_total()));
}

DEBUG_STEPS mdec_trace_steps(int id, bool has_lo, u64 seq_lo, bool has_hi, u64 seq_hi, int count) {
  const u64 total = mdec_debug_get_event_total();
  const u64 oldest = total > 4096 ? total - 4096 : 0;
  // Without a lower bound the window covers the last 256 events. With a total of 10000, oldest is
  // 5904 and seq_lo becomes 9744.
  if (!has_lo) seq_lo = total > 256 ? total - 256 : 0;
  if (!has_hi || seq_hi > total) seq_hi = total;
  // Applied after the default so that it also covers a bound from the client: with a total of
  // 10000, a seq_lo of 0 is raised to 5904. The reply sends the adjusted bounds, not the requested
  // ones.
  if (seq_lo < oldest) seq_lo = oldest;
  std::unique_ptr<MdecTraceEntry[]> ev(new (std::nothrow) MdecTraceEntry[size_t(count)]);
  if (!ev) co_return debug_server_send_error(id, "oom");
  // The events are copied out before the first pause, so this dump needs no hold on the ring. New
  // events may arrive while the reply is being sent without changing it.
  const u32 n = mdec_debug_copy_events(seq_lo, seq_hi, ev.get(), u32(count));
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
         ull(total), ull(oldest), ull(seq_lo), ull(seq_hi));
  for (u32 i = 0; i < n; ++i) {
    co_await debug_pace();
    const MdecTraceEntry& e = ev[i];
    if (!s.entry("{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":%u,\"command\":\"0x%08X\","
                 "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,"
                 "\"macroblocks\":%u,\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
                 ull(e.seq), e.frame, mdec_kind_name(e.kind), e.value, e.command, e.input_count,
                 e.expected_halfwords, e.output_size, e.output_pos, e.macroblocks, e.blocks, e.stop_reason,
                 e.underruns))
      break;
  }
  char tail[32];
  // Begins with a comma because it follows the closed list as one more member of the reply.
  std::snprintf(tail, sizeof tail, ",\"emitted\":%d", s.emitted());
  s.close_list(tail);
}

DEBUG_HANDLER(mdec_trace) {
  DebugArgs args(id, request);
  // Zero is a real sequence number, so absent bounds are flagged separately. An explicit seq_hi of
  // 0 stays 0, while a missing one becomes the total.
  const bool has_lo = args.has("seq_lo"), has_hi = args.has("seq_hi");
  const u64 seq_lo = args.number("seq_lo", 0), seq_hi = args.number("seq_hi", 0);
  const int count = args.clamped("count", 256, 1, 4096);
  if (args.refused()) return;
  debug_reply_in_steps(mdec_trace_steps(id, has_lo, seq_lo, has_hi, seq_hi, count));
}

DEBUG_HANDLER(mdec_trace_clear) {
  (void)request;
  mdec_debug_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(fmv_state) {
  (void)request;
  u32 auto_skip = 0, table = 0, movie = 0, no_xa_hold = 0;
  const char* path = nullptr;
  debug_get_fmv_config(&auto_skip, &table, &movie, &no_xa_hold, &path);
  char esc[1024];
  // A path may contain backslashes or quotes, which would break the JSON string it is printed
  // into. A null path is sent as the text "(null)".
  json_escape_string(esc, path ? path : "(null)");
  MdecDebugState st{};
  mdec_debug_get_state(&st);
  // The decoder figures come from two places: the decode count from its own getter, and the
  // macroblock and output word counts from the state snapshot taken just above.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%u,\"fmv_skip_no_xa_hold\":%u,"
      "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%d,"
      "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
      "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
      id, esc, auto_skip, no_xa_hold, table, movie, mdec_get_decode_count(), st.units_decoded,
      st.output_words_read, cdrom_xa_stream_active(), ull(cdrom_get_dataready_fires()),
      ull(g_cdrom_deliver_count), unsigned{sio_get_pad_buttons()});
}
