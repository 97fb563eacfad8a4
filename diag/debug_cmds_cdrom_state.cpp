// Debug commands: the CD-ROM drive's registers and read state, the last
// delivered sector, its sector, command and event rings, and the
// sector-timing ring. All read-only views of the drive's own records.
#include <algorithm>
#include <climits>
#include <string>

#include "diag/debug_args.h"
#include "diag/debug_cmds_state.h"
#include "diag/debug_server_steps.h"
#include "disc/cdrom.h"
#include "platform/text_buf.h"

namespace {

using ull = unsigned long long;

// Length of both the sector and the command history. Slots are found as seq % length, so these two
// constants must equal the drive's real ring lengths, or the walks below would look in the wrong
// slots.
constexpr u64 kHistorySize = 8192;
constexpr u64 kTraceSize = 65536;

// First sequence number a ring can still hold, where total is the number the next record will get.
// With size 8192, a total of 10000 gives 1808, so records 1808 to 9999 remain; a total of 5 gives
// 0, since nothing has been overwritten yet. The test also keeps the unsigned subtraction from
// wrapping.
u64 oldest_of(u64 total, u64 size) { return total < size ? 0 : total - size; }

// Tells a command that was run ('C') from one that was put in the queue ('Q').
const char* command_kind(u8 kind) {
  return kind == 'C' ? "exec" : kind == 'Q' ? "queued" : "unknown";
}

// The letters are case-sensitive: 'S' is a delivered sector and 's' a skipped one, 'F' a fired
// interrupt and 'f' a masked one, 'A' XA audio and 'a' XA audio skipped.
const char* trace_kind(u8 kind) {
  switch (kind) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

// Prints a single snapshot of the drive. Number forms are mixed: stat, request and the interrupt
// registers are decimal, while mode, command bytes and i_stat are hex text, so a client must not
// parse them alike. Like the other long replies, the values match the format string by position
// only.
DEBUG_HANDLER(cdrom_state) {
  (void)request;
  CdDebugSnapshot s{};
  cdrom_debug_snapshot(&s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":%u,\"request\":%u,"
      "\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
      "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
      "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%llu,"
      "\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,"
      "\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,"
      "\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
      "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
      "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
      "\"i_stat\":\"0x%08X\"}",
      id, ull(s.seq), s.has_disc, s.index, s.stat, s.request, s.irq_enable, s.irq_flag, s.mode, s.param_count,
      s.response_read, s.response_count, s.sector_available, s.sector_read_pos, s.sector_size, s.reading,
      s.read_minute, s.read_second, s.read_sector, s.read_cmd, s.read_delay, ull(s.read_hold_cycles),
      ull(s.read_hold_events), ull(s.int1_pended), ull(s.int1_lost), s.int1_pending_now,
      ull(s.accel_consumer_waits), ull(s.accel_consumer_wait_cycles), ull(s.ring_starved), ull(s.ring_dropped),
      s.filter_file, s.filter_channel, s.muted, s.seek_minute, s.seek_second, s.seek_sector, s.pending_command,
      s.pending_active, s.pending_remaining, s.pending_phase, s.last_sector_lba, s.last_sector_size,
      s.last_sector_frame, s.last_sector_mode, s.last_sector_have_raw, s.i_stat);
}

// Returns part of the last sector as hex, with the state of the current one beside it. Both fields
// are clamped rather than refused, and the upper limit of len is the size of the local array, so
// the two numbers must stay equal.
DEBUG_HANDLER(cdrom_sector_dump) {
  DebugArgs args(id, request);
  const int offset = args.clamped("offset", 0, 0, INT_MAX);
  const int len = args.clamped("len", 128, 1, 2340);
  if (args.refused()) return;
  u8 bytes[2340];
  CdLastSectorInfo info{};
  // A negative result is turned into 0 before it is used as a size: cast to size_t, -1 would ask
  // for an enormous buffer. With nothing copied the reply is still ok, with "len" 0 and empty hex.
  const int copied = std::max(0, cdrom_debug_copy_last_sector(offset, len, bytes, &info));
  // Two digits per byte plus 512 for the fields around them: 5192 bytes for a full 2340.
  StateRingReply r(size_t(copied) * 2 + 512);
  if (!r.ok()) return debug_server_send_error(id, "oom");
  platform::TextBuf& t = r.text();
  // "current" describes the sector buffer the drive has now, "last" the sector the bytes came
  // from. "len" is the number of bytes copied, which can be below the length asked for.
  t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},"
        "\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
        "\"offset\":%d,\"len\":%d,\"hex\":\"",
        id, info.available, info.read_pos, info.size, info.lba, info.last_size, info.frame, unsigned{info.mode},
        unsigned{info.have_raw}, offset, copied);
  t.add_hex(bytes, size_t(copied));
  t.add("\"}");
  // Sent as a plain line because this reply uses the buffer only for its text: it never calls
  // open(), so it has no ring header or entry list to finish.
  debug_server_send_line(t.data());
}

