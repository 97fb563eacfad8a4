// Debug commands: Core rings, PC probe, I/O-port traces, interrupt/timer/DMA and CD-ROM state.
// This file holds the table, the core diagnostic rings, the cycle watch and
// the interrupt, timer, clock and DMA views.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/timers.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_state.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_state_hooks.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "platform/text_buf.h"

// Answers debug-server commands by turning live core state into JSON replies; the table maps
// command names to handlers and ends in a null row. Handlers that take arguments check them before
// changing state or replying. Small views are formatted at once in a stack buffer, while ring
// dumps use StateRingReply in the order ok, open, entry, send. The interrupt-context and DMA dumps
// are coroutines that copy their window of the ring before they first pause, so later records
// cannot mix into the reply. The cycle-watch handlers share one set of globals, which cyc_watch
// fills, cyc_watch_dump reads and cyc_watch_clear resets.
const debug_command g_debug_cmds_state[] = {
    {"irq_state", handle_irq_state},
    {"vblank_rate", handle_vblank_rate},
    {"cycles_to_next_event", handle_cycles_to_next_event},
    {"timers_state", handle_timers_state},
    {"cdrom_state", handle_cdrom_state},
    {"cdrom_sector_dump", handle_cdrom_sector_dump},
    {"cdrom_sector_history", handle_cdrom_sector_history},
    {"cdrom_sector_history_clear", handle_cdrom_sector_history_clear},
    {"cdrom_command_history", handle_cdrom_command_history},
    {"cdrom_command_history_clear", handle_cdrom_command_history_clear},
    {"cdrom_trace_dump", handle_cdrom_trace_dump},
    {"cdrom_trace_clear", handle_cdrom_trace_clear},
    {"dma_state", handle_dma_state},
    {"dma_trace_dump", handle_dma_trace_dump},
    {"dma_trace_clear", handle_dma_trace_clear},
    {"dma_cdrom_history", handle_dma_cdrom_history},
    {"cdrom_timing_dump", handle_cdrom_timing_dump},
    {"d44_ring", handle_d44_ring},
    {"irqctx_ring", handle_irqctx_ring},
    {"sp_ring", handle_sp_ring},
    {"disp_ring", handle_disp_ring},
    {"cyc_watch", handle_cyc_watch},
    {"cyc_watch_dump", handle_cyc_watch_dump},
    {"cyc_watch_clear", handle_cyc_watch_clear},
    {"pc_probe_arm", handle_pc_probe_arm},
    {"pc_probe_dump", handle_pc_probe_dump},
    {"pc_probe_clear", handle_pc_probe_clear},
    {"mmio_dump", handle_mmio_dump},
    {"mmio_clear", handle_mmio_clear},
    {"rtrace_dump", handle_rtrace_dump},
    {"rtrace_clear", handle_rtrace_clear},
    {"rtrace_arm", handle_rtrace_arm},
    {"rtrace_ranges", handle_rtrace_ranges},
    {"rtrace_stats", handle_rtrace_stats},
    {nullptr, nullptr},
};

// buf_ has to stay declared before t_: members are initialised in declaration order, and
// debug_server_line_room gets the address of size, so t_ must be built from the value that call
// leaves behind. Without a buffer t_ gets capacity 0, and callers test ok() before they write.
StateRingReply::StateRingReply(size_t size) : buf_(debug_server_line_room(&size)), t_(buf_, buf_ ? size : 0) {}

// total counts the records made so far, not those listed. A caller that passes oldest also tells
// the client where the ring's surviving records begin, so a gap between two dumps can be noticed.
void StateRingReply::open(int id, u64 total, const u64* oldest) {
  t_.add("{\"id\":%d,\"ok\":true,\"total\":%llu", id, static_cast<unsigned long long>(total));
  if (oldest) t_.add(",\"oldest\":%llu", static_cast<unsigned long long>(*oldest));
  t_.add(",\"entries\":[");
}

