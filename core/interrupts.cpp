// Interrupt lines and the timed events behind them (vblank, SPU samples),
// the interrupt check run at every block end, and the delivery of
// interrupts to guest handlers as R3000 exceptions.
#include "core/interrupts.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "audio/spu.h"
#include "core/dirty_ram_interp.h"
#include "core/dma.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "core/traps.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "state/psx_netplay.h"
#include "state/psx_rewind.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"

namespace {
// IP2 in CAUSE and kSrIm2 in SR share bit 10, and the two software bits of kCauseSoft line up in
// the same way, so CAUSE & SR yields exactly the causes that are enabled.
constexpr u32 kCauseIp2 = 1u << 10;
constexpr u32 kCauseExcCode = 0x7C;
constexpr u32 kCauseSoft = 0x300;
constexpr u32 kSrIEc = 1u << 0;
constexpr u32 kSrIm2 = 1u << 10;
constexpr u32 kSrBev = 1u << 22;
constexpr u32 kIrqLines = 0x7FF;
constexpr u32 kNoEvent = 0xFFFFFFFFu;
// At the 33.8688 MHz CPU clock this is the length of one 44.1 kHz sample: 33868800 / 44100 = 768.
constexpr u32 kSpuSampleCycles = 768;
constexpr u32 kSpuCtrlIrqEnable = 1u << 6;
constexpr u32 kBevHandler = 0xBFC00180;
constexpr u32 kRamVector = 0x80000080;
constexpr u32 kKernelCurThreadCell = 0x108;
constexpr u32 kD44Word = 0x80079D44;
constexpr u32 kMaintenanceEvery = 16384;
// Cycles during which the gate refuses the next delivery once a handler is done. deliver() picks
// the long one when the handler left i_stat unchanged with an enabled line still pending, so that
// the same line does not fire again at once.
constexpr u64 kCooldownUnacked = 8192;
constexpr u64 kCooldownDefault = 128;

constexpr u32 kEvIrqDeliver = 1, kEvIrqGate = 2, kEvIstatRaise = 3, kEvIstatChange = 4;
constexpr u32 kEvEnq = 9, kEvDeq = 10, kEvDetailVblank = 16;

// Gate statuses.
constexpr u16 kGateNone = 0, kGateDelivered = 0x100, kGateNested = 0x201, kGateCooldown = 0x202,
              kGateIecClear = 0x203, kGateMasked = 0x204;

inline u32& sr_of(CPUState* ctx) { return ctx->cop0[kCop0Sr]; }
inline u32& cause_of(CPUState* ctx) { return ctx->cop0[kCop0Cause]; }
}  // namespace

// One frame at 60 Hz: 33868800 / 60 = 564480. It is a variable, so code here reads it afresh at
// each use.
u32 vblank_cycles = 564480;

// Null until psx_irq_set_cause_ptr runs; until then line changes reach i_stat only.
static u32* s_cause_ptr = nullptr;
// Can grow beyond vblank_cycles while a handler runs or a card exchange holds the vblank back; the
// excess is kept and worked off by service_vblank.
static u32 cycles_since_vblank = 0;
// Deliveries save this flag and put the old value back instead of clearing it, so the end of a
// nested handler leaves the outer one still marked as running.
static s32 in_exception = 0;
static s32 exception_nest_depth = 0;
static u64 exception_entries_total = 0, exception_reentry_blocks = 0;
static u64 post_exception_cooldown_until = 0;
static u64 total_checks = 0;
static s32 dispatch_count = 0;
static s32 s_fast_maintenance = 0;
static s32 last_sio_seq_seen = 0;
static u64 last_sio_progress_cycle = 0;
static void (*s_midframe_audio_pump)() = nullptr;
static u32 s_compiled_interrupt_resume_pc = 0;
static u32 s_last_interrupt_check_pc = 0;
// All ones stands for "no check yet", so psx_interrupts_checked_at_current_cycle finds no match
// after a reset.
static u64 s_last_interrupt_check_cycle = ~0ull;
// Set when a handler switched threads at a point where the switch had to wait. From and target are
// thread control block addresses, valid only while this is non-zero.
static s32 s_defer_switch_pending = 0;
static u32 s_defer_switch_from = 0, s_defer_switch_target = 0;
static u32 s_last_istat = 0;
// Matches none of the gate statuses, so the first status counts as a change.
static u16 s_last = 0xFFFF;

// A single global buffer: each delivery copies the outer contents away before its own setjmp and
// copies them back afterwards, otherwise an escape from the outer handler would jump into a
// finished frame.
std::jmp_buf exception_jmpbuf;
u64 g_exc_setjmp_epoch = 0;
void* g_exception_owner_fiber = nullptr;
s32 g_pending_exception_longjmp = 0;
u32 g_exception_real_epc = 0;
// 0 while a handler runs with a real EPC, 3 when the EPC is the sentinel, 1 once an RFE escape was
// marked or taken. restore_decision chooses by it, and any non-zero value blocks nested delivery.
s32 g_exc_escape_reason = 0;
s32 g_rfe_escape_pending = 0;
static std::unique_ptr<IrqContextRecord[]> g_irqctx_ring;
u64 g_irqctx_seq = 0;

u64 g_irq_deliver_count = 0, g_vblank_deliver_count = 0, g_cdrom_deliver_count = 0,
    g_vblank_raise_count = 0;
u64 g_nestgate_depth = 0, g_nestgate_rfepend = 0, g_nestgate_escreason = 0, g_nestgate_iec = 0;
static u64 s_irq_path_entry = 0, s_irq_path_fast_sr = 0, s_irq_path_fast_none = 0,
           s_irq_path_eval = 0;
static u64 s_need_defer = 0, s_need_irq = 0, s_skip_none = 0, s_skip_sr = 0, s_skip_cooldown = 0,
           s_skip_nested = 0;
u64 g_spu_sample_deadline_queries = 0, g_spu_sample_enabled_queries = 0,
    g_spu_sample_ctrl_rejects = 0, g_spu_sample_pump_null_rejects = 0,
    g_spu_sample_mode_rejects = 0, g_spu_sample_service_checks = 0,
    g_spu_sample_enabled_services = 0, g_spu_sample_raw_boundaries = 0,
    g_spu_sample_deferred_mismatches = 0, g_spu_sample_service_pumps = 0;
u32 g_spu_sample_last_query_phase = 0, g_spu_sample_last_query_delta = 0,
    g_spu_sample_last_service_phase = 0;

static platform::EnvSwitch s_spu_sample_events{"PSX_SPU_SAMPLE_EVENTS",
                                               platform::EnvRule::kOnUnlessExactlyZero};
static platform::EnvNumber s_exc_clear_resume_latch{"PSX_EXC_CLEAR_RESUME_LATCH", 1, INT_MIN,
                                                    INT_MAX};
