// State the debug server shares with the core, and the hooks the core,
// devices and frontend call. Most trace hooks are empty: they mark where a
// producer reports to the server.
#include "diag/debug_server.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/psx_cycles.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server_internal.h"
#include "platform/env.h"

// Keeps the state that debug commands arm and the hooks consult. Recording a frame needs a
// registered CPU and ready rings, and quiet mode suppresses it entirely. The break hook passes
// each address to the cycle watch before the one-shot break, so an address that fires the break is
// still observed. The watch logs cycle counts into a bounded table and disarms itself at its hit
// limit. The range parser shares none of this state and writes only to its caller's buffer.
CPUState* debug_cpu_ptr = nullptr;
int g_ram_read_watch_active = 0;
u32 g_debug_current_func_addr = 0;
u64 s_frame_count = 0;

u32 g_insn_freeze_addr = 0;
s32 g_insn_freeze_nth = 0;
s32 g_insn_freeze_count = 0;

CPUState* s_cpu = nullptr;
u32 s_rwatch_lo = 0, s_rwatch_hi = 0;

int s_cyc_watch_armed = 0;
u32 s_cyc_watch_anchor_phys = 0, s_cyc_watch_end_phys = 0;
int s_cyc_watch_in_region = 0;
u64 s_cyc_watch_region_start = 0;
// The initial last address has bits above the 29-bit mask, so no masked address can match it and
// the first observation is never dropped as a repeat.
u32 s_cyc_watch_hits = 0, s_cyc_watch_max_hits = 16, s_cyc_watch_last_phys = 0xFFFFFFFFu;
u64 s_cyc_watch_last_cycle = ~u64{0};
CycWatchEntry s_cyc_watch_ring[kCycWatchSlots];

namespace {
int s_fmv_quiet = 0;
int s_fmv_quiet_allowed = -1;  // decided on the first call
}  // namespace

void debug_server_set_cpu(CPUState* ctx) { s_cpu = debug_cpu_ptr = ctx; }
u32 debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
u32 debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

void debug_server_log_restore_event(u32, u32, u32) {}
void debug_server_log_thread_event(u32, CPUState*, u32, u32, u32) {}
void debug_server_trace_dispatch(u32) {}
void debug_server_log_sio_write(u32, u32, u32) {}
void debug_server_wait_if_paused() {}
void debug_server_log_probe() {}
void debug_server_log_call_entry_cpu() {}
void debug_server_cyc_observe() {}

int debug_server_set_fmv_quiet(int on) {
  if (s_fmv_quiet_allowed < 0) {
    const char* v = std::getenv("PSX_DEBUG_FMV_QUIET");
    // Only a value starting with '0' forbids quiet mode; unset or empty text allows it.
    s_fmv_quiet_allowed = (!v || v[0] != '0') ? 1 : 0;
  }
  s_fmv_quiet = (on != 0) && s_fmv_quiet_allowed;
  return s_fmv_quiet;
}
int debug_server_fmv_quiet() { return s_fmv_quiet != 0; }

void debug_server_record_frame() {
  if (s_fmv_quiet) return;
  if (!debug_server_rings_ready() || !s_cpu) return;
  const u32 frame = static_cast<u32>(s_frame_count);
  if (debug_frame_ring_record()) debug_display_ring_record(frame);
  debug_fingerprint_append(frame, psx_get_cycle_count());
}

namespace {

void cycle_watch_observe(u32 address) {
  if (!s_cyc_watch_armed) return;
  const u64 now = psx_get_cycle_count();
  // Dropping the top three bits makes segment mirrors compare equal: 0x80010000 and 0xA0010000
  // both become 0x00010000.
  const u32 phys = address & 0x1FFFFFFFu;
  if (now == s_cyc_watch_last_cycle && phys == s_cyc_watch_last_phys) return;
  s_cyc_watch_last_cycle = now;
  s_cyc_watch_last_phys = phys;
  auto store = [](u32 addr, u64 cycles) {
    // Hits past the table's end still count towards the limit but are not stored.
    if (s_cyc_watch_hits < kCycWatchSlots)
      s_cyc_watch_ring[s_cyc_watch_hits] = {s_cyc_watch_hits, addr, cycles};
    if (++s_cyc_watch_hits >= s_cyc_watch_max_hits) s_cyc_watch_armed = 0;
  };
  // A nonzero end address selects region timing: anchor at cycle 1000 and end at 1250 log 250.
  // Meeting the anchor again inside the region does not restart the timing.
  if (s_cyc_watch_end_phys != 0) {
    if (!s_cyc_watch_in_region) {
      if (phys == s_cyc_watch_anchor_phys) {
        s_cyc_watch_region_start = now;
        s_cyc_watch_in_region = 1;
      }
    } else if (phys == s_cyc_watch_end_phys) {
      s_cyc_watch_in_region = 0;
      store(s_cyc_watch_end_phys, now - s_cyc_watch_region_start);
    }
  } else if (phys == s_cyc_watch_anchor_phys) {
    if (s_cyc_watch_hits >= s_cyc_watch_max_hits) s_cyc_watch_armed = 0;
    else store(s_cyc_watch_anchor_phys, now);
  }
}

}  // namespace

int debug_server_dirty_break_maybe_pause(u32 address, const CPUState* cpu) {
  cycle_watch_observe(address);
  return debug_frame_ring_dirty_break(address, cpu);
}

namespace {

const char* skip_blanks(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// One unsigned 32-bit number in base 0; null on a sign, nothing or overflow.
const char* parse_u32(const char* p, u32* out) {
  // strtoull itself would skip blanks and accept a minus sign, so a digit is required first.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 0);
  if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return nullptr;
  *out = static_cast<u32>(v);
  return end;
}

}  // namespace

int psx_debug_parse_trace_ranges(const char* text, DebugTraceRange* out, int max) {
  if (!text || !out || max < 0) return -1;
  const char* p = skip_blanks(text);
  if (!*p) return 0;
  int n = 0;
  for (;;) {
    u32 lo = 0, hi = 0;
    p = parse_u32(skip_blanks(p), &lo);
    if (!p) return -1;
    p = skip_blanks(p);
    if (*p != ',') return -1;
    p = parse_u32(skip_blanks(p + 1), &hi);
    if (!p) return -1;
    // Masking comes before the order check: a high bound of 0x20000000 becomes 0 and is rejected.
    lo &= 0x1FFFFFFFu;
    hi &= 0x1FFFFFFFu;
    if (lo >= hi) return -1;
    // Ranges already stored stay in the buffer when a later one fails.
    if (n >= max) return -2;
    out[n++] = {lo, hi};
    p = skip_blanks(p);
    if (!*p) return n;
    if (*p != ';') return -1;
    // Another range must follow a semicolon, so a trailing one gives -1.
    ++p;
  }
}