// The text is formatted into a local line first, so an entry that does not fit leaves no partial
// JSON in the reply. A 500-character entry needs 565 bytes of room: itself, one comma and the 64
// reserved for the closing. An entry of 2048 characters or more is refused whatever room is left,
// so callers must keep their formats below that.
bool StateRingReply::entry(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // Room stays for the closing, which is at most "],"emitted":N,"truncated":true}".
  if (n < 0 || size_t(n) >= sizeof line || size_t(n) + 1 + 64 > t_.room()) return false;
  if (emitted_) t_.add_raw(",", 1);
  t_.add_raw(line, size_t(n));
  ++emitted_;
  return true;
}

// Call once, after the last entry. The text was written straight into the reply's own buffer, so
// sending is just a commit of its final length; without a buffer nothing is committed.
void StateRingReply::send(bool with_emitted) {
  if (with_emitted)
    t_.add("],\"emitted\":%d}", emitted_);
  else
    t_.add("]}");
  if (buf_) debug_server_commit_line(t_.size());
}

// A negative bound is tested before the cast, since -1 as u32 would be 4294967295 and a lower
// bound of that size would reject nearly every frame. With lo 100 and hi -1, frame 100 passes and
// frame 99 does not.
bool state_frame_ok(u32 frame, int lo, int hi) {
  return (lo < 0 || frame >= static_cast<u32>(lo)) && (hi < 0 || frame <= static_cast<u32>(hi));
}

namespace {

using ull = unsigned long long;

// The watch addresses as the request gave them, kept so that replies can echo them. The masked
// forms are held separately in the _phys variables.
u32 s_cyc_watch_anchor_raw = 0, s_cyc_watch_end_raw = 0;

// The newest min(total, size, count) records of a core ring, oldest first.
u64 first_shown(u64 total, u64 size, u64 count) { return total - std::min({total, size, count}); }

// Records [start, total) of a ring of `slots` copied out: a dump written in
// steps reads the ring as it stood at the request.
template <typename T>
std::vector<T> copy_window(const T* ring, u32 slots, u64 start, u64 total) {
  // Element i of the result is record start + i, which is why callers index it with s - start. In
  // a 128-slot ring record 130 comes from slot 2. A null ring yields an empty vector, so callers
  // must also test the ring before indexing.
  std::vector<T> out;
  if (!ring) return out;
  out.reserve(size_t(total - start));
  for (u64 s = start; s < total; ++s) out.push_back(ring[s % slots]);
  return out;
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

// ---- Core diagnostic rings ----

DEBUG_HANDLER(d44_ring) {
  (void)request;
  // Formatted in one go from the live ring, with no pause and so no copy. The loop starts another
  // entry just while fewer than 7936 of the 8192 bytes are used, which keeps over 256 bytes for
  // that entry and the closing.
  char buf[8192];
  platform::TextBuf t(buf, sizeof buf);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(g_d44_seq));
  bool first = true;
  for (u64 s = first_shown(g_d44_seq, 32, 32); s < g_d44_seq && t.size() < 7936; ++s, first = false) {
    const D44StoreRecord& r = g_d44_ring[s % 32];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
          "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          first ? "" : ",", ull(r.seq), r.frame, r.old_value, r.new_value, r.store_pc, static_cast<int>(r.dma_depth),
          static_cast<int>(r.dma_ch), r.dma_madr, r.dma_bcr);
  }
  t.add("]}");
  debug_server_send_line(t.data());
}