static platform::EnvNumber s_same_thread_restore{"PSX_SAME_THREAD_RESTORE", -1, INT_MIN, INT_MAX};
static platform::EnvSwitch s_defer_switch{"PSX_DEFER_SWITCH", platform::EnvRule::kOnUnlessZero};

// ---- Lines and CAUSE ----

void psx_irq_refresh_cause_ip2() {
  if (s_cause_ptr == nullptr) return;
  // IP2 is a level, not a latch: it is worked out again from status and mask, so code that changes
  // either has to call this for CAUSE to follow.
  if (i_stat & i_mask & kIrqLines)
    *s_cause_ptr |= kCauseIp2;
  else
    *s_cause_ptr &= ~kCauseIp2;
}

// The bit is set whether or not i_mask enables the line; the refresh then combines both. Masking
// with 31 keeps the shift inside the 32-bit word.
void psx_irq_raise(u32 line, u32 note) {
  i_stat |= 1u << (line & 31);
  psx_irq_refresh_cause_ip2();
  device_trace_note(line, note);
}

void psx_irq_set_cause_ptr(u32* cause) {
  s_cause_ptr = cause;
  // Brings the newly attached CAUSE word in step with lines raised before the call.
  psx_irq_refresh_cause_ip2();
}

// ---- Vblank and SPU sample events ----

static void note_sio_progress() {
  const s32 seq = sio_get_seq();
  // Only a change of the sequence number counts as progress. The cycle noted here starts the
  // window that service_vblank measures.
  if (seq != last_sio_seq_seen) {
    last_sio_seq_seen = seq;
    last_sio_progress_cycle = psx_get_cycle_count();
  }
}

// Raise every vblank that fell due. A memory-card exchange that is still
// making progress holds the vblank back for at most ten frames.
static void service_vblank() {
  // With 1200000 cycles gathered the loop raises two vblanks and leaves 71040 for the next frame.
  while (cycles_since_vblank >= vblank_cycles) {
    if (sio_card_protocol_active()) {
      const u64 now = psx_get_cycle_count();
      // Guards the unsigned subtraction: a progress stamp at or ahead of the current cycle gives 0
      // rather than a huge age.
      const u64 since = now > last_sio_progress_cycle ? now - last_sio_progress_cycle : 0;
      // Returning before the subtraction keeps the vblank due, so a later call tries again. The
      // window is 10 * 564480 = 5644800 cycles, and the 64-bit factor keeps the product from
      // overflowing.
      if (since < 10ull * vblank_cycles) return;
    }
    // Subtracting instead of zeroing carries the overshoot into the next frame, so late servicing
    // does not make the period drift.
    cycles_since_vblank -= vblank_cycles;
    dispatch_count = 0;
    const u32 now32 = static_cast<u32>(psx_get_cycle_count());
    event_ring_record_aux(kEvDeq, kEvDetailVblank, now32);
    event_ring_record_aux(kEvEnq, kEvDetailVblank, now32 + vblank_cycles);
    i_stat |= 1;
    psx_irq_refresh_cause_ip2();
    device_trace_note(0, 0);
    ++g_vblank_raise_count;
    event_ring_record(kEvIstatRaise, 0);
    gpu_vblank_tick();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
  }
}

// Time is counted even inside a handler, but raising waits until in_exception is clear; vblanks
// that fell due meanwhile are then raised by the next call that gets through.
void interrupts_advance_cycles(u32 n) {
  cycles_since_vblank += n;
  note_sio_progress();
  if (!in_exception) service_vblank();
}

void interrupts_service_scheduled_events() {
  note_sio_progress();
  if (!in_exception) service_vblank();
}

u32 interrupts_cycles_to_vblank() {
  // An overdue vblank gives 0 instead of wrapping below zero; at 500000 cycles the answer is
  // 64480.
  return cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - cycles_since_vblank;
}

u32 interrupts_get_cycles_since_vblank() { return cycles_since_vblank; }
void interrupts_set_cycles_since_vblank(u32 cycles) { cycles_since_vblank = cycles; }
void psx_set_midframe_audio_pump(void (*pump)()) { s_midframe_audio_pump = pump; }
void psx_audio_pump_to_now() {
  if (s_midframe_audio_pump) s_midframe_audio_pump();
}

// Returns kNoEvent unless the switch is on, a pump is installed and the SPU control word has its
// interrupt enable bit set. Each refusal has its own counter, and the first failing test is the
// one counted.
u32 psx_spu_sample_event_cycles_to_next() {
  ++g_spu_sample_deadline_queries;
  if (!s_spu_sample_events.on()) {
    ++g_spu_sample_mode_rejects;
    return kNoEvent;
  }
  if (s_midframe_audio_pump == nullptr) {
    ++g_spu_sample_pump_null_rejects;
    return kNoEvent;
  }
  if ((spu_ctrl_read() & kSpuCtrlIrqEnable) == 0) {
    ++g_spu_sample_ctrl_rejects;
    return kNoEvent;
  }
  ++g_spu_sample_enabled_queries;
  g_spu_sample_last_query_phase = static_cast<u32>(psx_get_cycle_count() % kSpuSampleCycles);
  // The result lies in 1 to 768: phase 700 gives 68, and phase 0 gives a full 768, so the deadline
  // is always ahead of the current cycle and never the boundary just reached.
  g_spu_sample_last_query_delta = kSpuSampleCycles - g_spu_sample_last_query_phase;
  return g_spu_sample_last_query_delta;
}

void psx_spu_sample_event_service() {
  ++g_spu_sample_service_checks;
  if (!s_spu_sample_events.on() || s_midframe_audio_pump == nullptr) return;
  const u32 raw_phase = static_cast<u32>(psx_cycle_count % kSpuSampleCycles);
  const bool enabled = (spu_ctrl_read() & kSpuCtrlIrqEnable) != 0;
  // Two clocks are compared here: the raw counter feeds the statistics, while psx_get_cycle_count
  // alone decides whether the pump runs.
  const bool on_grid = psx_get_cycle_count() % kSpuSampleCycles == 0;
  if (enabled) {
    ++g_spu_sample_enabled_services;
    g_spu_sample_last_service_phase = raw_phase;
  }
  if (raw_phase == 0) {
    ++g_spu_sample_raw_boundaries;
    // Counts boundaries of the raw counter at which the other clock is off the grid, so no pump
    // happens there.
    if (!on_grid) ++g_spu_sample_deferred_mismatches;
  }
  if (enabled && on_grid) {
    ++g_spu_sample_service_pumps;
    s_midframe_audio_pump();
  }
}

u32 cycles_to_next_event() {
  // kNoEvent is the largest u32, so any real deadline replaces it and it survives only when no
  // source has one.
  u32 d = kNoEvent;
  // Vblank is filtered by its mask bit here; the other sources receive i_mask as an argument. The
  // SPU sample deadline is not part of this minimum.
  if (i_mask & 1) d = interrupts_cycles_to_vblank();
  auto take = [&d](u32 v) { d = v < d ? v : d; };
  take(timers_cycles_to_irq(i_mask));
  take(cdrom_cycles_to_irq(i_mask));
  take(dma_cycles_to_irq(i_mask));
  take(sio_cycles_to_irq(i_mask));
  return d;
}

