// The post-load probe: for 300 vblanks after a save-state load, one line per
// vblank on stderr saying where the guest is and whether it still feeds the
// GPU, with the addresses it sat at while it did not.
#include <cstdio>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "core/vsync_query.h"
#include "diag/debug_server.h"
#include "disc/cdrom.h"
#include "frontend/runtime_perf_diag.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_time.h"

// Measures guest progress by snapshotting a set of running counters and subtracting the previous
// snapshot on each vblank. Arming zeroes the adv and svc accumulators, takes the baseline and
// opens the window; the vblank hook then does the work until the countdown reaches zero, and
// returns at once when nothing is armed. A vblank in which no GP0 word was counted is a stall, and
// the guest addresses seen during a stall are tallied until GP0 traffic resumes or the window
// ends. All of this state lives in s_probe, apart from the g_plp_ globals, which are shared with
// code elsewhere.
u64 g_plp_adv_calls = 0, g_plp_adv_sum = 0;
u32 g_plp_adv_max_chunk = 0;

namespace {

constexpr int kProbeVblanks = 300;
constexpr int kEveryVblankUntil = 32;  // then every 15th
constexpr int kPcTableSize = 8;

platform::EnvSwitch s_env_probe{"PSX_POST_LOAD_PROBE", platform::EnvRule::kStartsWithOne};

using ull = unsigned long long;

// Distinct guest addresses with a count each; a ninth address is dropped.
struct PcTable {
  u32 pc[kPcTableSize];
  u32 n[kPcTableSize];
  int used;

