// Guest clock: device deadlines, exact stepping, multiply/divide and GTE
// latency, the idle-loop skip.
#include "core/psx_cycles.h"

#include <algorithm>

#include "core/dma.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "diag/device_trace.h"
#include "disc/cdrom.h"
#include "input/sio.h"
#include "platform/env.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"

namespace {
constexpr u32 kNoEvent = 0xFFFFFFFFu;
constexpr u32 kMaxServiceStep = 0x4000;  // deadline at most this far ahead
constexpr u64 kWatchdogPeriod = 0x10000;
constexpr u64 kPcSamplePeriod = 0x100000;
}  // namespace

u64 s_devices_synced_cycle = 0;
static s32 s_cycle_replay_active = 0;
static u64 s_cycle_replay_live = 0;
static u64 s_next_watchdog = 0;
static u64 s_next_pc_sample = 0;
u64 g_psx_cycle_fast_limit = 0;
s32 g_plp_cycle_diag = 0;
u64 g_plp_svc_calls = 0;

// The fixed device order: serial port, CD-ROM, DMA, root counters, vblank,
// SPU sample event; each with its distance to its next event.
static const PsxDeviceRow kDeviceRows[] = {
    {[](u32 n) { sio_advance(n); }, [] { return sio_cycles_to_irq(kNoEvent); }},
    {[](u32 n) { cdrom_advance(n); }, [] { return cdrom_cycles_to_irq(kNoEvent); }},
    {[](u32 n) { dma_advance(n); }, [] { return dma_cycles_to_internal_event(); }},
    {[](u32 n) { timers_advance(n); }, [] { return timers_cycles_to_irq(kNoEvent); }},
    {[](u32 n) { interrupts_advance_cycles(n); }, [] { return interrupts_cycles_to_vblank(); }},
    {[](u32) { psx_spu_sample_event_service(); },
     [] { return psx_spu_sample_event_cycles_to_next(); }},
};
static const PsxDeviceRow* s_devices = kDeviceRows;
static u32 s_device_count = sizeof kDeviceRows / sizeof kDeviceRows[0];

void psx_cycles_set_devices_for_tests(const PsxDeviceRow* rows, u32 count) {
  s_devices = rows ? rows : kDeviceRows;
  s_device_count = rows ? count : sizeof kDeviceRows / sizeof kDeviceRows[0];
}

static void advance_devices(u32 n) {
  for (u32 i = 0; i < s_device_count; ++i) s_devices[i].advance(n);
}

static u32 next_event_distance() {
  u32 d = kNoEvent;
  for (u32 i = 0; i < s_device_count; ++i) d = std::min(d, s_devices[i].distance());
  return d == 0 ? 1 : d;
}

static void step_all(u32 n) {
  psx_cycle_count += n;
  advance_devices(n);
}

static void set_deadline() {
  const u32 d = std::min(next_event_distance(), kMaxServiceStep);
  psx_in_device_service = 0;
  psx_next_service_cycle = psx_cycle_count + d;
}

void psx_devices_service_to_now() {
  if (psx_in_device_service) return;
  if (g_plp_cycle_diag) ++g_plp_svc_calls;
  const u64 now = psx_cycle_count;
  g_psx_cycle_fast_limit = 0;
  psx_in_device_service = 1;
  if (s_devices_synced_cycle < now) {
    psx_cycle_count = s_devices_synced_cycle;
    interrupts_service_scheduled_events();
    while (psx_cycle_count < now) {
      u32 r = static_cast<u32>(now - psx_cycle_count);
      if (r == 0) r = 1;
      const u32 d = next_event_distance();
      if (d == 1 || r < d) {
        step_all(std::min(d, r));
      } else {
        // Land the due event on a single-cycle step of its own.
        step_all(d - 1);
        step_all(1);
      }
      interrupts_service_scheduled_events();
    }
    s_devices_synced_cycle = now;
  }
  set_deadline();
  if (now >= s_next_watchdog) {
    s_next_watchdog = now + kWatchdogPeriod;
    starvation_watchdog_check();
  }
  if (now >= s_next_pc_sample) {
    s_next_pc_sample = now + kPcSamplePeriod;
    starvation_ring_pc_sample();
  }
}