// ---- Getters and diagnostics ----

int psx_get_in_exception() { return in_exception; }
u64 psx_exception_setjmp_epoch() { return g_exc_setjmp_epoch; }
u32 psx_last_irq_check_pc() { return s_last_interrupt_check_pc; }
u32 psx_compiled_irq_resume_pc() { return s_compiled_interrupt_resume_pc; }
u64 psx_last_irq_check_cycle() { return s_last_interrupt_check_cycle; }
u64 psx_interrupt_total_checks() { return total_checks; }
s32 psx_interrupt_fast_maintenance() { return s_fast_maintenance; }

// Skips null outputs, so a caller of the diagnostic getters can ask for just the values it wants.
template <typename T>
static void put(T* out, T v) {
  if (out) *out = v;
}

void psx_get_freeze_diag(u64* checks, s32* dispatches, s32* in_exc, s32* cooldown_left,
                         u64* entries, u64* reentry_blocks) {
  const u64 now = psx_get_cycle_count();
  // A deadline already passed gives 0 instead of wrapping.
  const u64 left = post_exception_cooldown_until > now ? post_exception_cooldown_until - now : 0;
  put(checks, total_checks);
  put(dispatches, dispatch_count);
  put(in_exc, in_exception);
  put(cooldown_left, static_cast<s32>(left));
  put(entries, exception_entries_total);
  put(reentry_blocks, exception_reentry_blocks);
}

void psx_interrupt_delivery_diag(u64* need_defer, u64* need_irq, u64* skip_none, u64* skip_sr,
                                 u64* skip_cooldown, u64* skip_nested) {
  put(need_defer, s_need_defer);
  put(need_irq, s_need_irq);
  put(skip_none, s_skip_none);
  put(skip_sr, s_skip_sr);
  put(skip_cooldown, s_skip_cooldown);
  put(skip_nested, s_skip_nested);
}

void psx_interrupt_check_path_diag(u64* entry, u64* fast_sr, u64* fast_none, u64* checks,
                                   u64* eval, u64* delivered) {
  put(entry, s_irq_path_entry);
  put(fast_sr, s_irq_path_fast_sr);
  put(fast_none, s_irq_path_fast_none);
  put(checks, total_checks);
  put(eval, s_irq_path_eval);
  put(delivered, g_irq_deliver_count);
}

u64 interrupts_cosim_hash(u64 seed) {
  u64 h = seed;
  // FNV-1a step, low byte first, so the hash does not depend on the byte order of the host.
  // Changing the order or width of the fields mixed below changes every hash.
  auto mix = [&h](u64 v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  };
  mix(cycles_since_vblank, 4);
  mix(last_sio_progress_cycle, 8);
  mix(static_cast<u32>(in_exception) & 0xFF, 1);
  return h;
}

void interrupts_cosim_dump(u32* since_vblank, s32* in_exc) {
  put(since_vblank, cycles_since_vblank);
  put(in_exc, in_exception);
}

// Allocates the ring on first use. The vblank log tests the pointer directly instead, so logging
// before the first delivery does not allocate.
static IrqContextRecord* irqctx_ring() {
  if (!g_irqctx_ring) g_irqctx_ring = std::make_unique<IrqContextRecord[]>(kIrqCtxRingSize);
  return g_irqctx_ring.get();
}

const IrqContextRecord* psx_irqctx_ring() { return irqctx_ring(); }

void interrupts_log_last_vblank_irqctx(const char* tag) {
  if (!g_irqctx_ring) return;
  const u64 n = g_irqctx_seq < kIrqCtxRingSize ? g_irqctx_seq : kIrqCtxRingSize;
  for (u64 i = 0; i < n; ++i) {
    // Walks from the newest record back: with a sequence of 5 it visits slots 4, 3, 2, 1, 0. The
    // limit n keeps it off slots that were never filled, and the search ends at the first vblank
    // record.
    const IrqContextRecord& r = g_irqctx_ring[(g_irqctx_seq - 1 - i) % kIrqCtxRingSize];
    if (!r.vblank) continue;
    std::fprintf(stderr,
                 "korvalith: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u "
                 "reason=%u exit_pc=%08x epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x "
                 "v1_saved=%08x\n",
                 tag ? tag : "?", static_cast<unsigned long long>(r.seq),
                 static_cast<unsigned long long>(r.cycle), r.restored, r.same_thread,
                 r.exit_reason, r.exit_pc, r.real_epc, r.v0_exit, r.v0_saved, r.v1_exit,
                 r.v1_saved);
    std::fflush(stderr);
    return;
  }
}

// ---- Life cycle ----

static void clear_escape_state() {
  g_exception_real_epc = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
}

static void clear_resume_latches() {
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  // Resetting the cycle along with the pc matters: otherwise a check made before the reset could
  // still count as made at the current cycle.
  s_last_interrupt_check_cycle = ~0ull;
}

static void clear_deferred_switch() {
  s_defer_switch_pending = 0;
  s_defer_switch_from = 0;
  s_defer_switch_target = 0;
}

// Clears lines, mask, nesting, latches and counters, but leaves the CAUSE pointer and the audio
// pump attached. The SIO sequence and the cycle count are sampled last, so the card window starts
// here and not at a stamp from an earlier run.
void interrupts_init() {
  i_stat = 0;
  i_mask = 0;
  in_exception = 0;
  exception_nest_depth = 0;
  g_psx_dispatch_depth = 0;
  dispatch_count = 0;
  total_checks = 0;
  post_exception_cooldown_until = 0;
  exception_entries_total = 0;
  exception_reentry_blocks = 0;
  cycles_since_vblank = 0;
  g_vblank_raise_count = 0;
  clear_deferred_switch();
  clear_resume_latches();
  clear_escape_state();
  s_fast_maintenance = 0;
  g_dirty_safe_resume_pc = 0;
  last_sio_seq_seen = sio_get_seq();
  last_sio_progress_cycle = psx_get_cycle_count();
}

// Drops the host-side bookkeeping of handlers, escapes and held-back switches, which describes
// control flow from before the restore. i_stat, i_mask and cycles_since_vblank are left as they
// are, since they belong to the machine state itself.
void interrupts_resync_after_restore() {
  post_exception_cooldown_until = 0;
  dispatch_count = 0;
  in_exception = 0;
  exception_nest_depth = 0;
  clear_deferred_switch();
  g_dirty_safe_resume_pc = 0;
  g_ls_suppress_record = 0;
  clear_escape_state();
  clear_resume_latches();
  s_fast_maintenance = 0;
  total_checks = 0;
  last_sio_seq_seen = sio_get_seq();
  last_sio_progress_cycle = psx_get_cycle_count();
  gpu_vblank_clear_deferred_present();
}