// The window is fixed by count first and filtered by frame afterwards, so a narrow frame range can
// return fewer than count entries even when older matching records exist. For example, 1000
// records and a count of 128 give a start of 872, and the frame bounds then apply to 872..999,
// provided the ring is that large.
DEBUG_STEPS irqctx_ring_steps(int id, int count, int frame_lo, int frame_hi) {
  const u64 total = g_irqctx_seq;
  const u64 start = first_shown(total, kIrqCtxRingSize, u64(count));
  const size_t shown = size_t(total - start);
  // An entry runs to about 580 characters, so each is given 600 bytes.
  StateRingReply r(shown * 600 + 512);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total);
  // The window as it stands, then written in steps.
  const IrqContextRecord* ring = shown ? psx_irqctx_ring() : nullptr;
  // Has to come before the first co_await: while the coroutine is paused the core may overwrite
  // slots of the live ring.
  const std::vector<IrqContextRecord> recs = copy_window(ring, kIrqCtxRingSize, start, total);
  // Testing ring first matters, because recs is empty when the ring is null although total may be
  // above start. Stopping at shown * 600 leaves the extra 512 bytes for one more entry's overrun
  // and the closing.
  for (u64 s = start; ring && s < total && r.text().size() < shown * 600; ++s) {
    co_await debug_pace();
    const IrqContextRecord& e = recs[s - start];
    if (!state_frame_ok(e.frame, frame_lo, frame_hi)) continue;
    if (!r.entry("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
          "\"dma_depth\":%u,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
          "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
          "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
          "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
          ull(e.seq), ull(e.cycle), e.frame, e.vblank, e.d44, e.cdrom_active, e.dma_depth, e.sr, e.istat,
          e.imask, e.take_pc, e.real_epc, e.exit_pc, e.exit_reason, e.same_thread, e.restored, e.v0_exit, e.v0_saved,
          e.v1_exit, e.v1_saved, e.ra_exit, e.ra_saved, e.redirects, e.entry_sp, e.pump_site)) break;
  }
  r.send();
}

// Arguments are read here and handed over as plain integers, so the coroutine does not depend on
// args or request once this handler has returned. The default of 128 records asks for about 77 KB
// of reply buffer.
DEBUG_HANDLER(irqctx_ring) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 128, 1, static_cast<int>(kIrqCtxRingSize));
  const int frame_lo = args.integer("frame_lo", -1), frame_hi = args.integer("frame_hi", -1);
  if (args.refused()) return;
  debug_reply_in_steps(irqctx_ring_steps(id, count, frame_lo, frame_hi));
}

// Runs to the end without pausing, so it reads the ring directly instead of copying it. The
// literal 512 is the slot count and must agree in the clamp, the window and the modulo. Each entry
// is budgeted 200 bytes, which more fields would outgrow.
DEBUG_HANDLER(sp_ring) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 512);
  if (args.refused()) return;
  const u64 total = g_spdom_seq;
  const u64 start = first_shown(total, 512, u64(count));
  const size_t shown = size_t(total - start);
  StateRingReply r(shown * 200 + 256);
  if (!r.ok()) return debug_server_send_error(id, "oom");
  r.open(id, total);
  for (u64 s = start; s < total && r.text().size() < shown * 200; ++s) {
    const SpDomEntry& e = g_spdom_ring[s % 512];
    if (!r.entry("{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
          "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
          ull(e.seq), ull(e.cycle), e.frame, e.prev_sp, e.new_sp, e.target, e.ra, e.tcb)) break;
  }
  r.send(false);
}

// Same scheme as sp_ring with 128 slots and 130 bytes per entry. The reported seq is the loop's
// own position in the sequence, not a field read from the record.
DEBUG_HANDLER(disp_ring) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 64, 1, 128);
  if (args.refused()) return;
  const u64 total = g_disp_tail_seq;
  const u64 start = first_shown(total, 128, u64(count));
  const size_t shown = size_t(total - start);
  StateRingReply r(shown * 130 + 256);
  if (!r.ok()) return debug_server_send_error(id, "oom");
  r.open(id, total);
  // The limit is 56 past the entry budget and 200 short of the buffer size, so an entry begun just
  // below it still has room along with the closing.
  for (u64 s = start; s < total && r.text().size() < shown * 130 + 56; ++s) {
    const DispTailEntry& e = g_disp_tail[s % 128];
    if (!r.entry("{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
                 ull(s), ull(e.cycle), e.target, e.ra, e.sp)) break;
  }
  r.send(false);
}