// Walks the sector ring from the newest record back to the oldest, pausing before each slot. With
// a sector filter it goes on past records that do not match, so count limits the matches and not
// the slots looked at: count 1 with an lba finds the latest record of that sector.
DEBUG_STEPS cdrom_sector_history_steps(int id, int count, bool by_lba, s32 want) {
  // Taken before the ring pointer and total are read, and kept in a local so that it stays in
  // scope across every pause. Moving it below those reads would leave them uncovered.
  const DebugRingHold hold(cdrom_debug_rings_hold);
  const CdSectorHistoryEntry* ring = nullptr;
  const u64 total = cdrom_debug_get_sector_history(&ring);
  const u64 oldest = oldest_of(total, kHistorySize);
  // Allows 760 bytes an entry and 256 for the header: 48896 bytes for the default count of 64. The
  // loop starts an entry only while 760 bytes are left, so the figure has to cover the longest
  // entry and appears in both places.
  const size_t size = size_t(count) * 760 + 256;
  StateRingReply r(size);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total, &oldest);
  // The comparison uses s before it is decremented, so the body sees total - 1 down to oldest:
  // with total 3 and oldest 0, it runs for 2, 1 and 0. Counting down this way works for an
  // unsigned s even when oldest is 0. A null ring gives an empty list.
  for (u64 s = total; ring && s-- > oldest && r.emitted() < count && r.text().size() < size - 760;) {
    co_await debug_pace();
    const CdSectorHistoryEntry& e = ring[s % kHistorySize];
    // A slot whose stored number is not s holds some other record, so it is skipped instead of
    // being shown under the wrong place in the order.
    if (e.seq != s || (by_lba && e.lba != want)) continue;
    // The stored length is held to the array's size, and the same n is printed as "bytes_len", so
    // that field always matches the hex text.
    const unsigned n = std::min<unsigned>(e.bytes_len, sizeof e.bytes);
    char hex[sizeof e.bytes * 2 + 1];
    platform::TextBuf h(hex, sizeof hex);
    h.add_hex(e.bytes, n);
    if (!r.entry("{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
          "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\","
          "\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%u,\"hex\":\"%s\"}",
          ull(e.seq), e.lba, e.size, e.frame, e.mode, e.have_raw, e.raw_mode, e.xa_file,
          e.xa_channel, e.xa_submode, e.xa_coding, e.data_delivered, e.xa_audio_delivered, e.skip_reason, n, hex))
      break;
  }
  r.send();
}

// The presence of "lba" switches the filter on, not its value, so sector 0 can be asked for. The
// number follows the hex rule: a bare 150 means 150, but the quoted "150" is 0x150, which is 336.
DEBUG_HANDLER(cdrom_sector_history) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 8192);
  const bool by_lba = args.has("lba");
  const s32 want = static_cast<s32>(args.hex("lba", 0));
  if (args.refused()) return;
  debug_reply_in_steps(cdrom_sector_history_steps(id, count, by_lba, want));
}

// The same newest-first walk as the sector history, filtered by frame instead of by sector.
// Records outside the frame range do not use up count, so the search can reach back through the
// whole ring.
DEBUG_STEPS cdrom_command_history_steps(int id, int count, int frame_lo, int frame_hi) {
  const DebugRingHold hold(cdrom_debug_rings_hold);
  const CdCommandHistoryEntry* ring = nullptr;
  const u64 total = cdrom_debug_get_command_history(&ring);
  const u64 oldest = oldest_of(total, kHistorySize);
  const size_t size = size_t(count) * 640 + 256;
  StateRingReply r(size);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total, &oldest);
  for (u64 s = total; ring && s-- > oldest && r.emitted() < count && r.text().size() < size - 640;) {
    co_await debug_pace();
    const CdCommandHistoryEntry& e = ring[s % kHistorySize];
    if (e.seq != s || !state_frame_ok(e.frame, frame_lo, frame_hi)) continue;
    // Each parameter takes at most seven characters, a comma and "0xNN" in quotes, so sixteen need
    // 112 and the terminator fits in the spare four.
    char params[16 * 7 + 4] = "";
    platform::TextBuf p(params, sizeof params);
    // Stops at 16 entries because that is what the text buffer is sized for. The reply's
    // "param_count" is the stored value without this cap.
    for (unsigned i = 0; i < std::min<unsigned>(e.param_count, 16); ++i)
      p.add("%s\"0x%02X\"", i ? "," : "", e.params[i]);
    if (!r.entry("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
          "\"params\":[%s],\"stat\":%u,\"request\":%u,\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\","
          "\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
          "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
          ull(e.seq), ull(e.cycle), e.frame, command_kind(e.kind), e.cmd, e.param_count, params,
          e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.seek_msf[0], e.seek_msf[1], e.seek_msf[2],
          e.read_msf[0], e.read_msf[1], e.read_msf[2], e.read_cmd, e.reading, e.pending_cmd, e.pending, e.queued_cmd,
          e.queued, e.func, e.pc, e.i_stat)) break;
  }
  r.send();
}