// ---- Resume latches ----

void psx_irq_arm_compiled_resume_pc(u32 pc) {
  // Zero or unaligned addresses are ignored and the earlier latch stays. The check cycle is not
  // touched, so arming a pc does not make it look already checked.
  if (pc != 0 && (pc & 3) == 0) {
    s_compiled_interrupt_resume_pc = pc;
    s_last_interrupt_check_pc = pc;
  }
}

void psx_irq_clear_resume_latches() { clear_resume_latches(); }
u32 psx_irq_resume_context_snapshot_site() { return static_cast<u32>(g_cosim_dirty_pump_site); }
u32 psx_irq_resume_context_snapshot_pc() { return g_dirty_safe_resume_pc; }

s32 psx_irq_resume_context_snapshot_safe_at(u32 pc) {
  const s32 site = g_cosim_dirty_pump_site;
  // Site 0 needs none of the conditions below; the other sites must pass them all.
  if (site == 0) return 1;
  if (g_psx_dispatch_depth > 1 || pc == 0) return 0;
  if (in_exception || g_call_unit_depth || (pc & 3)) return 0;
  // The mask drops the segment bits, so 0x80010000 and 0x00010000 count as the same address.
  if (g_dirty_safe_resume_pc == 0 || ((g_dirty_safe_resume_pc ^ pc) & 0x1FFFFFFF)) return 0;
  // Sites 1 to 4 and 6 qualify; 5 and anything above 6 do not.
  return (site >= 1 && site <= 4) || site == 6 ? 1 : 0;
}

s32 psx_irq_resume_context_snapshot_safe() {
  return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc);
}

// ---- Escapes ----

[[noreturn]] static void deferred_exception_longjmp(int status) {
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  void* self = psx_fiber_current();
  // A longjmp may only go to a setjmp made on the same stack. On another fiber the status is
  // therefore parked in g_pending_exception_longjmp and control passes to the owner.
  if (g_exception_owner_fiber != nullptr && self != g_exception_owner_fiber) {
    g_pending_exception_longjmp = status;
    psx_fiber_switch(g_exception_owner_fiber);
  }
  std::longjmp(exception_jmpbuf, status);
}

// Only marks the escape; psx_rfe_escape_check makes the jump later. Reason 3 is kept so the
// missing resume point stays on record until then. The return value is non-zero inside a handler.
s32 psx_rfe_mark_escape() {
  if (in_exception) {
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
  }
  return in_exception;
}

void psx_rfe_escape_check(CPUState* ctx) {
  if (!g_rfe_escape_pending || !in_exception || ctx->pc == kExceptionSentinel) return;
  // On a foreign fiber the flag stays set, so the owner can still take the escape at its own next
  // check.
  if (g_exception_owner_fiber != nullptr && psx_fiber_current() != g_exception_owner_fiber) return;
  g_rfe_escape_pending = 0;
  // With reason 1 and the sentinel EPC, restore_decision can choose a redirect of the pc; reason 3
  // would give a plain register restore.
  if (g_exc_escape_reason == 3) g_exc_escape_reason = 1;
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  std::longjmp(exception_jmpbuf, 1);
}

static u32 debug_pc() { return debug_cpu_ptr ? debug_cpu_ptr->pc : 0; }

// Status 1 makes run_handler return, which ends the handler.
void psx_exception_longjmp() {
  debug_server_log_restore_event(2, debug_pc(), 1);
  deferred_exception_longjmp(1);
}

// Returns 0 outside a handler and changes nothing. Inside one it does not return: status 2 makes
// run_handler dispatch again at ctx->pc.
s32 psx_restore_state_escape() {
  if (!in_exception) return 0;
  debug_server_log_restore_event(1, debug_pc(), 2);
  deferred_exception_longjmp(2);
}

// ---- The check ----

static void latch(u32 check_pc) {
  // Pc and cycle are stored as a pair, because psx_interrupts_checked_at_current_cycle needs both
  // to match.
  s_last_interrupt_check_pc = check_pc;
  s_last_interrupt_check_cycle = psx_get_cycle_count();
}

// The full check passes false, since it calls these polls at every block end outside a handler but
// paces the debug server separately.
static void maintenance_polls(CPUState* ctx, u32 p, bool with_debug_server) {
  savestate_poll(ctx, p);
  psx_netplay_poll_snap(ctx, p);
  psx_selfcheck_poll(ctx, p);
  psx_rewind_poll(ctx, p);
  if (with_debug_server) debug_server_poll();
}

static void gate_status(u16 status, u32 detail) {
  // Records changes only, so a refusal repeated over thousands of checks logs one event. The quiet
  // and delivered statuses log none but do update s_last, so the next refusal shows up again.
  if (status == s_last) return;
  s_last = status;
  if (status != kGateNone && status != kGateDelivered) event_ring_record(kEvIrqGate, detail);
}