  void count(u32 address) {
    for (int i = 0; i < used; ++i) {
      if (pc[i] == address) {
        // Saturates instead of wrapping, so a very hot address can't fall back to a count of zero.
        if (n[i] != 0xFFFFFFFFu) ++n[i];
        return;
      }
    }
    if (used >= kPcTableSize) return;
    pc[used] = address;
    n[used] = 1;
    ++used;
  }
  void print(const char* name, const char* word) const {
    if (used == 0) return;
    std::fprintf(stderr, "post_load_probe %s (%s):", name, word);
    for (int i = 0; i < used; ++i) std::fprintf(stderr, " 0x%08X\u00D7%u", pc[i], n[i]);
    std::fprintf(stderr, "\n");
  }
};

// Running counters the main line prints as changes since the last vblank.
enum Counter : int {
  // These values index Counters::v, and kCounterCount must stay last because it sizes the array
  // and bounds the subtraction loop. A new entry also needs a line in read_counters, or it stays
  // zero.
  kChkEntry, kChkFastSr, kChkFastNone, kChkChecks, kChkEval, kChkDelivered,
  kCiUnit, kCiSupp, kCiNone, kCiSr, kCiDeliv, kCiEnter,
  kHzHits, kHzCycles,
  kVbRaised, kVbDelivered, kVbAcked,
  kDirtyBlocks, kDirtyInsns, kDirtyPumps, kStores,
  kIdleCount, kIdleCycles,
  kCycles, kGp0, kHostTicks,
  kAdvCalls, kAdvSum, kSvcCalls,
  kCounterCount
};
struct Counters {
  u64 v[kCounterCount];
};

// Used for both the baseline and each vblank, so the two sides of every subtraction come from the
// same sources in the same order.
Counters read_counters() {
  Counters c{};
  u64* v = c.v;
  psx_interrupt_check_path_diag(&v[kChkEntry], &v[kChkFastSr], &v[kChkFastNone], &v[kChkChecks], &v[kChkEval],
                                &v[kChkDelivered]);
  overlay_loader_get_ci_skip_diag(&v[kCiUnit], &v[kCiSupp], &v[kCiNone], &v[kCiSr], &v[kCiDeliv], &v[kCiEnter]);
  psx_vsync_query_hle_horizon_totals(&v[kHzHits], &v[kHzCycles]);
  v[kVbRaised] = g_vblank_raise_count;
  v[kVbDelivered] = g_vblank_deliver_count;
  v[kVbAcked] = g_vblank_ack_count;
  v[kDirtyBlocks] = g_dirty_ram_blocks_run;
  v[kDirtyInsns] = g_dirty_ram_insns_run;
  v[kDirtyPumps] = g_dirty_pump_count;
  v[kStores] = g_guest_store_count;
  v[kIdleCount] = g_idle_skip_count;
  v[kIdleCycles] = g_idle_skip_cycles;
  v[kCycles] = psx_get_cycle_count();
  v[kGp0] = gpu_get_gp0_count();
  // The host clock is stored like any other counter, so its difference is the host time between
  // two vblanks.
  v[kHostTicks] = psx_host_perf_counter();
  v[kAdvCalls] = g_plp_adv_calls;
  v[kAdvSum] = g_plp_adv_sum;
  v[kSvcCalls] = g_plp_svc_calls;
  return c;
}

// While armed, left counts down as index counts up, so the two always add up to kProbeVblanks. The
// *_tot fields build the closing summary, and prev is the snapshot the next vblank subtracts.
struct Probe {
  int left;  // vblanks still to log
  int index;
  u64 skip_tot, swap_tot, dirty_tot, gp0_tot;
  Counters prev;
  int in_stall, stall_run;
  PcTable stall_pc, live_pc;
};
Probe s_probe{};

// Where the guest is now, as the stall lines and the main line show it.
struct Where {
  u32 live, ra, irq_pc, resume, func;
  int unit, disp;
};

// Without a CPU pointer, live and ra read as 0, and count_stall_addresses treats a zero address as
// unknown. gpr[31] is the MIPS return-address register.
Where where_now() {
  const CPUState* cpu = debug_cpu_ptr;
  return Where{cpu ? cpu->pc : 0u,
               cpu ? cpu->gpr[31] : 0u,
               psx_last_irq_check_pc(),
               psx_compiled_irq_resume_pc(),
               g_debug_current_func_addr,
               overlay_loader_call_unit_depth(),
               static_cast<int>(g_psx_dispatch_depth)};
}

void count_stall_addresses(const Where& w) {
  Probe& p = s_probe;
  // The last interrupt-check address wins, and the resume address only fills in when that is zero.
  // The function address goes into the same table, so one vblank can add two counts, both to one
  // entry if the addresses are equal.
  const u32 irq = w.irq_pc ? w.irq_pc : w.resume;
  if (irq) p.stall_pc.count(irq);
  if (w.func) p.stall_pc.count(w.func);
  if (w.live) p.live_pc.count(w.live);
}

void print_stall_tables(const char* word) {
  s_probe.stall_pc.print("stall_pcs", word);
  s_probe.live_pc.print("live_pcs", word);
}

void clear_stall() {
  Probe& p = s_probe;
  p.in_stall = 0;
  p.stall_run = 0;
  p.stall_pc = PcTable{};
  p.live_pc = PcTable{};
}

// Reads a word relative to the guest's global pointer (gpr[28]), giving 0 when there is no CPU or
// no read callback.
u32 guest_word(CPUState* cpu, u32 offset) {
  if (!cpu || !cpu->read_word) return 0;
  return cpu->read_word(cpu->gpr[28] + offset);
}

// d holds changes since the previous vblank, not totals. presenter is ordered skips, swaps, dirty
// marks, whereas the line prints swaps first, hence the crossed indices in the argument list.
void print_main_line(const Where& w, int turbo, int reached, const u64* presenter, int force, const Counters& d) {
  const Probe& p = s_probe;
  CPUState* cpu = debug_cpu_ptr;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // An empty display has no rectangle to ask about, so the query is skipped and the column shows
  // 0.
  const int rect_dirty = info.width > 0 && info.height > 0
                             ? gl_renderer_present_rect_dirty(info.vram_x, info.vram_y, info.width, info.height)
                             : 0;
  CdDebugSnapshot cd{};
  cdrom_debug_snapshot(&cd);
  s32 in_exc = 0, cool = 0;
  psx_get_freeze_diag(nullptr, nullptr, &in_exc, &cool, nullptr, nullptr);
  // COP0 registers 12 and 13 are Status and Cause; the line also breaks out Status bit 0 as iec
  // and bit 10 as im2.
  const u32 sr = cpu ? cpu->cop0[12] : 0, cause = cpu ? cpu->cop0[13] : 0;
  const u32 tcb = cpu && cpu->read_word ? psx_sched_current_tcb(cpu) : 0;
  // A zero frequency becomes 1 so the host_ms division stays defined. With a frequency of
  // 1,000,000, a difference of 16,700 ticks prints as 16.70.
  const u64 freq = psx_host_perf_frequency() ? psx_host_perf_frequency() : 1;
  const u64* v = d.v;
  std::fprintf(
      stderr,
      "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
      "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
      "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
      "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
      "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X cyc=%llu "
      "host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu none=%llu "
      "sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu cyc=%llu) "
      "hz(n=%llu cyc=%llu)\n",
      p.index, w.live, w.ra, w.irq_pc, w.resume, w.func, g_debug_last_store_pc, g_idle_skip_last_pc, w.unit, w.disp,
      turbo, reached, static_cast<ull>(presenter[1]), static_cast<ull>(presenter[0]), static_cast<ull>(presenter[2]),
      force, rect_dirty, static_cast<unsigned>(info.width), static_cast<unsigned>(info.height),
      static_cast<unsigned>(info.vram_x), static_cast<unsigned>(info.vram_y), info.disabled ? 1 : 0,
      info.depth24 ? 1 : 0, static_cast<ull>(v[kGp0]), cd.pending_active ? 1 : 0, cd.pending_command,
      cd.pending_remaining > 0 ? cd.pending_remaining : 0, cd.reading ? 1 : 0, cd.read_delay,
      cdrom_xa_stream_active(), cdrom_savestate_cd_wait_active(), cdrom_savestate_boost_vblanks_remaining(), in_exc,
      cool, i_stat, i_mask, static_cast<ull>(v[kVbRaised]), static_cast<ull>(v[kVbDelivered]),
      static_cast<ull>(v[kVbAcked]), tcb, static_cast<int>(guest_word(cpu, 0x9F8)),
      static_cast<int>(guest_word(cpu, 0xA48)), static_cast<ull>(v[kDirtyBlocks]), static_cast<ull>(v[kDirtyInsns]),
      static_cast<ull>(v[kDirtyPumps]), static_cast<ull>(v[kStores]), sr, static_cast<int>(sr & 1),
      static_cast<int>((sr >> 10) & 1), cause, static_cast<ull>(v[kCycles]),
      static_cast<double>(v[kHostTicks]) * 1000.0 / static_cast<double>(freq), static_cast<ull>(v[kChkEntry]),
      static_cast<ull>(v[kChkFastSr]), static_cast<ull>(v[kChkFastNone]), static_cast<ull>(v[kChkChecks]),
      static_cast<ull>(v[kChkEval]), static_cast<ull>(v[kChkDelivered]), static_cast<ull>(v[kCiUnit]),
      static_cast<ull>(v[kCiSupp]), static_cast<ull>(v[kCiNone]), static_cast<ull>(v[kCiSr]),
      static_cast<ull>(v[kCiDeliv]), static_cast<ull>(v[kCiEnter]), static_cast<ull>(v[kAdvCalls]),
      static_cast<ull>(v[kAdvSum]), g_plp_adv_max_chunk, static_cast<ull>(v[kSvcCalls]),
      static_cast<ull>(v[kIdleCount]), static_cast<ull>(v[kIdleCycles]), static_cast<ull>(v[kHzHits]),
      static_cast<ull>(v[kHzCycles]));
  // Cleared only after a line is printed, so this maximum can span more than the other columns:
  // with no stall, the line at #60 shows the largest chunk since #45, while its adv count and sum
  // cover vblank 60 alone.
  g_plp_adv_max_chunk = 0;
}

}  // namespace

