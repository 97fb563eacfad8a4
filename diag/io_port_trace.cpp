// I/O-port write and read traces: two rings of port accesses with the CPU
// context of each, fed by the memory map while g_io_trace_armed is set, and
// the commands that read them. Reads are kept only inside the read ranges.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/interrupts.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_state.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_server_steps.h"
#include "diag/debug_state_hooks.h"
#include "platform/text_buf.h"

u32 g_io_trace_armed = 0;

namespace {

using ull = unsigned long long;

constexpr u32 kRingSize = 0x40000;
constexpr u32 kGp1Port = 0x1F801814;
constexpr int kMaxRanges = 8;
constexpr size_t kBufCeiling = size_t{128} << 20;
// The reply must fit the response buffer whole; past this it is cut at an
// entry and says so.
constexpr size_t kReplyCeiling = kDebugReplyCap - 4096;

struct IoTraceEntry {
  u64 seq;
  u32 addr, val;
  u32 func, pc, cpu_pc, ra, sp, a0, a1, a2, a3;
  u32 sr, epc;
  u32 i_stat, i_mask;
  u32 frame;
  u8 w;
};

struct IoRing {
  IoTraceEntry* slots = nullptr;
  u64 seq = 0;
  u32 head = 0;
  bool held = false;  // a dump is reading it across polls: nothing is recorded
  void (*hold)(bool);

  void reset() {
    seq = 0;
    head = 0;
  }
  void clear() {
    if (slots) std::memset(slots, 0, sizeof(IoTraceEntry) * kRingSize);
    reset();
  }
  void push(u32 addr, u32 val, u32 width, u32 pc) {
    if (held) return;
    IoTraceEntry& e = slots[head];
    const CPUState* c = s_cpu;
    e = IoTraceEntry{seq,
                     addr,
                     val,
                     g_debug_current_func_addr,
                     pc,
                     c ? c->pc : 0,
                     c ? c->gpr[31] : 0,
                     c ? c->gpr[29] : 0,
                     c ? c->gpr[4] : 0,
                     c ? c->gpr[5] : 0,
                     c ? c->gpr[6] : 0,
                     c ? c->gpr[7] : 0,
                     c ? c->cop0[12] : 0,
                     c ? c->cop0[14] : 0,
                     i_stat,
                     i_mask,
                     static_cast<u32>(s_frame_count),
                     static_cast<u8>(width)};
    ++seq;
    head = (head + 1) & (kRingSize - 1);
  }
};

struct Range {
  u32 lo, hi;
};

void hold_writes(bool on);
void hold_reads(bool on);
IoRing s_mmio_trace{.hold = hold_writes};
IoRing s_mmio_rtrace{.hold = hold_reads};
void hold_writes(bool on) { s_mmio_trace.held = on; }
void hold_reads(bool on) { s_mmio_rtrace.held = on; }
Range s_mmio_rtrace_ranges[kMaxRanges];
int s_mmio_rtrace_range_count = 0;

bool in_read_ranges(u32 addr) {
  for (int i = 0; i < s_mmio_rtrace_range_count; ++i)
    if (addr >= s_mmio_rtrace_ranges[i].lo && addr < s_mmio_rtrace_ranges[i].hi) return true;
  return false;
}

// Entry text without printf: a full ring is a quarter of a million entries.
char* put_text(char* p, const char* text, size_t n) {
  std::memcpy(p, text, n);
  return p + n;
}
template <size_t N>
char* put_key(char* p, const char (&key)[N]) {
  return put_text(p, key, N - 1);
}
char* put_h8(char* p, u32 v) {
  static const char kHex[] = "0123456789ABCDEF";
  *p++ = '"', *p++ = '0', *p++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 15];
  *p++ = '"';
  return p;
}
char* put_u64(char* p, u64 v) {
  char digits[20];
  int n = 0;
  do digits[n++] = char('0' + v % 10), v /= 10;
  while (v);
  while (n) *p++ = digits[--n];
  return p;
}