static void end_check() {
  // Undoes the increment made after latch() in the check. The test keeps the count from going
  // negative if interrupts_resync_after_restore zeroed it in between.
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

static void deliver(CPUState* ctx, u32 check_pc, u32 pending);
static void deferred_switch_step(CPUState* ctx);

static bool sr_allows(u32 sr) { return (sr & (kSrIEc | kSrIm2)) == (kSrIEc | kSrIm2); }

// The idle-skip switch, read once; the skip itself checks its other
// permissions (netplay, self-check) when it runs.
static bool idle_skip_switch() {
  // A negative value means the setting has not been read yet; the call resolves it.
  if (g_idle_skip_enabled < 0) psx_idle_skip_is_enabled();
  return g_idle_skip_enabled > 0;
}

static void fast_exit_maintenance(CPUState* ctx) {
  if (++s_fast_maintenance % kMaintenanceEvery == 0)
    maintenance_polls(ctx, s_compiled_interrupt_resume_pc, true);
}

static void check_interrupts_after_flush(CPUState* ctx);

// The common cases at a block end, outside a handler with no switch held
// back: nothing pending (no soft interrupt, idle skip off), or pending
// interrupts masked by SR. They do a few loads and the fast-exit counters;
// everything else (including the paced maintenance) runs in the full check,
// which makes the same decision again from the top.
static inline bool quiet_fast_exit(CPUState* ctx) {
  if ((in_exception | s_defer_switch_pending) != 0) return false;
  // Steps aside one check early: at a count of 16383 the full check makes the increment to 16384
  // and runs the polls.
  if ((s_fast_maintenance + 1) % kMaintenanceEvery == 0) return false;
  if ((i_stat & i_mask) != 0) {
    if (sr_allows(sr_of(ctx))) return false;
    // Counted only once the quiet exit is certain, because the full check counts its own entry and
    // a block end would otherwise be counted twice.
    ++s_irq_path_entry;
    ++s_irq_path_fast_sr;
  } else {
    // An idle-skip switch not read yet is negative and so non-zero, which sends the first checks
    // to the full path where it gets resolved.
    if (((cause_of(ctx) & sr_of(ctx) & kCauseSoft) | static_cast<u32>(g_idle_skip_enabled)) != 0)
      return false;
    ++s_irq_path_entry;
    ++s_irq_path_fast_none;
  }
  ++s_fast_maintenance;
  return true;
}

void psx_check_interrupts(CPUState* ctx) {
  // Batched cycles are folded in first, then due devices are serviced, so the tests that follow
  // see i_stat as of the current cycle.
  psx_cyc_batch_flush();
  psx_service_if_due();
  if (PSX_LIKELY(quiet_fast_exit(ctx))) return;
  check_interrupts_after_flush(ctx);
}

__attribute__((noinline)) static void check_interrupts_after_flush(CPUState* ctx) {
  // The interpreter's resume pc wins over the one from compiled code. The chosen value becomes the
  // EPC candidate in deliver().
  const u32 check_pc =
      g_dirty_safe_resume_pc != 0 ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
  u32 pending = i_stat & i_mask;
  bool full = false;
  ++s_irq_path_entry;
  if (in_exception) {
    idle_skip_switch();
    // Entry to a handler shifts the interrupt enable off, so this is the usual way out until guest
    // code turns it on again.
    if (!(sr_of(ctx) & kSrIEc)) return;
    full = true;
  } else {
    if (!s_defer_switch_pending && pending != 0 && !sr_allows(sr_of(ctx))) {
      ++s_irq_path_fast_sr;
      fast_exit_maintenance(ctx);
      return;
    }
    const bool idle_skip = idle_skip_switch();
    const u32 soft = cause_of(ctx) & sr_of(ctx) & kCauseSoft;
    if (pending == 0 && soft == 0 && !s_defer_switch_pending) {
      if (idle_skip) {
        latch(check_pc);
        psx_idle_note_check(ctx, check_pc);
        // Read again because the idle step may have let a line become pending; in that case the
        // check goes on to the gate.
        pending = i_stat & i_mask;
      }
      if (pending == 0) {
        ++s_irq_path_fast_none;
        fast_exit_maintenance(ctx);
        return;
      }
    }
    // Reaching this with nothing pending means a soft interrupt or a held-back switch, and both
    // need the long path.
    full = s_defer_switch_pending || pending == 0;
  }

  if (!full) {
    latch(check_pc);
    ++g_ls_suppress_record;
    if (++total_checks % kMaintenanceEvery == 0) maintenance_polls(ctx, check_pc, true);
  } else {
    latch(check_pc);
    ++g_ls_suppress_record;
    ++total_checks;
    if (total_checks % kMaintenanceEvery == 0) debug_server_poll();
    if (total_checks % 256 == 0) sio_vusk_card_unstick_pump();
    note_sio_progress();
    if (!in_exception) service_vblank();
    // Tested after service_vblank, which may just have raised the vblank line.
    if ((i_stat & i_mask) == 0) psx_idle_note_check(ctx, s_last_interrupt_check_pc);
    if (!in_exception) {
      maintenance_polls(ctx, s_last_interrupt_check_pc, false);
      // Must follow the polls: when the switch is taken this leaves by longjmp and nothing below
      // runs.
      deferred_switch_step(ctx);
      // Checks since the last vblank; service_vblank sets it back to zero.
      ++dispatch_count;
    }
    if (i_stat != s_last_istat) {
      s_last_istat = i_stat;
      event_ring_record(kEvIstatChange, 0);
    }
  }

  // Gate.
  ++s_irq_path_eval;
  // Servicing and polling above can change the lines, so the earlier value is not reused.
  pending = i_stat & i_mask;
  const u32 soft = cause_of(ctx) & sr_of(ctx) & kCauseSoft;
  const u32 sr = sr_of(ctx);
  if (pending == 0 && soft == 0) {
    gate_status(kGateNone, 0);
    return end_check();
  }
  if (in_exception) {
    u64* refusal = nullptr;
    // Handlers nest at most two deep through this gate: at depth 1 a second delivery may pass, at
    // depth 2 it is refused. An escape under way, a sentinel EPC or a cleared enable bit also
    // refuses it. Only the first matching reason is counted.
    if (exception_nest_depth > 1)
      refusal = &g_nestgate_depth;
    else if (g_rfe_escape_pending)
      refusal = &g_nestgate_rfepend;
    else if (g_exc_escape_reason != 0)
      refusal = &g_nestgate_escreason;
    else if (!(sr & kSrIEc))
      refusal = &g_nestgate_iec;
    if (refusal) {
      ++*refusal;
      ++exception_reentry_blocks;
      gate_status(kGateNested, 1);
      return end_check();
    }
  }
  if (post_exception_cooldown_until != 0) {
    if (psx_get_cycle_count() < post_exception_cooldown_until) {
      gate_status(kGateCooldown, 2);
      return end_check();
    }
    // An expired deadline is zeroed so later checks skip the cycle comparison.
    post_exception_cooldown_until = 0;
  }
  if (!in_exception && !(sr & kSrIEc)) {
    gate_status(kGateIecClear, 3);
    return end_check();
  }
  // Hardware lines need IM2 here, while soft was already filtered by its own SR mask bits above. A
  // soft interrupt alone reaches deliver() with pending equal to 0.
  if (!((pending != 0 && (sr & kSrIm2)) || soft != 0)) {
    gate_status(kGateMasked, 4);
    return end_check();
  }
  deliver(ctx, check_pc, pending);
}

__attribute__((noinline)) static void check_interrupts_at_full(CPUState* ctx, u32 next_pc) {
  // Set before the fold: a vblank serviced by it reads the resume pc.
  const u32 saved = s_compiled_interrupt_resume_pc;
  s_compiled_interrupt_resume_pc = next_pc;
  psx_cyc_batch_flush();
  psx_service_if_due();
  if (!quiet_fast_exit(ctx)) check_interrupts_after_flush(ctx);
  // Not reached when the check ends in a thread-switch longjmp; both places that make that jump
  // zero the latch themselves.
  s_compiled_interrupt_resume_pc = saved;
}

void psx_check_interrupts_at(CPUState* ctx, u32 next_pc) {
  // Callers flush first, so normally there is nothing to fold and nothing
  // due: then the quiet exit needs no call and no saved registers.
  const bool nothing_to_fold = g_psx_cyc_local_acc == nullptr && g_psx_cyc_batch == 0 &&
                               (psx_in_device_service || psx_cycle_count < psx_next_service_cycle);
  if (PSX_LIKELY(nothing_to_fold) && PSX_LIKELY(quiet_fast_exit(ctx))) return;
  check_interrupts_at_full(ctx, next_pc);
}

s32 psx_interrupts_checked_at_current_cycle(u32 pc) {
  // With nothing batched the raw counter is current and is read directly; otherwise the getter is
  // asked.
  const u64 now = (g_psx_cyc_local_acc == nullptr && g_psx_cyc_batch == 0) ? psx_cycle_count
                                                                            : psx_get_cycle_count();
  return now == s_last_interrupt_check_cycle &&
         ((pc ^ s_last_interrupt_check_pc) & 0x1FFFFFFF) == 0;
}

// Avoids a second check of the same address in the same cycle. Quiet exits do not latch, so they
// are not recognised here and the check is simply made again.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, u32 pc) {
  if (psx_interrupts_checked_at_current_cycle(pc)) return;
  psx_check_interrupts_at(ctx, pc);
}