// ---- Cycle watch ----

DEBUG_HANDLER(cyc_watch) {
  DebugArgs args(id, request);
  if (!args.has("pc")) return debug_server_send_error(id, "cyc_watch requires pc");
  const u32 anchor = args.hex("pc", 0), end = args.hex("end", 0);
  const int max_hits = args.clamped("n", 16, 1, kCycWatchSlots);
  // Last exit before the watch is touched: a refused request leaves a running watch and its
  // recorded hits as they were.
  if (args.refused()) return;
  s_cyc_watch_anchor_raw = anchor;
  // Dropping the top three address bits makes the cached and uncached views of one location
  // compare equal: 0x80012340 and 0xA0012340 both become 0x00012340.
  s_cyc_watch_anchor_phys = s_cyc_watch_anchor_raw & 0x1FFFFFFFu;
  s_cyc_watch_end_raw = end;
  // A masked end of 0 means no end address was set, and the reply then reports region as 0. That
  // is also the result when end is left out.
  s_cyc_watch_end_phys = s_cyc_watch_end_raw & 0x1FFFFFFFu;
  s_cyc_watch_max_hits = static_cast<u32>(max_hits);
  s_cyc_watch_hits = 0;
  s_cyc_watch_in_region = 0;
  s_cyc_watch_region_start = 0;
  // Sentinels for "nothing seen yet". A masked address is at most 0x1FFFFFFF, so it cannot equal
  // this value.
  s_cyc_watch_last_phys = 0xFFFFFFFFu;
  s_cyc_watch_last_cycle = ~u64{0};
  std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
  // Armed after the addresses, counters and ring are in place, and before dispatch_watch_refresh,
  // so that the refresh sees the finished setup.
  s_cyc_watch_armed = 1;
  dispatch_watch_refresh();
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
      "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
      id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
      s_cyc_watch_end_phys != 0 ? 1 : 0, s_cyc_watch_max_hits);
}

// The reply goes out in several sends: header, one send per hit, then the closing. The JSON is
// complete with the last one, so an early return added between them would leave the client with an
// open list.
DEBUG_HANDLER(cyc_watch_dump) {
  (void)request;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
      "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
      id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
      s_cyc_watch_end_phys != 0 ? 1 : 0, s_cyc_watch_armed, s_cyc_watch_max_hits, s_cyc_watch_hits);
  // Hits fill the ring from slot 0 and are read back in that order without a modulo. The min keeps
  // the loop inside the array should the hit counter exceed the slot count.
  const u32 n = std::min<u32>(s_cyc_watch_hits, kCycWatchSlots);
  for (u32 i = 0; i < n; ++i) {
    const CycWatchEntry& e = s_cyc_watch_ring[i];
    debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", e.index,
                          e.address, ull(e.cycles));
  }
  debug_server_send_line("]}");
}

DEBUG_HANDLER(cyc_watch_clear) {
  (void)request;
  // Disarms first and then wipes the addresses, counters and entries, so a dump after this reports
  // zero addresses and no hits. The refresh follows the change here as it does when arming.
  s_cyc_watch_armed = 0;
  s_cyc_watch_anchor_raw = s_cyc_watch_anchor_phys = 0;
  s_cyc_watch_end_raw = s_cyc_watch_end_phys = 0;
  s_cyc_watch_hits = 0;
  s_cyc_watch_in_region = 0;
  s_cyc_watch_region_start = 0;
  std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
  dispatch_watch_refresh();
  send_ok(id);
}

// ---- Interrupts, timers, clock ----