// ",{...}" for one entry; returns its length (at most 400 bytes).
size_t format_entry(char* out, const IoTraceEntry& e) {
  char* p = out;
  p = put_key(p, ",{\"seq\":");
  p = put_u64(p, e.seq);
  p = put_key(p, ",\"addr\":"), p = put_h8(p, e.addr);
  p = put_key(p, ",\"val\":"), p = put_h8(p, e.val);
  p = put_key(p, ",\"func\":"), p = put_h8(p, e.func);
  p = put_key(p, ",\"pc\":"), p = put_h8(p, e.pc);
  p = put_key(p, ",\"cpu_pc\":"), p = put_h8(p, e.cpu_pc);
  p = put_key(p, ",\"ra\":"), p = put_h8(p, e.ra);
  p = put_key(p, ",\"sp\":"), p = put_h8(p, e.sp);
  p = put_key(p, ",\"a0\":"), p = put_h8(p, e.a0);
  p = put_key(p, ",\"a1\":"), p = put_h8(p, e.a1);
  p = put_key(p, ",\"a2\":"), p = put_h8(p, e.a2);
  p = put_key(p, ",\"a3\":"), p = put_h8(p, e.a3);
  p = put_key(p, ",\"sr\":"), p = put_h8(p, e.sr);
  p = put_key(p, ",\"epc\":"), p = put_h8(p, e.epc);
  p = put_key(p, ",\"i_stat\":"), p = put_h8(p, e.i_stat);
  p = put_key(p, ",\"i_mask\":"), p = put_h8(p, e.i_mask);
  p = put_key(p, ",\"frame\":"), p = put_u64(p, e.frame);
  p = put_key(p, ",\"w\":"), p = put_u64(p, e.w);
  *p++ = '}';
  return size_t(p - out);
}

// mmio_dump and rtrace_dump: the same walk over either ring. A full ring
// makes a reply of tens of megabytes, so the entries are written in steps
// across polls; the ring holds still meanwhile, so the reply is the ring as
// it stood at the request.
DEBUG_STEPS dump_ring_steps(int id, IoRing& ring, bool by_addr, u32 want, int frame_lo, int frame_hi, int count,
                           bool newest) {
  const DebugRingHold hold(ring.hold);
  const u64 available = std::min<u64>(ring.seq, kRingSize);
  const u32 oldest = ring.seq < kRingSize ? 0 : ring.head;
  // The reply must fit the response buffer whole; past the ceiling it is
  // cut at an entry and says so. Room stays below it for the closing text.
  const size_t ceiling = std::min({size_t(count) * 512 + 256, kBufCeiling, kReplyCeiling});
  constexpr size_t kCloseRoom = 256;
  if (!debug_server_reserve_reply(std::min<size_t>(ceiling, available * 400 + 256)))
    co_return debug_server_send_error(id, "oom");
  char head[160];
  const int n = std::snprintf(head, sizeof head,
                              "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                              ull(ring.seq), ull(available));
  if (n <= 0 || size_t(n) >= sizeof head || !debug_server_send_text(head, size_t(n)))
    co_return debug_server_send_error(id, "oom");
  char text[512];
  int emitted = 0;
  bool cut = false;
  for (u64 i = 0; i < available && emitted < count; ++i) {
    co_await debug_pace();
    const u32 slot = newest ? (ring.head - 1 - u32(i)) & (kRingSize - 1) : (oldest + u32(i)) & (kRingSize - 1);
    const IoTraceEntry& e = ring.slots[slot];
    if ((by_addr && e.addr != want) || !state_frame_ok(e.frame, frame_lo, frame_hi)) continue;
    const size_t len_all = format_entry(text, e);
    const char* piece = emitted ? text : text + 1;  // no comma before the first
    const size_t len = emitted ? len_all : len_all - 1;
    size_t used = 0;
    debug_server_response(&used);
    if (used + len + kCloseRoom > ceiling || !debug_server_send_text(piece, len)) {
      cut = true;
      break;
    }
    ++emitted;
  }
  debug_server_send_fmt(cut ? "],\"emitted\":%d,\"truncated\":true}" : "],\"emitted\":%d}", emitted);
}

void dump_ring(int id, const char* request, IoRing& ring, const char* missing) {
  if (!ring.slots) return debug_server_send_error(id, missing);
  DebugArgs args(id, request);
  const bool by_addr = args.has("addr");
  const u32 want = args.hex("addr", 0);
  const int frame_lo = args.integer("frame_lo", -1);
  const int frame_hi = args.integer("frame_hi", -1);
  const int count = args.clamped("count", 65536, 1, static_cast<int>(kRingSize));
  const bool newest = args.flag("newest", false);
  if (args.refused()) return;
  debug_reply_in_steps(dump_ring_steps(id, ring, by_addr, want, frame_lo, frame_hi, count, newest));
}

}  // namespace