// Predicts the gate without delivering; only the statistics change. A held-back switch counts as
// work even with no line pending, since the check is what completes it.
s32 psx_interrupt_delivery_needed(CPUState* ctx) {
  if (s_defer_switch_pending) {
    ++s_need_defer;
    return 1;
  }
  if ((i_stat & i_mask) == 0) {
    ++s_skip_none;
    return 0;
  }
  if (!sr_allows(sr_of(ctx))) {
    ++s_skip_sr;
    return 0;
  }
  if (post_exception_cooldown_until != 0 && psx_get_cycle_count() < post_exception_cooldown_until) {
    ++s_skip_cooldown;
    return 0;
  }
  if (in_exception &&
      (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason != 0)) {
    ++s_skip_nested;
    return 0;
  }
  ++s_need_irq;
  return 1;
}

// ---- Delivery ----

static u32 current_tcb() {
  // Two steps: the kernel cell points to a word that in turn holds the address of the current
  // thread block. A null pointer in the cell gives 0, which callers read as unknown.
  u32 w = psx_read_word(kKernelCurThreadCell);
  if (w != 0) w = psx_read_word(w & 0x1FFFFFFF);
  return w;
}

// Accepts aligned, non-zero addresses in the 2 MB of RAM, or dispatchable ones in the 512 KB ROM
// window. 0x80012340 maps to 0x00012340 and passes; 0x80200000 is just past the end and fails.
static bool epc_candidate_ok(u32 c) {
  if (c == 0 || (c & 3)) return false;
  const u32 phys = c & 0x1FFFFFFF;
  if (phys >= 0x1FC00000 && phys <= 0x1FC7FFFF) return psx_is_dispatchable(c) != 0;
  return phys < 0x200000;
}

static s32 restore_mode() {
  const s64 v = s_same_thread_restore.get();
  // Values outside -1 to 3 fall back to -1, which selects mode 3 under netplay or self-check and
  // mode 1 otherwise.
  s32 mode = (v < -1 || v > 3) ? -1 : static_cast<s32>(v);
  if (mode == -1) mode = (psx_netplay_active() || psx_selfcheck_enabled()) ? 3 : 1;
  return mode;
}

// Registers as they were before the exception vector or the handler touched them, and SR as it was
// before its enable bits were pushed.
struct EntrySave {
  u32 gpr[32];
  u32 hi, lo;
  u32 sr_before;
};

// kRestoreRedirect restores the registers and also replaces the pc; kKeep continues with whatever
// the handler left.
enum Outcome { kRestoreRedirect, kRestore, kKeep };

// Decides whether the interrupted registers come back after a handler.
static Outcome restore_decision(u32 R, u32 E, u32 P, u32 T0, u32 T1, bool* same_out) {
  // R is the escape reason, E the EPC given to the handler, P the pc after it, and T0 and T1 the
  // current thread block before and after. An unknown T0 never counts as the same thread.
  const bool same_thread = T0 != 0 && T1 == T0;
  const bool same_pc = ((P ^ E) & 0x1FFFFFFF) == 0;
  const bool sentinel_return = E == kExceptionSentinel && same_thread && (R == 1 || R == 2);
  *same_out = false;
  switch (restore_mode()) {
    case 0:
      if (sentinel_return) return *same_out = true, kRestoreRedirect;
      if (R == 3) return kRestore;
      return kKeep;
    // Like mode 1, except that a return to the interrupted pc must also be on the same thread.
    case 2:
      if (R == 3) return kRestore;
      if (E == 0) return kKeep;
      if (sentinel_return) return *same_out = true, kRestoreRedirect;
      if (same_pc && same_thread) return *same_out = true, kRestore;
      return kKeep;
    // Ignores the final pc: an escape with reason 1 or 2 restores if the thread is unchanged, and
    // a plain return with reason 0 keeps the handler's registers.
    case 3:
      if (R == 1 || R == 2) {
        if (sentinel_return) return *same_out = true, kRestoreRedirect;
        if (E != kExceptionSentinel && same_thread) return *same_out = true, kRestore;
        return kKeep;
      }
      if (R == 3) return kRestore;
      return kKeep;
    default:  // 1
      if (R == 3) return kRestore;
      if (E == 0) return kKeep;
      if (sentinel_return) return *same_out = true, kRestoreRedirect;
      // The pc match alone is enough here, and the same flag is set without looking at the thread.
      if (same_pc) return *same_out = true, kRestore;
      return kKeep;
  }
}

static void register_restore(CPUState* ctx, const EntrySave& save, u32 T0,
                             IrqContextRecord& rec) {
  const u32 R = static_cast<u32>(g_exc_escape_reason);
  const u32 E = g_exception_real_epc;
  const u32 T1 = current_tcb();
  bool same = false;
  const Outcome o = restore_decision(R, E, ctx->pc, T0, T1, &same);
  if (o != kKeep) {
    std::memcpy(ctx->gpr, save.gpr, sizeof ctx->gpr);
    ctx->hi = save.hi;
    ctx->lo = save.lo;
  }
  if (o == kRestoreRedirect) {
    if (psx_scheduler_top_level_resume_active()) {
      // The sentinel is no place for guest code to continue, so the latched resume address
      // replaces it. With both latches empty the pc stays; without top-level resume it becomes 0.
      const u32 pc = s_compiled_interrupt_resume_pc ? s_compiled_interrupt_resume_pc
                                                    : s_last_interrupt_check_pc;
      if (pc != 0) ctx->pc = pc;
    } else {
      ctx->pc = 0;
    }
  }
  // Filled in after the restore, so the exit values show what the guest really continues with,
  // next to the values saved at entry.
  rec.exit_pc = ctx->pc;
  rec.exit_reason = R;
  rec.restored = o != kKeep;
  rec.same_thread = same;
  rec.v0_exit = ctx->gpr[2];
  rec.v1_exit = ctx->gpr[3];
  rec.ra_exit = ctx->gpr[31];
  rec.v0_saved = save.gpr[2];
  rec.v1_saved = save.gpr[3];
  rec.ra_saved = save.gpr[31];
}