DEBUG_HANDLER(irq_state) {
  (void)request;
  // Register 12 of coprocessor 0 is the MIPS status register. Without a CPU pointer it is reported
  // as 0. From 0x00400401 the reply would show IEc (bit 0), IM2 (bit 10) and BEV (bit 22) all as
  // 1.
  const u32 sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
      "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
      id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1, (sr >> 10) & 1, (sr >> 22) & 1, dma_get_dpcr(), dma_get_dicr());
}

// Reports running totals, not a rate: a client gets one by asking twice and dividing the
// difference by the time between.
DEBUG_HANDLER(vblank_rate) {
  (void)request;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
      "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%d}",
      id, ull(g_vblank_raise_count), ull(g_vblank_deliver_count), ull(g_pollhack_vblank_count), g_doff_min_last,
      g_doff_max_last, g_doff_cnt_last);
}

DEBUG_HANDLER(cycles_to_next_event) {
  (void)request;
  // Read once so that the four per-source figures and the mask in the reply belong together.
  // Comparing those figures with cycles_to_next_event shows which source is the nearest.
  const u32 mask = i_mask;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
      "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
      id, i_stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask),
      dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

DEBUG_HANDLER(timers_state) {
  (void)request;
  u16 counts[3], targets[3];
  u32 modes[3], lines[3], frac[3];
  // One call fills the five arrays, index c being timer c throughout, so the loop below formats a
  // single snapshot instead of querying each timer separately.
  timers_get_snapshot(counts, modes, targets, lines, frac);
  char buf[1024];
  platform::TextBuf t(buf, sizeof buf);
  t.add("{\"id\":%d,\"ok\":true,\"timers\":[", id);
  for (int c = 0; c < 3; ++c)
    t.add("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%u,\"frac\":%u}", c ? "," : "",
          c, unsigned{counts[c]}, modes[c] & 0xFFFFu, unsigned{targets[c]}, lines[c], frac[c]);
  t.add("]}");
  debug_server_send_line(t.data());
}

// ---- DMA ----

DEBUG_HANDLER(dma_state) {
  (void)request;
  // Zero-initialised, so a field the core does not fill in is reported as 0 and not as stack
  // contents.
  DmaDebugState st{};
  dma_debug_get_state(&st);
  char buf[2048];
  platform::TextBuf t(buf, sizeof buf);
  t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, st.dpcr, st.dicr);
  // Seven channels, 0 to 6. The size test leaves at least 193 bytes for the next entry and the
  // closing.
  for (int c = 0; c < 7 && t.size() <= 1855; ++c) {
    const DmaDebugChannel& ch = st.ch[c];
    t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
          "\"remaining_words\":%u,\"cycles_accum\":%u}",
          c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, ch.active, ch.remaining_words, ch.cycles_accum);
  }
  t.add("]}");
  debug_server_send_line(t.data());
}

namespace {
// Kinds are stored as character codes; a slot holding another value still produces valid JSON, as
// "unknown".
const char* dma_kind_name(u32 kind) {
  switch (kind) {
    case 'S': return "start";
    case 'W': return "write";
    case 'C': return "complete";
    default: return "unknown";
  }
}
}  // namespace

// Lists the newest count records, oldest first. With 1000 records made, a count of 256 and a ring
// that still holds them all, start is 744. A count at or above total starts at 0, which also keeps
// the unsigned subtraction from wrapping.
DEBUG_STEPS dma_trace_dump_steps(int id, int count) {
  const DmaTraceRecord* ring = nullptr;
  const u64 total = dma_debug_get_trace(&ring);
  const u64 oldest = total < kDmaTraceSize ? 0 : total - kDmaTraceSize;
  const u64 start = u64(count) >= total ? 0 : std::max(oldest, total - u64(count));
  const size_t size = size_t(count) * 512 + 256;
  StateRingReply r(size);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total, &oldest);
  // The window as it stands, then written in steps.
  const std::vector<DmaTraceRecord> recs = copy_window(ring, kDmaTraceSize, start, total);
  for (u64 s = start; ring && s < total && r.text().size() < size - 512; ++s) {
    co_await debug_pace();
    const DmaTraceRecord& e = recs[s - start];
    // A slot whose stored number differs from the expected one does not hold record s, so it is
    // skipped and the walk goes on.
    if (e.seq != s) continue;
    if (!r.entry("{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\","
          "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
          ull(e.seq), e.frame, dma_kind_name(e.kind), e.ch, e.words, e.madr, e.bcr, e.chcr, e.dpcr,
          e.dicr_before, e.dicr_after, e.i_stat_before, e.i_stat_after, e.func, e.pc)) break;
  }
  r.send();
}