void post_load_probe_arm() {
  Probe& p = s_probe;
  // With the switch off, arming also cancels a probe that is still running.
  if (!s_env_probe.on()) {
    p.left = 0;
    g_plp_cycle_diag = 0;
    return;
  }
  // These must be zeroed before the baseline is read; otherwise the first unsigned subtraction
  // would wrap to a huge number.
  g_plp_adv_calls = g_plp_adv_sum = 0;
  g_plp_adv_max_chunk = 0;
  g_plp_svc_calls = 0;
  // Arming again during a window drops its totals and stall tables and starts over at #1.
  p = Probe{};
  p.prev = read_counters();
  g_plp_cycle_diag = 1;
  p.left = kProbeVblanks;
  gl_renderer_present_probe_reset();
  std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void post_load_probe_on_vblank(int turbo, int reached) {
  Probe& p = s_probe;
  if (p.left <= 0) return;
  // Counting down first makes left zero while the final vblank is still being handled, which is
  // what marks it as the last one.
  --p.left;
  ++p.index;
  u64 presenter[3] = {0, 0, 0};  // skipped presents, swaps, dirty marks
  int force = 0;
  gl_renderer_present_probe_take(&presenter[0], &presenter[1], &presenter[2], &force);
  p.skip_tot += presenter[0];
  p.swap_tot += presenter[1];
  p.dirty_tot += presenter[2];
  const Counters now = read_counters();
  Counters d;
  for (int i = 0; i < kCounterCount; ++i) d.v[i] = now.v[i] - p.prev.v[i];
  // The snapshot moves on even when no line is printed, so a line always describes one vblank, not
  // the fifteen since the last line.
  p.prev = now;
  p.gp0_tot += d.v[kGp0];

  const Where w = where_now();
  const bool stalled = d.v[kGp0] == 0;
  if (stalled) {
    ++p.stall_run;
    p.in_stall = 1;
    count_stall_addresses(w);
  } else if (p.in_stall) {
    // The stall length excludes the vblank that ended it: stalls on #10 to #14 print as STALL_END
    // at #15 after 5 vblanks.
    std::fprintf(stderr,
                 "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                 "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                 p.index, p.stall_run, w.irq_pc, w.resume, w.func, w.live, w.ra, w.unit, w.disp);
    print_stall_tables("end");
    clear_stall();
  }
  const bool last = p.left == 0;
  // Without stalls the lines are #1 to #32, then #45, #60 and so on up to #300; a stalled vblank
  // is printed whatever its number.
  if (stalled || p.index <= kEveryVblankUntil || p.index % 15 == 0 || last)
    print_main_line(w, turbo, reached, presenter, force, d);
  if (!last) return;
  // A stall still open at the end never reaches STALL_END, so its addresses are printed here
  // before the probe goes idle.
  if (p.in_stall) print_stall_tables("done-still-stalled");
  g_plp_cycle_diag = 0;
  std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
               p.index, static_cast<ull>(p.swap_tot), static_cast<ull>(p.skip_tot), static_cast<ull>(p.dirty_tot),
               static_cast<ull>(p.gp0_tot));
}

// Returns the probe to idle without printing; the adv and svc accumulators keep their values until
// the next arming.
void post_load_probe_reset_for_tests() {
  s_probe = Probe{};
  g_plp_cycle_diag = 0;
}