static void thread_switch_detection(CPUState* ctx, const EntrySave& save, u32 T0) {
  if (!psx_hle_scheduler_enabled()) return;
  const u32 T1 = current_tcb();
  // A zero on either side means the thread is unknown, which is not treated as a switch.
  if (T0 == 0 || T1 == 0 || T1 == T0) return;
  if (psx_read_word(T1 & 0x1FFFFFFF) != kTcbInUse) return;
  if (overlay_loader_shadow_native_thread_switch_bail()) return;
  const u32 E = g_exception_real_epc;
  // Waits only while a dispatch or call unit is active and the EPC is a dispatchable address
  // beyond the first 64 KB. 0x80005000 & 0x1FFF0000 is 0, so an interrupt taken there switches at
  // once.
  const bool defer = s_defer_switch.on() && (E & 0x1FFF0000) != 0 &&
                     (g_psx_dispatch_depth != 0 || g_call_unit_depth != 0) && E != 0 &&
                     (E & 3) == 0 && E != kExceptionSentinel && psx_is_dispatchable(E);
  if (defer) {
    // Puts the interrupted thread back completely, SR and current thread block included, so it
    // runs on as if not switched until deferred_switch_step finds a usable pc.
    std::memcpy(ctx->gpr, save.gpr, sizeof ctx->gpr);
    ctx->hi = save.hi;
    ctx->lo = save.lo;
    sr_of(ctx) = save.sr_before;
    ctx->pc = E;
    psx_sched_set_current_tcb(ctx, T0);
    s_defer_switch_from = T0;
    s_defer_switch_target = T1;
    s_defer_switch_pending = 1;
    s_compiled_interrupt_resume_pc = 0;
    debug_server_log_thread_event(0x1F, ctx, T0, T1, ctx->pc);
    return;
  }
  debug_server_log_thread_event(0x1E, ctx, T0, T1, ctx->pc);
  s_compiled_interrupt_resume_pc = 0;
  g_dirty_interp_active = 0;
  // The target has to be stored before the jump, which abandons this call chain and hands control
  // to the scheduler.
  g_sched_escape = SchedEscape{kEscThreadSwitch, T1, 0};
  std::longjmp(g_scheduler_jmpbuf, 1);
}

static void deferred_switch_step(CPUState* ctx) {
  if (!s_defer_switch_pending || !psx_hle_scheduler_enabled()) return;
  const u32 from = s_defer_switch_from, target = s_defer_switch_target;
  const u32 pc = s_last_interrupt_check_pc;
  // The switch is dropped if the guest changed threads in the meantime, because the saved pair no
  // longer describes the current state.
  if (from == 0 || target == 0 || psx_sched_current_tcb(ctx) != from) {
    clear_deferred_switch();
    debug_server_log_thread_event(0x21, ctx, from, target, pc);
    return;
  }
  // Not a usable point yet: the pending flag stays set and the next full check outside a handler
  // tries again.
  if (pc == 0 || (pc & 3) || g_cosim_dirty_pump_site != 0 || !psx_is_dispatchable(pc)) return;
  if (overlay_loader_shadow_native_thread_switch_bail()) return;
  clear_deferred_switch();
  // The old thread's context is saved with pc as its resume address before the target becomes
  // current, and the pending state is already cleared because the longjmp below does not come
  // back.
  psx_sched_save_context(ctx, from, pc);
  psx_sched_set_current_tcb(ctx, target);
  debug_server_log_thread_event(0x20, ctx, from, target, pc);
  g_dirty_interp_active = 0;
  s_compiled_interrupt_resume_pc = 0;
  g_sched_escape = SchedEscape{kEscThreadSwitch, target, 0};
  std::longjmp(g_scheduler_jmpbuf, 1);
}

// Globals a delivery replaces while its handler runs and puts back after.
struct DeliverySave {
  void* owner_fiber;
  s32 pending_longjmp;
  s32 dirty_interp_active;
  u32 dirty_safe_resume_pc;
  // Keeps the decision made at entry, so the latch is put back exactly when it was cleared.
  bool cleared_resume_latch;
  std::jmp_buf outer;
  s32 exec_phase;
  s32 dispatch_depth;
};

// Runs the handler under setjmp; volatile locals survive the longjmp.
static void run_handler(CPUState* ctx, u32 handler, IrqContextRecord* rec) {
  volatile u32 h = handler;
  // Each pass arms setjmp again. A handler that returns or escapes with status 1 ends the loop;
  // status 2 runs another dispatch from the pc left in ctx.
  for (;;) {
    const int status = setjmp(exception_jmpbuf);
    if (status == 0) {
      psx_dispatch(ctx, h);
      return;
    }
    // The longjmp skipped the dispatch frames that would have counted themselves out, so the depth
    // is reset by hand.
    g_psx_dispatch_depth = 0;
    if (status == 2) {
      ++rec->redirects;
      debug_server_log_restore_event(3, ctx->pc, 2);
      h = ctx->pc;
      continue;
    }
    debug_server_log_restore_event(4, ctx->pc, 1);
    return;
  }
}