DEBUG_HANDLER(dma_trace_dump) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, static_cast<int>(kDmaTraceSize));
  if (args.refused()) return;
  debug_reply_in_steps(dma_trace_dump_steps(id, count));
}

DEBUG_HANDLER(dma_trace_clear) {
  (void)request;
  dma_debug_clear_trace();
  send_ok(id);
}

// Two ways to use count. With newest set, the window is the last count records and the frame
// filter may thin it. Otherwise the walk starts at the oldest held record and stops after count
// matches. With 1000 records held and a count of 100, start is 900 in the first case and 0 in the
// second.
DEBUG_STEPS dma_cdrom_history_steps(int id, int count, int frame_lo, int frame_hi, bool newest) {
  const CdromDmaHistoryRecord* ring = nullptr;
  const u64 total = dma_debug_get_cdrom_history(&ring);
  const u64 oldest = total < kCdromDmaHistorySize ? 0 : total - kCdromDmaHistorySize;
  const u64 start = newest && total > u64(count) ? std::max(oldest, total - u64(count)) : oldest;
  const size_t size = size_t(count) * 1152 + 256;
  StateRingReply r(size);
  if (!r.ok()) co_return debug_server_send_error(id, "oom");
  r.open(id, total, &oldest);
  // The window as it stands, then written in steps.
  const std::vector<CdromDmaHistoryRecord> recs = copy_window(ring, kCdromDmaHistorySize, start, total);
  for (u64 s = start; ring && s < total && r.emitted() < count && r.text().size() < size - 1152; ++s) {
    co_await debug_pace();
    const CdromDmaHistoryRecord& e = recs[s - start];
    // The filter looks at the frame in which the transfer began, so one that started before
    // frame_lo and ended inside the range is left out.
    if (e.seq != s || !state_frame_ok(e.frame_start, frame_lo, frame_hi)) continue;
    char first[256], last[256];
    size_t fp = 0, lp = 0;
    // At most 16 words go into each list, even if the record's count is higher. Both offsets start
    // from 0 for every record because the two buffers are reused.
    append_word_array(first, sizeof first, &fp, e.first_words, std::min<unsigned>(e.first_count, 16));
    append_word_array(last, sizeof last, &lp, e.last_words, std::min<unsigned>(e.last_count, 16));
    if (!r.entry("{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
          "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
          "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
          "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
          "\"completed\":%u,\"first_words\":%s,\"last_words\":%s}",
          ull(e.seq), e.frame_start, e.frame_end, e.start_addr, e.final_addr, e.requested_words,
          e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end, e.i_stat_start, e.i_stat_end, e.func, e.pc,
          e.lba, e.sector_size, e.sector_read_pos_start, e.sector_read_pos_end, unsigned{e.mode},
          unsigned{e.sector_available_start}, unsigned{e.sector_available_end}, unsigned{e.completed}, first, last)) break;
  }
  r.send();
}

DEBUG_HANDLER(dma_cdrom_history) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, static_cast<int>(kCdromDmaHistorySize));
  const int frame_lo = args.integer("frame_lo", -1), frame_hi = args.integer("frame_hi", -1);
  const bool newest = args.flag("newest", false);
  if (args.refused()) return;
  debug_reply_in_steps(dma_cdrom_history_steps(id, count, frame_lo, frame_hi, newest));
}