DEBUG_HANDLER(cdrom_command_history) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 128, 1, 8192);
  const int frame_lo = args.integer("frame_lo", -1), frame_hi = args.integer("frame_hi", -1);
  if (args.refused()) return;
  debug_reply_in_steps(cdrom_command_history_steps(id, count, frame_lo, frame_hi));
}

// Unlike the two histories, this lists records oldest first and applies count before the frame
// filter. It takes the last count records and drops those outside the range, so it can return
// fewer than count, or none, though older records would match.
DEBUG_STEPS cdrom_trace_dump_steps(int id, int count, int frame_lo, int frame_hi) {
  const DebugRingHold hold(cdrom_debug_rings_hold);
  const CdTraceEntry* ring = nullptr;
  const u64 total = cdrom_debug_get_trace(&ring);
  const u64 oldest = oldest_of(total, kTraceSize);
  // With total 70000 and count 256, oldest is 4464 and the list starts at 69744. The first test
  // handles a count that covers everything, where total - count would wrap below zero.
  const u64 start = u64(count) >= total ? 0 : std::max(oldest, total - u64(count));
  // An entry runs to about 560 characters, so each is given 600 bytes.
  const size_t size = size_t(count) * 600 + 256;
  StateRingReply r(size);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total, &oldest);
  for (u64 s = start; ring && s < total && r.text().size() < size - 600; ++s) {
    co_await debug_pace();
    const CdTraceEntry& e = ring[s % kTraceSize];
    if (e.seq != s || !state_frame_ok(e.frame, frame_lo, frame_hi)) continue;
    if (!r.entry("{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":%u,\"request\":%u,"
          "\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,"
          "\"sector_avail\":%u,\"sector_pos\":%u,\"sector_size\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,"
          "\"pending_delay\":%u,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
          ull(e.seq), trace_kind(e.kind), e.addr, e.val, e.w, e.func, e.pc, e.frame, e.i_stat,
          e.index, e.stat, e.request, e.irq_enable, e.irq_flag, e.mode, e.param, e.resp_read, e.resp_count,
          e.sector_avail, e.sector_pos, e.sector_size, e.pending_cmd, e.pending, e.pending_delay, e.reading,
          e.read_cmd, e.read_delay)) break;
  }
  r.send();
}

DEBUG_HANDLER(cdrom_trace_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, static_cast<int>(kTraceSize));
  const int frame_lo = args.integer("frame_lo", -1), frame_hi = args.integer("frame_hi", -1);
  if (args.refused()) return;
  debug_reply_in_steps(cdrom_trace_dump_steps(id, count, frame_lo, frame_hi));
}

// Sends its reply piece by piece within this one call, without pauses or a reply buffer, which is
// why tail stops at 4096. total is read once, so the header and the end of the loop agree.
DEBUG_HANDLER(cdrom_timing_dump) {
  DebugArgs args(id, request);
  const int tail = args.clamped("tail", 1024, 1, 4096);
  const int lba_lo = args.integer("lba_lo", -1), lba_hi = args.integer("lba_hi", -1);
  if (args.refused()) return;
  const u64 total = cdrom_timing_total();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
  bool first = true;
  // Starts tail records before the end: total 5000 and tail 1024 give 3976. A total no larger than
  // tail starts at 0 instead of wrapping. The sector filter below comes after this, so tail counts
  // records looked at, not records printed.
  for (u64 s = total > u64(tail) ? total - u64(tail) : 0; s < total; ++s) {
    CdTimingRecord r;
    if (!cdrom_timing_record(s, &r)) continue;
    // Each bound works alone, and a negative one is off: lba_lo 100 with lba_hi left at -1 keeps
    // every sector from 100 up.
    if ((lba_lo >= 0 && r.lba < lba_lo) || (lba_hi >= 0 && r.lba > lba_hi)) continue;
    // The low six bits are printed one by one, from "data" in bit 0 to "intc_seen" in bit 5. Flags
    // of 0x13 have bits 0, 1 and 4 set, so data, dma and irq_armed print as 1 and the rest as 0.
    const unsigned f = r.flags;
    debug_server_send_fmt(
        "%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,"
        "\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
        first ? "" : ",", ull(r.seq), r.lba, r.frame, ull(r.due), ull(r.buffer), ull(r.irq_arm), ull(r.intc), f & 1,
        (f >> 1) & 1, (f >> 2) & 1, (f >> 3) & 1, (f >> 4) & 1, (f >> 5) & 1);
    // Set only after a record was printed. Testing s against the start would misplace the comma
    // whenever the first records are skipped.
    first = false;
  }
  debug_server_send_line("]}");
}

DEBUG_HANDLER(cdrom_sector_history_clear) {
  (void)request;
  cdrom_debug_clear_sector_history();
  send_ok(id);
}

DEBUG_HANDLER(cdrom_command_history_clear) {
  (void)request;
  cdrom_debug_clear_command_history();
  send_ok(id);
}

DEBUG_HANDLER(cdrom_trace_clear) {
  (void)request;
  cdrom_debug_clear_trace();
  send_ok(id);
}