// Enters the exception as the CPU would, runs the guest handler to its end on the host stack, then
// undoes the entry and decides which registers survive. The globals of an outer delivery are kept
// in ds meanwhile, so this can run nested.
static void deliver(CPUState* ctx, u32 check_pc, u32 pending) {
  gate_status(kGateDelivered, 0);
  event_ring_record_aux(kEvIrqDeliver, 0, check_pc);
  ++g_irq_deliver_count;
  if (pending & 1) ++g_vblank_deliver_count;
  if (pending & 4) ++g_cdrom_deliver_count;

  IrqContextRecord& rec = irqctx_ring()[g_irqctx_seq % kIrqCtxRingSize];
  rec = IrqContextRecord{};
  // Advancing the sequence at once gives a nested delivery the next slot, so it does not overwrite
  // this record.
  rec.seq = g_irqctx_seq++;
  rec.cycle = psx_get_cycle_count();
  rec.frame = static_cast<u32>(s_frame_count);
  rec.istat = i_stat;
  rec.imask = i_mask;
  rec.sr = sr_of(ctx);
  rec.d44 = ctx->read_word(kD44Word);
  rec.cdrom_active = dma_cdrom_transfer_active();
  rec.vblank = pending & 1;
  rec.dma_depth = static_cast<u32>(g_dma_exec_depth);
  ls_note_exception_entry();

  const s32 was_in_exception = in_exception;
  const u32 entry_istat = i_stat;
  in_exception = 1;
  ++exception_nest_depth;
  ++exception_entries_total;

  // Exception code 0 means interrupt.
  cause_of(ctx) &= ~kCauseExcCode;
  psx_irq_refresh_cause_ip2();
  g_rfe_escape_pending = 0;
  EntrySave save;
  save.sr_before = sr_of(ctx);
  // Pushes the three pairs of mode and enable bits as the R3000 does: SR 0x401 becomes 0x404, with
  // interrupts now off and the old enable kept in the previous pair.
  sr_of(ctx) = (save.sr_before & ~0x3Fu) | ((save.sr_before << 2) & 0x3C);

  u32 candidate = check_pc;
  if (candidate == 0 && psx_scheduler_top_level_resume_active() && ctx->pc != 0)
    candidate = ctx->pc;
  u32 epc;
  if (epc_candidate_ok(candidate)) {
    epc = candidate;
    g_exc_escape_reason = 0;
  } else {
    // No trustworthy resume point: return through the sentinel word.
    ctx->write_word(kExceptionSentinel, 0);
    epc = kExceptionSentinel;
    g_exc_escape_reason = 3;
  }
  ctx->cop0[kCop0Epc] = epc;
  g_exception_real_epc = epc;
  rec.take_pc = candidate;
  rec.real_epc = epc;
  rec.entry_sp = ctx->gpr[29];
  rec.pump_site = static_cast<u32>(g_cosim_dirty_pump_site);

  // Has to come before the vector code below, which may overwrite one register.
  std::memcpy(save.gpr, ctx->gpr, sizeof save.gpr);
  save.hi = ctx->hi;
  save.lo = ctx->lo;
  const u32 T0 = current_tcb();

  u32 handler;
  if (sr_of(ctx) & kSrBev) {
    handler = kBevHandler;
  } else {
    const u32 w0 = ctx->read_word(kRamVector);
    const u32 w1 = ctx->read_word(kRamVector + 4);
    // The RAM vector is not executed but read as a lui and addiu pair. Words 0x3C1A8001 and
    // 0x275AF000 give 0x80010000 - 0x1000 = 0x8000F000; the sign extension of the low half matters
    // here.
    handler = (w0 << 16) + static_cast<u32>(static_cast<s32>(static_cast<s16>(w1 & 0xFFFF)));
    const u32 rt = (w1 >> 16) & 31;
    // Repeats the register write the skipped instructions would have made, register 26 in that
    // example. Register 0 has to stay zero.
    if (rt != 0) ctx->gpr[rt] = handler;
  }

  DeliverySave ds;
  ds.owner_fiber = g_exception_owner_fiber;
  g_exception_owner_fiber = psx_fiber_current();
  ds.pending_longjmp = g_pending_exception_longjmp;
  g_pending_exception_longjmp = 0;
  // A bail request still standing would otherwise be seen by the handler's own calls, so it is
  // dropped and counted.
  if (g_psx_call_bail) {
    g_psx_call_bail = 0;
    ++g_psx_bail_anomaly;
  }
  ds.dirty_interp_active = g_dirty_interp_active;
  g_dirty_interp_active = 0;
  ds.dirty_safe_resume_pc = g_dirty_safe_resume_pc;
  ds.cleared_resume_latch = s_exc_clear_resume_latch.get() != 0;
  if (ds.cleared_resume_latch) g_dirty_safe_resume_pc = 0;
  std::memcpy(&ds.outer, &exception_jmpbuf, sizeof(std::jmp_buf));
  ds.exec_phase = g_exec_phase;
  g_exec_phase = 3;
  ds.dispatch_depth = g_psx_dispatch_depth;
  g_psx_dispatch_depth = 0;
  ++g_exc_setjmp_epoch;

  run_handler(ctx, handler, &rec);

  // From here on the outer delivery's view is valid again, including its jump buffer, so no escape
  // meant for this handler may follow.
  g_exception_owner_fiber = ds.owner_fiber;
  g_pending_exception_longjmp = ds.pending_longjmp;
  g_dirty_interp_active = ds.dirty_interp_active;
  if (ds.cleared_resume_latch) g_dirty_safe_resume_pc = ds.dirty_safe_resume_pc;
  std::memcpy(&exception_jmpbuf, &ds.outer, sizeof(std::jmp_buf));
  g_exec_phase = ds.exec_phase;
  g_psx_dispatch_depth = ds.dispatch_depth;

  register_restore(ctx, save, T0, rec);

  // Cleared only now, since register_restore still needs the escape reason.
  g_rfe_escape_pending = 0;
  g_exc_escape_reason = 0;
  // If the handler left interrupts off, the pop that RFE would do is made here: 0x404 turns back
  // into 0x401. With the bit already set, the guest did it itself.
  if (!(sr_of(ctx) & kSrIEc)) {
    const u32 sr = sr_of(ctx);
    sr_of(ctx) = (sr & ~0x0Fu) | ((sr >> 2) & 0x0F);
  }
  in_exception = was_in_exception;
  if (exception_nest_depth > 0) --exception_nest_depth;

  const u32 still = i_stat & i_mask;
  const u64 now = psx_get_cycle_count();
  // An unchanged i_stat with a line still enabled means nothing was acknowledged, hence the long
  // pause. If bit 7, the controller and card line, was acknowledged or is still pending, there is
  // no pause: entry 0x81 and exit 0x01 give 0. Other cases wait 128 cycles.
  if (still != 0 && i_stat == entry_istat)
    post_exception_cooldown_until = now + kCooldownUnacked;
  else if ((((entry_istat & ~i_stat) | still) & 0x80) != 0)
    post_exception_cooldown_until = 0;
  else
    post_exception_cooldown_until = now + kCooldownDefault;

  end_check();
  // Comes last because it may leave by longjmp, and runs only for the outermost handler, when no
  // delivery is still waiting below it.
  if (was_in_exception == 0) thread_switch_detection(ctx, save, T0);
}

// Runs a handler for an exception the caller has already set up: EPC must be in place, and SR,
// registers and cooldown are not touched. Escape reason, EPC and owner are put back afterwards, so
// a syscall made inside an interrupt handler leaves that delivery's state intact.
void psx_deliver_syscall_exception(CPUState* ctx, u32 handler) {
  const s32 was_in_exception = in_exception;
  const s32 saved_reason = g_exc_escape_reason;
  const u32 saved_epc = g_exception_real_epc;
  void* saved_owner = g_exception_owner_fiber;
  const s32 saved_depth = g_psx_dispatch_depth;
  std::jmp_buf outer;
  std::memcpy(&outer, &exception_jmpbuf, sizeof(std::jmp_buf));
  in_exception = 1;
  ++exception_nest_depth;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_exception_real_epc = ctx->cop0[kCop0Epc];
  g_exception_owner_fiber = psx_fiber_current();
  g_psx_dispatch_depth = 0;
  ++g_exc_setjmp_epoch;
  // run_handler counts redirects in a record, so it gets a throwaway one and the interrupt ring
  // stays free of syscalls.
  IrqContextRecord scratch{};
  run_handler(ctx, handler, &scratch);
  std::memcpy(&exception_jmpbuf, &outer, sizeof(std::jmp_buf));
  g_psx_dispatch_depth = saved_depth;
  g_exception_owner_fiber = saved_owner;
  g_exception_real_epc = saved_epc;
  g_exc_escape_reason = saved_reason;
  g_rfe_escape_pending = 0;
  in_exception = was_in_exception;
  if (exception_nest_depth > 0) --exception_nest_depth;
}