void psx_advance_cycles_slow(u32 n) {
  if (g_ls_replay_active) {
    if (s_cycle_replay_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (!g_event_step_conservative) {
    psx_cycle_count += n;
    psx_service_if_due();
    return;
  }
  interrupts_service_scheduled_events();
  for (;;) {
    while (g_event_step_conservative && n > 1) {
      step_all(1);
      interrupts_service_scheduled_events();
      --n;
    }
    const u32 v = interrupts_cycles_to_vblank();
    if (v == 0 || v >= n) break;
    step_all(v);
    n -= v;
    interrupts_service_scheduled_events();
  }
  step_all(n);
  interrupts_service_scheduled_events();
  psx_next_service_cycle = 0;
  s_devices_synced_cycle = psx_cycle_count;
}

void psx_devices_mmio_sync() {
  psx_cyc_batch_flush();
  if (psx_cycle_count != s_devices_synced_cycle) {
    psx_devices_service_to_now();
  } else if (!psx_in_device_service) {
    // Only the deadline is stale; never clear the flag of a running service.
    set_deadline();
  }
}

u64 psx_get_cycle_count() { return psx_cyc_now(); }

static platform::EnvSwitch s_conservative_env{"PSX_EVENT_STEP_CONSERVATIVE",
                                              platform::EnvRule::kStartsWithOne};

void psx_event_step_conservative_env_init() {
  if (s_conservative_env.on()) g_event_step_conservative = 1;
}

s32 psx_cycle_replay_begin(u64 start) {
  if (!g_ls_replay_active || s_cycle_replay_active) return 0;
  s_cycle_replay_live = psx_cycle_count;
  s_cycle_replay_active = 1;
  psx_cycle_count = start;
  return 1;
}

u64 psx_cycle_replay_end() {
  const u64 result = psx_cycle_count;
  if (s_cycle_replay_active) {
    s_cycle_replay_active = 0;
    psx_cycle_count = s_cycle_replay_live;
  }
  return result;
}

static void drop_accumulator_and_batch() {
  if (g_psx_cyc_local_acc != nullptr) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
}

static void idle_drop_watch();
static u64 s_idle_last_cycle;

static void idle_drop_watch();

void psx_cycles_reset_for_boot() {
  drop_accumulator_and_batch();
  idle_drop_watch();  // a loop watched before the boot is not this machine's
  psx_cycle_count = 0;
  s_devices_synced_cycle = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  g_psx_cycle_fast_limit = 0;
  s_next_watchdog = 0;
  s_next_pc_sample = 0;
}

void psx_cycles_resync_after_restore(CPUState* ctx) {
  drop_accumulator_and_batch();
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  idle_drop_watch();
  s_devices_synced_cycle = psx_cycle_count;
  s_idle_last_cycle = psx_cycle_count;
  if (ctx != nullptr) {
    std::fill(std::begin(ctx->reg_credit), std::end(ctx->reg_credit), u8{0});
    ctx->credit_index = 0;
    ctx->prev_load_target = 32;
    ctx->pending_load_target = 32;
    ctx->load_latency = 0;
    ctx->muldiv_ready_cycle = psx_cycle_count;
    ctx->gte_ready_cycle = psx_cycle_count;
  }
}

// GTE command latency minus one, by command & 0x3F.
static constexpr u8 PSX_GTE_LAT_M1[64] = {
    14, 14, 0, 0,  0,  0, 7,  0,  0,  0, 0,  0,  5,  0, 0,  0,   // 0x00
    7,  7,  7, 18, 12, 0, 43, 0,  0,  0, 7,  16, 10, 0, 13, 0,   // 0x10
    29, 0,  0, 0,  0,  0, 0,  0,  4,  7, 16, 0,  0,  4, 4,  0,   // 0x20
    22, 0,  0, 0,  0,  0, 0,  0,  0,  0, 0,  0,  0,  4, 4,  38,  // 0x30
};

// Latency is measured on the time the guest has lived, pending charges
// included (psx_cyc_now): translated code keeps a whole block's cycles in
// the batch, and reading the committed count alone would let an instruction
// pair in one block see no time pass (translated and interpreted runs would
// disagree). The multiply/divide entries are inline in psx_translated.h.
u32 psx_gte_cmd_latency(u32 command) { return PSX_GTE_LAT_M1[command & 0x3F]; }

void psx_gte_stall(CPUState* ctx) {
  const u64 now = psx_cyc_now();
  if (now < ctx->gte_ready_cycle) psx_advance_cycles(static_cast<u32>(ctx->gte_ready_cycle - now));
}

void psx_gte_set(CPUState* ctx, u32 latency) {
  psx_gte_stall(ctx);
  ctx->gte_ready_cycle = psx_cyc_now() + latency;
}

void psx_gte_read(CPUState* ctx, u32 target) {
  const u64 now = psx_cyc_now();
  if (now < ctx->gte_ready_cycle) {
    const u32 e = static_cast<u32>(ctx->gte_ready_cycle - now);
    ctx->load_latency = static_cast<s32>(e);
    psx_advance_cycles(e);
  } else {
    ctx->load_latency = 0;
  }
  ctx->pending_load_target = static_cast<u8>(target);
}

// ---- Idle-loop skip ----
// A polling loop that provably changes nothing but (at most) one count-down
// register between rounds is fast-forwarded to the next event the guest
// could observe.

s32 g_idle_skip_enabled = -1;
s32 g_idle_note_suppress = 0;
u64 g_idle_skip_cycles = 0, g_idle_skip_count = 0;
u32 g_idle_skip_last_pc = 0, g_idle_skip_last_quantum = 0;

static u32 s_idle_pc = 0;
static s32 s_idle_have_snap = 0;
static u32 s_idle_gpr[32];
static u32 s_idle_hi = 0, s_idle_lo = 0;
static u64 s_idle_last_stores = 0, s_idle_last_mmio = 0;
static u32 s_idle_quantum = 0;
static u32 s_idle_streak = 0;
static s32 s_idle_progress_reg = -2;
static s32 s_idle_progress_delta = 0;

constexpr u32 kIdleMaxRound = 0x8000;
constexpr u32 kIdleMaxStreak = 1000000;
constexpr u32 kIdleMinStreak = 4;
constexpr u64 kIdleMaxSkip = 1200000;

// Dispatch and precise-mode state the permission test reads; owned by the
// dispatcher and the precise slicer.

static platform::EnvSwitch s_idle_env{"PSX_IDLE_SKIP", platform::EnvRule::kStartsWithOne};

static void idle_drop_watch() {
  s_idle_pc = 0;
  s_idle_streak = 0;
  s_idle_have_snap = 0;
  s_idle_progress_reg = -2;
}

static void idle_remember_counts() {
  s_idle_last_cycle = psx_cycle_count;
  s_idle_last_stores = g_guest_store_count;
  s_idle_last_mmio = g_mmio_access_count;
}

static void idle_snapshot(const CPUState* ctx) {
  for (int r = 1; r < 32; ++r) s_idle_gpr[r] = ctx->gpr[r];
  s_idle_hi = ctx->hi;
  s_idle_lo = ctx->lo;
  s_idle_have_snap = 1;
}

static void idle_start_watch(u32 pc) {
  s_idle_pc = pc;
  s_idle_streak = 0;
  s_idle_quantum = 0;
  s_idle_progress_reg = -2;
  s_idle_progress_delta = 0;
  s_idle_have_snap = 0;
  idle_remember_counts();
}

int psx_idle_skip_is_enabled() {
  if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
  if (g_idle_skip_enabled < 0) g_idle_skip_enabled = s_idle_env.on() ? 1 : 0;
  return g_idle_skip_enabled;
}

u32 psx_idle_cycles_to_next_observable_event() {
  u32 v = interrupts_cycles_to_vblank();
  v = std::min(v, timers_cycles_to_irq(i_mask));
  v = std::min(v, cdrom_cycles_to_irq(i_mask));
  v = std::min(v, dma_cycles_to_deliverable_irq(i_mask));
  v = std::min(v, sio_cycles_to_irq(i_mask));
  if (i_mask & (1u << 9)) v = std::min(v, psx_spu_sample_event_cycles_to_next());
  return v == 0 ? 1 : v;
}

// Compares the registers with the snapshot: true for "nothing changed" or
// "exactly one register went down by one" (reg/delta out).
static bool idle_round_pattern(const CPUState* ctx, s32* reg, s32* delta) {
  if (ctx->hi != s_idle_hi || ctx->lo != s_idle_lo) return false;
  *reg = -1;
  *delta = 0;
  for (int r = 1; r < 32; ++r) {
    if (ctx->gpr[r] == s_idle_gpr[r]) continue;
    if (*reg != -1 || ctx->gpr[r] != s_idle_gpr[r] - 1) return false;
    *reg = r;
    *delta = -1;
  }
  return true;
}

static void idle_try_skip(CPUState* ctx, u32 pc) {
  const u32 q = s_idle_quantum;
  const u32 v = psx_idle_cycles_to_next_observable_event();
  if (q == 0 || q >= v) return;
  u64 k = (static_cast<u64>(v) + q - 1) / q;
  const s32 r = s_idle_progress_reg;
  if (r > 0) {
    const u32 K = ctx->gpr[r];
    if (K < 2) return;
    k = std::min<u64>(k, K - 1);
    if (k == 0) return;
  }
  const u64 skip = static_cast<u64>(q) * k;
  if (skip > kIdleMaxSkip) return;
  if (r > 0) ctx->gpr[r] -= static_cast<u32>(k);
  g_idle_skip_cycles += skip;
  ++g_idle_skip_count;
  g_idle_skip_last_pc = pc;
  g_idle_skip_last_quantum = q;
  psx_advance_cycles(static_cast<u32>(skip));
  s_idle_streak = 0;
  idle_snapshot(ctx);
  idle_remember_counts();
}

void psx_idle_note_check(CPUState* ctx, u32 pc) {
  if (g_ls_replay_active) return;
  if (!psx_idle_skip_is_enabled() || g_idle_note_suppress) return;
  if (pc == 0 || psx_get_in_exception() || g_psx_call_bail || g_psx_precise_slice ||
      g_ls_mode) {
    idle_drop_watch();
    return;
  }
  if (pc != s_idle_pc) {
    idle_start_watch(pc);
    return;
  }
  const bool quiet =
      g_guest_store_count == s_idle_last_stores && g_mmio_access_count == s_idle_last_mmio;
  if (!quiet) {
    idle_start_watch(pc);
    return;
  }
  if (!s_idle_have_snap) {
    idle_snapshot(ctx);
    s_idle_streak = 0;
    idle_remember_counts();
    return;
  }
  s32 reg = -2, delta = 0;
  if (idle_round_pattern(ctx, &reg, &delta)) {
    const u32 e = static_cast<u32>(psx_cycle_count - s_idle_last_cycle);
    if (e > 0 && e <= kIdleMaxRound && e == s_idle_quantum && reg == s_idle_progress_reg &&
        delta == s_idle_progress_delta) {
      if (s_idle_streak < kIdleMaxStreak) ++s_idle_streak;
    } else {
      s_idle_quantum = e;
      s_idle_progress_reg = reg;
      s_idle_progress_delta = delta;
      s_idle_streak = 1;
    }
  } else {
    s_idle_progress_reg = -2;
    s_idle_streak = 0;
  }
  idle_snapshot(ctx);
  idle_remember_counts();
  if (s_idle_streak >= kIdleMinStreak) idle_try_skip(ctx, pc);
}

void psx_cycles_watchdog_fire() {}
void psx_cycles_pc_sample_fire() {}