void io_port_trace_init() {
  for (IoRing* r : {&s_mmio_trace, &s_mmio_rtrace}) {
    if (!r->slots) r->slots = static_cast<IoTraceEntry*>(std::calloc(kRingSize, sizeof(IoTraceEntry)));
    r->reset();
  }
  s_mmio_rtrace_ranges[0] = {0x1F801800, 0x1F801804};  // CD-ROM ports
  s_mmio_rtrace_ranges[1] = {0x1F801070, 0x1F801078};  // I_STAT, I_MASK
  s_mmio_rtrace_range_count = 2;
  g_io_trace_armed = s_mmio_trace.slots || s_mmio_rtrace.slots;
}

void debug_server_trace_mmio_write(u32 address, u32 value, u32 width_bytes) {
  if (s_mmio_trace.slots) s_mmio_trace.push(address, value, width_bytes, g_debug_last_store_pc);
  if (address == kGp1Port && width_bytes == 4) debug_server_trace_gp1_write(value);
}

// Loads leave no pc behind them, so a read takes the CPU state's pc.
void debug_server_trace_mmio_read(u32 address, u32 value, u32 width_bytes) {
  if (s_mmio_rtrace.slots && in_read_ranges(address))
    s_mmio_rtrace.push(address, value, width_bytes, s_cpu ? s_cpu->pc : 0);
}

DEBUG_HANDLER(mmio_dump) { dump_ring(id, request, s_mmio_trace, "mmio trace not initialized"); }
DEBUG_HANDLER(rtrace_dump) { dump_ring(id, request, s_mmio_rtrace, "rtrace not initialized"); }

DEBUG_HANDLER(mmio_clear) {
  (void)request;
  s_mmio_trace.clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(rtrace_clear) {
  (void)request;
  s_mmio_rtrace.clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(rtrace_arm) {
  if (s_mmio_rtrace_range_count >= kMaxRanges) return debug_server_send_error(id, "max ranges reached");
  DebugArgs args(id, request);
  if (!args.has("lo")) return debug_server_send_error(id, "missing lo");
  if (!args.has("hi")) return debug_server_send_error(id, "missing hi");
  const u32 lo = args.hex("lo", 0), hi = args.hex("hi", 0);
  if (args.refused()) return;
  const int slot = s_mmio_rtrace_range_count++;
  s_mmio_rtrace_ranges[slot] = {lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                        s_mmio_rtrace_ranges[slot].lo, s_mmio_rtrace_ranges[slot].hi);
}

DEBUG_HANDLER(rtrace_ranges) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_mmio_rtrace_range_count);
  for (int i = 0; i < s_mmio_rtrace_range_count; ++i) {
    if (i) debug_server_send_line(",");
    debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_mmio_rtrace_ranges[i].lo,
                          s_mmio_rtrace_ranges[i].hi);
  }
  debug_server_send_line("]}");
}

DEBUG_HANDLER(rtrace_stats) {
  (void)request;
  const u64 total = s_mmio_rtrace.seq;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}",
      id, ull(total), kRingSize, ull(total < kRingSize ? 0 : total - kRingSize), ull(total ? total - 1 : 0),
      s_mmio_rtrace_range_count);
}

