// Traps raised by translated code, SYSCALL, and the guest-thread scheduler
// (the deterministic model: thread switches save and restore the guest
// kernel's TCBs and long-jump to the scheduler's escape point).
#include "core/traps.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/data_shards.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_fiber.h"
#include "core/psx_translated.h"
#include "diag/crash_support_rings.h"
#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "diag/guest_peek.h"
#include "diag/last_run_report.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "state/psx_netplay_rb.h"

namespace {
constexpr u32 kCurThreadCellPtr = 0x108;
constexpr u32 kTcbArrayPtr = 0x110;
constexpr u32 kTcbArraySize = 0x114;
// Register r is at 0x08 + 4 * r, so r31 lands at 0x84, directly below the resume PC at 0x88.
constexpr u32 kTcbRegs = 0x08;  // + 4 * r
constexpr u32 kTcbPc = 0x88, kTcbHi = 0x8C, kTcbLo = 0x90, kTcbSr = 0x94, kTcbCause = 0x98;
constexpr u32 kK0 = 26;
constexpr u32 kRamVector = 0x80000080;
constexpr u32 kBevHandler = 0xBFC00180;
constexpr u32 kKernelNoCodeKey = 0x00000E10;
constexpr u32 kRingSize = kThreadCtxRingSlots;
constexpr u32 kLedgerSize = 1024;
constexpr u32 kLedgerProbes = 16;

// Thread-trace event kinds this file reports (the interrupt check reports
// the in-exception switches).
constexpr u32 kThreadSave = 1, kThreadRestore = 2, kThreadFiberEntry = 10, kThreadFiberDone = 11,
              kThreadFiberReturnRestore = 12, kThreadFiberDispatchExit = 13, kThreadChangeEnter = 20,
              kThreadChangeEnterInExc = 24, kThreadFiberDispatchExitInExc = 26;

// The low six SR bits are a stack of three two-bit mode pairs. A push moves them up one pair and
// clears the lowest, which disables interrupts: 0x401 becomes 0x404.
inline u32 sr_push(u32 sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3C); }
// A pop moves the upper pairs down and leaves bits 4 and 5 as they were: 0x404 becomes 0x401.
inline u32 sr_pop(u32 sr) { return (sr & ~0x0Fu) | ((sr >> 2) & 0x0F); }
inline u32 rd(CPUState* ctx, u32 a) { return ctx->read_word(a); }
inline void wr(CPUState* ctx, u32 a, u32 v) { ctx->write_word(a, v); }
}  // namespace

// Filled by setjmp in psx_scheduler_run, so a jump to it is valid only while that call is still on
// the stack.
std::jmp_buf g_scheduler_jmpbuf;
// The message carried over a long jump. Whoever jumps fills it first; the scheduler loop reads it
// at the top of its next pass.
SchedEscape g_sched_escape = {};
// The thread that last switched away in change_thread. The scheduler goes back to it when the
// dispatched code returns normally.
u32 g_sched_return_tcb = 0;
s32 g_in_scheduler_run = 0;
s32 g_sched_top_level_resume = 0;
s32 g_return_to_lobby_req = 0;
// Records why ctx->pc was set to 0: 1 a switch to the same thread, 2 a fiber switched back, 3 a
// critical-section call, 4 a target without code.
s32 g_pc0_reason = 0;
u64 g_psx_bail_anomaly = 0;
u64 g_sentinel_reach_traps = 0;
u32 g_sentinel_reach_async = 0;
u32 g_async_rfe_resume_pc = 0;
u64 g_async_rfe_fire_count = 0;

static s32 s_hle_sched_default = 1;
// -1 means undecided; psx_hle_scheduler_enabled() then fixes it at 0 or 1.
static s32 s_mode = -1;
static platform::EnvSwitch s_hle_env{"PSX_HLE_SCHEDULER", platform::EnvRule::kOnUnlessZero};
static platform::EnvSwitch s_fail_fast{"PSX_FAIL_FAST_UNKNOWN_DISPATCH",
                                       platform::EnvRule::kOnUnlessZero};

struct EscapeEntry {
  u32 seq, frame, kind, tcb_a, tcb_b, zero, pc, ra, sp;
};
// One slot per (site_ra, wild_pc) pair. The stack pointers and the frame stay those of the pair's
// first sighting; later ones just raise the count.
struct BailSlot {
  u32 site_ra, wild_pc, site_sp, guest_sp;
  u64 count;
  u32 frame;
  u8 used;
};

ThreadCtxEntry g_thread_ctx_ring[kRingSize];
u64 g_thread_ctx_ring_seq = 0;
EscapeEntry g_sched_escape_ring[kRingSize];
u64 g_sched_escape_seq = 0;
static BailSlot s_bail_ledger[kLedgerSize];
static u32 s_bail_unique = 0;
static s32 s_bail_first_latched = 0;
u32 g_bail_first_site_ra = 0, g_bail_first_site_sp = 0, g_bail_first_wild_pc = 0,
    g_bail_first_guest_sp = 0, g_bail_first_frame = 0, g_bail_first_in_exc = 0;
s32 g_ra_tw_latched = 0;
u32 g_ra_tw_site = 0, g_ra_tw_prev_ra = 0, g_ra_tw_pc = 0, g_ra_tw_frame = 0, g_ra_tw_in_exc = 0,
    g_ra_tw_sp = 0;

static u32 frame_no() { return static_cast<u32>(s_frame_count); }

// Empties the table and the unique count. The first-bail latch and its g_bail_first_* values are
// kept.
void psx_bail_ledger_clear() {
  std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
  s_bail_unique = 0;
}

// ---- Fatal reports ----

void trap_crash(const char* msg) {
  // Replaced whole by rename: a symlink planted at the name is not followed.
  platform::ReplacementFile f;
  if (platform::replacement_open(&f, "psx_crash.txt")) {
    // The file is committed only when the text and its newline were both written in full. Whatever
    // happens to the file, the halt below still runs.
    if (platform::write_fully(f.fd, msg, std::strlen(msg)) && platform::write_fully(f.fd, "\n", 1))
      platform::replacement_commit(&f);
    else
      platform::replacement_abandon(&f);
  }
  psx_fatal_halt(msg);
}

[[noreturn]] static void crashf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void crashf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  trap_crash(buf);
}


// The parity trace reads guest pointers and watched words: RAM and
// scratchpad only, never through the bus (an I/O port read has effects).
u32 traps_parity_rw(CPUState*, u32 address) { return diag_guest_word(address); }
u32 parity_rw_cb(CPUState*, u32 address) { return diag_guest_word(address); }

// ---- TCBs ----

int psx_is_dispatchable(u32 pc) { return pc != 0 && pc != kExceptionSentinel; }

static bool tcb_valid(CPUState* ctx, u32 t) {
  const u32 array = rd(ctx, kTcbArrayPtr);
  const u32 size = rd(ctx, kTcbArraySize);
  if (array == 0 || size == 0) return false;
  // Unsigned subtraction covers both bounds: a pointer below the array wraps to a huge offset and
  // fails the size test. The remainder test refuses pointers into the middle of a TCB.
  const u32 off = t - array;
  return off < size && off % kTcbSize == 0;
}

// Two steps: the word at 0x108 points to a cell, and the cell holds the current TCB's address.
// Returns 0 while no cell is set up.
u32 psx_sched_current_tcb(CPUState* ctx) {
  const u32 cell = rd(ctx, kCurThreadCellPtr);
  return cell ? rd(ctx, cell) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, u32 tcb) {
  const u32 cell = rd(ctx, kCurThreadCellPtr);
  if (cell) wr(ctx, cell, tcb);
}

// The sequence number counts every entry made; the slot is its remainder by the ring size, so new
// entries overwrite the oldest. Kind 0 is a save and 1 a restore.
static u32 ring_thread_ctx(CPUState* ctx, u8 kind, u32 tcb, u32 pc) {
  const u32 seq = static_cast<u32>(g_thread_ctx_ring_seq++);
  g_thread_ctx_ring[seq % kRingSize] =
      ThreadCtxEntry{seq,           frame_no(),          kind,
                     tcb,           pc,                  ctx->gpr[29],
                     ctx->gpr[31],  ctx->cop0[kCop0Sr],  ctx->cop0[kCop0Epc]};
  return seq;
}

static void ring_escape(u32 a, u32 b, u32 pc, u32 ra, u32 sp) {
  const u32 seq = static_cast<u32>(g_sched_escape_seq++);
  g_sched_escape_ring[seq % kRingSize] = EscapeEntry{seq, frame_no(), 1, a, b, 0, pc, ra, sp};
}

[[noreturn]] static void sentinel_persisted(u32 tcb, const char* where) {
  crashf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
         kExceptionSentinel, tcb, where);
}

// The resume address is a parameter because callers continue a thread at its $ra, not at ctx->pc.
// The sentinel is refused before anything is written, so the TCB is still intact in that report.
// k0 is not saved.
u32 psx_save_context_to_tcb(CPUState* ctx, u32 t, u32 resume) {
  if (resume == kExceptionSentinel) sentinel_persisted(t, "save_context_to_tcb");
  for (u32 r = 1; r < 32; ++r)
    if (r != kK0) wr(ctx, t + kTcbRegs + 4 * r, ctx->gpr[r]);
  wr(ctx, t + kTcbPc, resume);
  wr(ctx, t + kTcbHi, ctx->hi);
  wr(ctx, t + kTcbLo, ctx->lo);
  // Stored pushed, as if an exception had interrupted the thread, to pair with the sr_pop in the
  // restore: 0x401 is stored as 0x404 and comes back as 0x401.
  wr(ctx, t + kTcbSr, sr_push(ctx->cop0[kCop0Sr]));
  wr(ctx, t + kTcbCause, ctx->cop0[kCop0Cause]);
  debug_server_log_thread_event(kThreadSave, ctx, t, 0, resume);
  return ring_thread_ctx(ctx, 0, t, resume) + 1;
}

u32 psx_sched_save_context(CPUState* ctx, u32 t, u32 resume) {
  return psx_save_context_to_tcb(ctx, t, resume);
}

// Loads the registers but leaves ctx->pc alone: the resume PC is returned, and the caller decides
// whether to dispatch it.
u32 psx_restore_context_from_tcb(CPUState* ctx, u32 t) {
  for (u32 r = 1; r < 32; ++r)
    if (r != kK0) ctx->gpr[r] = rd(ctx, t + kTcbRegs + 4 * r);
  ctx->hi = rd(ctx, t + kTcbHi);
  ctx->lo = rd(ctx, t + kTcbLo);
  ctx->cop0[kCop0Sr] = sr_pop(rd(ctx, t + kTcbSr));
  ctx->cop0[kCop0Cause] = rd(ctx, t + kTcbCause);
  // The Cause just loaded dates from the save, so its interrupt-pending bit has to be refreshed
  // from the present interrupt state.
  psx_irq_refresh_cause_ip2();
  const u32 pc = rd(ctx, t + kTcbPc);
  // k0 is skipped by both the save and the restore loop; it takes the resume PC instead, so its
  // former value is lost over a switch.
  ctx->gpr[kK0] = pc;
  if (pc == kExceptionSentinel) sentinel_persisted(t, "restore_context_from_tcb");
  debug_server_log_thread_event(kThreadRestore, ctx, 0, t, pc);
  ring_thread_ctx(ctx, 1, t, pc);
  return pc;
}

// ---- Thread model ----

// Start-up sets the configured default; the switch is decided again.
void psx_hle_scheduler_set_default(int on) {
  s_hle_sched_default = on ? 1 : 0;
  s_mode = -1;
}

int psx_hle_scheduler_enabled() {
  if (s_mode < 0) {
    // The variable is looked up directly to tell unset or empty, which takes the configured
    // default, from a set value, which overrides it. The result is cached until the default is set
    // again.
    const char* v = std::getenv("PSX_HLE_SCHEDULER");
    s_mode = (v && *v) ? (s_hle_env.on() ? 1 : 0) : s_hle_sched_default;
  }
  return s_mode;
}

int psx_scheduler_top_level_resume_active() { return g_sched_top_level_resume; }
void psx_scheduler_top_level_resume_clear() { g_sched_top_level_resume = 0; }

// ---- The scheduler ----

// Everything the frames skipped by a long jump would have unwound.
static void reset_after_escape() {
  overlay_loader_shadow_scheduler_escape_fixup();
  g_psx_call_bail = 0;
  g_psx_dispatch_depth = 0;
  psx_in_device_service = 0;
  g_call_unit_depth = 0;
  // Clear the accumulator through the pointer before dropping the pointer. Cycles still held there
  // are discarded, not charged.
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_bb_defer = 0;
  g_psx_cyc_batch = 0;
}

// Runs guest threads until the game ends or the lobby is requested, and returns which. Each pass
// consumes the pending escape, picks a PC, dispatches it and, if the dispatch returns, chooses
// what follows. Thread switches arrive by long jump and start a new pass without reaching the code
// after psx_dispatch.
u32 psx_scheduler_run(CPUState* ctx) {
  g_in_scheduler_run = 1;
  g_sched_escape = SchedEscape{};
  // Long jumps land here with a non-zero result and enter the loop again. ctx is not reassigned
  // after the setjmp, so it keeps its value; the reason for the jump travels in the global
  // g_sched_escape.
  if (setjmp(g_scheduler_jmpbuf) != 0) reset_after_escape();
  for (;;) {
    const u32 kind = g_sched_escape.kind;
    if (kind == kEscEnd || kind == kEscLobby) {
      g_in_scheduler_run = 0;
      return kind;
    }
    if (kind == kEscFatal) {
      g_in_scheduler_run = 0;
      trap_crash("scheduler: structured FATAL escape");
    }
    // A resume keeps the registers already in ctx and supplies just the PC. It must not reload the
    // TCB, which may hold an older context.
    if (kind == kEscResume && g_sched_escape.pc != 0) {
      ctx->pc = g_sched_escape.pc;
      g_sched_escape = SchedEscape{};
      psx_irq_arm_compiled_resume_pc(ctx->pc);
    } else {
      // First start or thread switch: the current-thread cell already names the thread to run.
      // Without a valid TCB, ctx->pc is dispatched as the caller left it.
      const u32 cur = psx_sched_current_tcb(ctx);
      if (tcb_valid(ctx, cur)) {
        const u32 pc = psx_restore_context_from_tcb(ctx, cur);
        if (!psx_is_dispatchable(pc))
          crashf("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", cur, pc);
        ctx->pc = pc;
      }
      g_sched_escape = SchedEscape{};
    }
    psx_dispatch(ctx, ctx->pc);

    // Reached when the dispatched code returned instead of switching. If another thread had
    // switched to this one, make that one current and let the next pass restore it. The return TCB
    // is cleared first so that it is used once.
    const u32 ret = g_sched_return_tcb;
    const u32 cur = psx_sched_current_tcb(ctx);
    if (tcb_valid(ctx, ret) && ret != cur) {
      g_sched_return_tcb = 0;
      psx_sched_set_current_tcb(ctx, ret);
      g_sched_escape = SchedEscape{kEscThreadSwitch, ret, 0};
      ring_escape(ret, cur, ctx->pc, ctx->gpr[31], ctx->gpr[29]);
      continue;
    }
    u32 pc = 0;
    if (psx_netplay_rb_recover_null_pc(ctx, &pc) && pc != 0) {
      g_sched_escape = SchedEscape{kEscResume, 0, pc};
      continue;
    }
    // Nothing is left to run; the next pass sees this kind and returns it.
    g_sched_escape.kind = kEscEnd;
  }
}

// Does not return, and needs a live psx_scheduler_run. The registers must already be in ctx,
// because a resume escape does not restore them from a TCB.
void psx_scheduler_resume_at(u32 pc) {
  if (!psx_is_dispatchable(pc)) crashf("savestate restore: non-dispatchable resume PC 0x%08X", pc);
  g_sched_escape = SchedEscape{kEscResume, 0, pc};
  g_sched_top_level_resume = 1;
  psx_irq_arm_compiled_resume_pc(pc);
  std::longjmp(g_scheduler_jmpbuf, 1);
}

// With a scheduler running this jumps out of guest code and does not return; otherwise it just
// leaves the flag for psx_return_to_lobby_requested().
void psx_request_return_to_lobby() {
  g_return_to_lobby_req = 1;
  if (g_in_scheduler_run) {
    g_sched_escape = SchedEscape{kEscLobby, 0, 0};
    std::longjmp(g_scheduler_jmpbuf, 1);
  }
}
int psx_return_to_lobby_requested() { return g_return_to_lobby_req; }
void psx_clear_return_to_lobby() { g_return_to_lobby_req = 0; }

// ---- SYSCALL ----

// Reload the current thread's saved context (or pop the mode stack).
static s32 change_thread_fallback(CPUState* ctx) {
  const u32 t = psx_sched_current_tcb(ctx);
  if (t != 0) {
    for (u32 r = 1; r < 32; ++r) ctx->gpr[r] = rd(ctx, t + kTcbRegs + 4 * r);
    ctx->hi = rd(ctx, t + kTcbHi);
    ctx->lo = rd(ctx, t + kTcbLo);
    ctx->pc = rd(ctx, t + kTcbPc);
    ctx->cop0[kCop0Sr] = sr_pop(rd(ctx, t + kTcbSr));
    // Inside an exception the handler's host frames are abandoned by a long jump, so the reason
    // and the cleared pending flag must be set before it.
    if (psx_get_in_exception()) {
      g_exc_escape_reason = 2;
      g_rfe_escape_pending = 0;
      psx_exception_longjmp();
    }
  } else {
    // With no current thread this acts as a plain return from exception: pop the mode bits and
    // continue at EPC.
    ctx->cop0[kCop0Sr] = sr_pop(ctx->cop0[kCop0Sr]);
    ctx->pc = ctx->cop0[kCop0Epc];
  }
  return 1;
}

static s32 change_thread(CPUState* ctx) {
  if (psx_get_in_exception()) return change_thread_fallback(ctx);
  const u32 cur = psx_sched_current_tcb(ctx);
  const u32 next = ctx->gpr[5];
  if (!tcb_valid(ctx, cur) || !tcb_valid(ctx, next)) return change_thread_fallback(ctx);
  if (next == cur) return 0;
  // All checks come before the first write, so the fallback still finds the old thread current and
  // its TCB unchanged.
  if (rd(ctx, next) != kTcbInUse) return change_thread_fallback(ctx);
  if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
  // Saved with $ra as resume address, so the thread later continues where its ChangeThread call
  // returns. A thread no longer marked in use is not saved.
  if (rd(ctx, cur) == kTcbInUse) psx_save_context_to_tcb(ctx, cur, ctx->gpr[31]);
  // The cell must name the next thread before the jump, because the scheduler loop restores
  // whichever thread the cell points to.
  psx_sched_set_current_tcb(ctx, next);
  g_sched_escape = SchedEscape{kEscThreadSwitch, next, 0};
  g_sched_return_tcb = cur;
  ring_escape(cur, next, ctx->pc, ctx->gpr[31], ctx->gpr[29]);
  if (parity_trace_is_armed())
    parity_trace_record(3, ctx->pc, ctx->gpr[31], ctx->gpr[29], next, traps_parity_rw, ctx);
  std::longjmp(g_scheduler_jmpbuf, 1);
}

// ---- ChangeThread, fiber model ----

struct HostThreadSlot {
  u32 tcb;
  void* fiber;
  // The fiber that last switched to this thread, renewed at each switch; control goes there when
  // the thread's code returns.
  void* return_fiber;
  u32 return_tcb;
  CPUState* ctx;
  s32 used;
  // 0 for the main fiber, which must not be destroyed from here.
  s32 owns_fiber;
  // The thread's code has returned or its TCB was freed, so the next switch to it needs a new
  // fiber.
  s32 ended;
};
static void* s_main_fiber = nullptr;
static HostThreadSlot s_host_threads[32];
static platform::EnvNumber s_fiber_kb{"PSX_FIBER_STACK_KB", 1024, 256, 1 << 20};

static HostThreadSlot* slot_of(u32 tcb) {
  for (HostThreadSlot& s : s_host_threads)
    if (s.used && s.tcb == tcb) return &s;
  return nullptr;
}

// A filled slot stays bound to its TCB and is found again by slot_of(), so 32 different TCBs fit
// and a 33rd halts.
static HostThreadSlot* free_slot() {
  for (HostThreadSlot& s : s_host_threads)
    if (!s.used) return &s;
  trap_crash("BIOS thread fiber table full");
}

static void psx_thread_fiber_entry(void* param) {
  HostThreadSlot* slot = static_cast<HostThreadSlot*>(param);
  CPUState* ctx = slot->ctx;
  psx_sched_set_current_tcb(ctx, slot->tcb);
  const u32 pc = psx_restore_context_from_tcb(ctx, slot->tcb);
  debug_server_log_thread_event(kThreadFiberEntry, ctx, slot->tcb, slot->return_tcb, pc);
  g_pc0_reason = 0;
  if (pc != 0) psx_dispatch(ctx, pc);
  // Set before leaving: this fiber cannot free the stack it runs on, so a later switch to the same
  // TCB destroys it.
  slot->ended = 1;
  debug_server_log_thread_event(kThreadFiberDone, ctx, slot->tcb, slot->return_tcb, ctx->pc);
  if (slot->return_fiber == nullptr)
    trap_crash("BIOS thread fiber returned with no scheduler target");
  psx_sched_set_current_tcb(ctx, slot->return_tcb);
  if (tcb_valid(ctx, slot->return_tcb)) psx_restore_context_from_tcb(ctx, slot->return_tcb);
  // A fiber's entry function must not return. Should this one be resumed after it ended, it hands
  // control straight back.
  for (;;) psx_fiber_switch(slot->return_fiber);
}

static s32 change_thread_fallback(CPUState* ctx);

// Gives each guest thread its own host stack. The switch saves the caller's registers, finds or
// creates the target's fiber and blocks in psx_fiber_switch until some fiber switches back. Then
// the caller's context is restored and the call returns as if nothing had happened.
static s32 change_thread_fiber(CPUState* ctx) {
  const u32 cur = psx_sched_current_tcb(ctx);
  const u32 next = ctx->gpr[5];
  ds_note_thread_switch();
  if (!tcb_valid(ctx, cur) || !tcb_valid(ctx, next)) return change_thread_fallback(ctx);
  if (next == cur) {
    g_pc0_reason = 1;
    ctx->pc = 0;
    return 0;
  }
  if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
  if (s_main_fiber == nullptr) {
    s_main_fiber = psx_fiber_convert_thread();
    if (s_main_fiber == nullptr) trap_crash("psx_fiber_convert_thread failed");
  }
  void* self = psx_fiber_current();
  HostThreadSlot* from = slot_of(cur);
  if (from == nullptr) {
    // First time this thread is seen: bind it to the fiber it is already running on.
    from = free_slot();
    *from = HostThreadSlot{cur, self, nullptr, 0, ctx, 1, self != s_main_fiber, 0};
  }
  bool saved = false;
  const u32 cur_status = rd(ctx, cur);
  if (cur_status == kTcbInUse) {
    psx_save_context_to_tcb(ctx, cur, ctx->gpr[31]);
    saved = true;
  } else if (cur_status == kTcbFree) {
    // The thread freed its own TCB before switching away: nothing is saved, and its fiber may be
    // replaced.
    from->ended = 1;
  }
  HostThreadSlot* to = slot_of(next);
  if (to == nullptr) {
    if (rd(ctx, next) != kTcbInUse) return change_thread_fallback(ctx);
    to = free_slot();
    *to = HostThreadSlot{};
  }
  // An ended fiber is destroyed when its TCB is used again, but not if it is the one now running,
  // whose stack is still needed.
  if (to->fiber && to->ended && to->owns_fiber && to->fiber != self) {
    psx_fiber_destroy(to->fiber);
    to->fiber = nullptr;
  }
  if (to->fiber == nullptr) {
    *to = HostThreadSlot{next, nullptr, nullptr, 0, ctx, 1, 1, 0};
    // The setting is in KB: 1024 gives a stack of 1,048,576 bytes. The slot is passed as the
    // parameter, so it must stay in place while the fiber lives.
    to->fiber = psx_fiber_create(static_cast<size_t>(s_fiber_kb.get()) * 1024,
                                 psx_thread_fiber_entry, to);
    if (to->fiber == nullptr) trap_crash("psx_fiber_create failed for BIOS thread");
  }
  to->return_fiber = self;
  to->return_tcb = cur;
  psx_sched_set_current_tcb(ctx, next);
  psx_restore_context_from_tcb(ctx, next);
  // Locals such as cur and saved survive on this fiber's own stack, while ctx is shared and holds
  // another thread's registers on return.
  psx_fiber_switch(to->fiber);
  // Running again: this thread was switched back to.
  if (saved && tcb_valid(ctx, cur)) {
    psx_sched_set_current_tcb(ctx, cur);
    psx_restore_context_from_tcb(ctx, cur);
    debug_server_log_thread_event(kThreadFiberReturnRestore, ctx, cur, next, ctx->gpr[31]);
  }
  // A long jump must run on the fiber whose stack holds the matching setjmp. One requested
  // elsewhere waits in the pending status until its owner runs again here; it is cleared before
  // the jump so that it fires once.
  if (g_pending_exception_longjmp && g_exception_owner_fiber == psx_fiber_current()) {
    const int status = g_pending_exception_longjmp;
    g_pending_exception_longjmp = 0;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    std::longjmp(exception_jmpbuf, status);
  }
  debug_server_log_thread_event(psx_get_in_exception() ? kThreadFiberDispatchExitInExc : kThreadFiberDispatchExit,
                                ctx, cur, next, 0);
  g_pc0_reason = 2;
  ctx->pc = 0;
  return 0;
}

s32 psx_syscall(CPUState* ctx, u32) {
  u32& sr = ctx->cop0[kCop0Sr];
  switch (ctx->gpr[4]) {
    case 1:  // EnterCriticalSection
      // Read the interrupt-enable bit before clearing it: v0 tells the guest whether interrupts
      // were on.
      ctx->gpr[2] = sr & 1;
      sr &= ~1u;
      g_pc0_reason = 3;
      ctx->pc = 0;
      return 0;
    case 2:  // ExitCriticalSection
      // Sets bit 0, interrupts enabled, and bit 10, the mask bit of the hardware interrupt line.
      sr |= 0x401;
      ctx->gpr[2] = 0;
      g_pc0_reason = 3;
      ctx->pc = 0;
      return 0;
    case 3:  // ChangeThread
      debug_server_log_thread_event(psx_get_in_exception() ? kThreadChangeEnterInExc : kThreadChangeEnter, ctx,
                                    psx_sched_current_tcb(ctx), ctx->gpr[5], ctx->pc);
      // The fiber model is used outside exceptions with the scheduler switched off. Inside one,
      // change_thread always takes its fallback.
      if (!psx_get_in_exception() && !psx_hle_scheduler_enabled()) return change_thread_fiber(ctx);
      return change_thread(ctx);
    default:
      break;
  }
  // A zero first word at the exception vector means that no handler is installed, so delivering
  // the exception would run empty memory.
  if (rd(ctx, kRamVector) == 0) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", ctx->gpr[4], ctx->pc);
    std::fprintf(stderr, "%s\n", msg);
    trap_crash(msg);
  }
  // Exception 8. The handler runs nested, as a delivered exception: its RFE
  // unwinds back here, so the translated caller goes on with the
  // instruction after the SYSCALL whatever the handler does with EPC.
  ctx->cop0[kCop0Epc] = ctx->pc;
  // Bits 2 to 6 hold the exception code: 8 << 2 is 0x20.
  ctx->cop0[kCop0Cause] = (ctx->cop0[kCop0Cause] & ~0x7Cu) | 0x20;
  sr = sr_push(sr);
  // SR bit 22 selects the boot-time vector in ROM. The push above changed just the low six bits,
  // so testing after it gives the same answer.
  psx_deliver_syscall_exception(ctx, (sr & (1u << 22)) ? kBevHandler : kRamVector);
  return 1;
}

// ---- Fatal traps ----

void psx_break(CPUState*, u32 code, u32 pc) {
  crashf("BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

void psx_arith_overflow(CPUState* ctx) { crashf("OVERFLOW @ PC=0x%08X", ctx->pc); }

void psx_unaligned_access(CPUState* ctx, u32 address, u32 pc) {
  static int hits = 0;
  if (hits >= 3) return;
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf,
                        "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X "
                        "(hit #%d)\n  Callback table at 0x800DFEE0:",
                        address, pc, ctx->gpr[31], ctx->gpr[2], ctx->gpr[4], ctx->gpr[25],
                        hits + 1);
  // snprintf returns the length it wanted to write, so n can pass the buffer size; the test stops
  // the loop before the remaining size would underflow.
  for (u32 i = 0; i < 11 && n > 0 && n < static_cast<int>(sizeof buf); ++i)
    n += std::snprintf(buf + n, sizeof buf - n, " [%u]=0x%08X", i, rd(ctx, 0x800DFEE0 + 4 * i));
  if (n > 0 && n < static_cast<int>(sizeof buf))
    std::snprintf(buf + n, sizeof buf - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                  rd(ctx, 0x800DFF0C), ctx->gpr[16], ctx->gpr[17], ctx->gpr[18]);
  ++hits;
  trap_crash(buf);
}

// ---- A target without code ----

// Bounded report text: appends stop at the end of the buffer.
struct ReportBuf {
  char text[16384];
  size_t n = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (n >= sizeof text) return;
    va_list ap;
    va_start(ap, fmt);
    const int w = std::vsnprintf(text + n, sizeof text - n, fmt, ap);
    va_end(ap);
    // vsnprintf may report more than fitted. Clamping n to the buffer size makes every later add
    // return at once.
    if (w > 0) n = std::min(sizeof text, n + static_cast<size_t>(w));
  }
};

[[noreturn]] static void misaligned_target_report(CPUState* ctx, u32 target) {
  static ReportBuf report;
  report.n = 0;
  auto& r = report;
  r.add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
      "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
      "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
      "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      target, target & ~3u, target & 0x1FFFFFFF, ctx->pc, ctx->gpr[31], ctx->gpr[25], ctx->gpr[2],
      ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->cop0[kCop0Epc], ctx->cop0[kCop0Sr],
      ctx->cop0[kCop0Cause]);
  const u64 seq = crash_trace_dispatch_seq_get();
  // The ring shows at most 32 entries: after 5 dispatches 5 are listed, after 100 the count stays
  // at 32.
  const int tail = seq < 32 ? static_cast<int>(seq) : 32;
  r.add("\n  dispatch_tail (last %d of %llu):\n", tail, static_cast<unsigned long long>(seq));
  for (int i = 0; i < tail; ++i)
    r.add("    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get(static_cast<u32>(i)));
  const u8* ram = memory_get_ram_ptr();
  // Looks for words in RAM equal to the bad target or its aligned form, which can show where the
  // pointer was stored. Each search stops after 16 hits.
  for (u32 value : {target, target & ~3u}) {
    r.add("\n  RAM scan for 0x%08X:\n", value);
    int found = 0;
    for (u32 off = 0; off + 4 <= kRamSize && found < 16; off += 4) {
      u32 w;
      std::memcpy(&w, ram + off, 4);
      if (w == value) {
        r.add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u | off, w);
        ++found;
      }
    }
    if (!found) r.add("    (not found in 2MB PSX RAM)\n");
  }
  std::fputs(r.text, stderr);
  trap_crash(r.text);
}

static inline s32 sext16(u32 v) { return static_cast<s16>(v & 0xFFFF); }

// Recognises call stubs and jump tables at a target without translated code.
static bool recover_pattern(CPUState* ctx, u32 target) {
  const u32 w0 = rd(ctx, target), w1 = rd(ctx, target + 4), w2 = rd(ctx, target + 8);
  const u32 op0 = w0 >> 26;
  auto rs = [](u32 w) { return (w >> 21) & 31; };
  auto rt = [](u32 w) { return (w >> 16) & 31; };
  auto rd_ = [](u32 w) { return (w >> 11) & 31; };
  // The mask ignores just the rs field, so every other bit must match JR exactly.
  auto is_jr = [&](u32 w, u32 r) { return (w & 0xFC1FFFFF) == 0x00000008 && rs(w) == r; };
  if (op0 == 0x02) {  // J
    // J holds a word index within the current 256 MB region: 0x08004000 at a target in 0x8xxxxxxx
    // goes to 0x80010000.
    ctx->pc = ((w0 << 2) & 0x0FFFFFFC) | (target & 0xF0000000);
    return true;
  }
  if (op0 == 0x09 && rs(w0) == 0 && is_jr(w1, rt(w0))) {  // ADDIU rt,zero,imm; JR rt
    // The word after JR is its delay slot and would run before the jump, so an ADDIU from zero
    // there is carried out by hand.
    if ((w2 >> 26) == 0x09 && rs(w2) == 0) ctx->gpr[rt(w2)] = static_cast<u32>(sext16(w2));
    if (rt(w2) == 0) ctx->gpr[0] = 0;
    ctx->pc = static_cast<u32>(sext16(w0));
    return true;
  }
  if (op0 == 0x0F) {  // LUI rt,hi
    const u32 r = rt(w0);
    const u32 op1 = w1 >> 26;
    if ((op1 == 0x09 || op1 == 0x0D) && rs(w1) == r && rt(w1) == r) {
      // ADDIU sign-extends its low half and ORI does not: LUI 0x8001 with 0x8000 gives 0x80008000
      // by ADDIU but 0x80018000 by ORI.
      const u32 value = op1 == 0x09 ? (w0 << 16) + static_cast<u32>(sext16(w1))
                                    : (w0 << 16) | (w1 & 0xFFFF);
      if (is_jr(w2, r)) {
        ctx->pc = value;
        return true;
      }
      // SLL rd,rs,2 / ADDU rt,rt,rd / LW rt,0(rt) / [NOP] / JR rt: a jump table.
      const u32 w3 = rd(ctx, target + 12), w4 = rd(ctx, target + 16);
      if ((w2 & 0xFFE0003F) == 0 && ((w2 >> 6) & 31) == 2) {
        const u32 idx_reg = rt(w2), d = rd_(w2);
        const bool add = (w3 & 0xFC0007FF) == 0x21 || (w3 & 0xFC0007FF) == 0x20;
        if (add && rd_(w3) == r && ((rs(w3) == r && rt(w3) == d) || (rt(w3) == r && rs(w3) == d)) &&
            (w4 >> 26) == 0x23 && rs(w4) == r && rt(w4) == r && (w4 & 0xFFFF) == 0) {
          u32 w5 = rd(ctx, target + 20);
          // A NOP may fill the load delay slot, so the JR is accepted one word later as well.
          if (w5 == 0) w5 = rd(ctx, target + 24);
          if (is_jr(w5, r)) {
            // Table entries are four bytes: base 0x80010000 with index 3 reads the target from
            // 0x8001000C.
            ctx->pc = rd(ctx, value + 4 * ctx->gpr[idx_reg]);
            return true;
          }
        }
      }
    }
    return false;
  }
  if (is_jr(w0, rs(w0)) && (w0 >> 26) == 0) {
    ctx->pc = ctx->gpr[rs(w0)];
    return true;
  }
  return false;
}

// On return ctx->pc is the next target, or 0 to stop dispatching. Special targets and keys are
// sorted out first, then known stub patterns; what remains is recorded and, unless switched off,
// halts the program.
void psx_unknown_dispatch(CPUState* ctx, u32 target, u32 key) {
  if (target == 0) {
    g_pc0_reason = 4;
    ctx->pc = 0;
    return;
  }
  if (target == kExceptionSentinel) {
    // During an exception, reaching the sentinel means the handler has returned, so leave through
    // the exception's long jump.
    if (psx_get_in_exception()) {
      ctx->pc = 0;
      psx_exception_longjmp();
    }
    ++g_sentinel_reach_traps;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    // Outside an exception, a non-zero asynchronous resume PC says where the interrupted code
    // continues.
    if (g_sentinel_reach_async != 0) {
      ++g_async_rfe_fire_count;
      ctx->pc = g_sentinel_reach_async;
      return;
    }
    if (key == kKernelNoCodeKey) {
      ctx->pc = 0;
      return;
    }
  } else if (key == kKernelNoCodeKey) {
    ctx->pc = 0;
    return;
  } else if (target & 3) {
    misaligned_target_report(ctx, target);
  }
  // Tried before recording, so recovered stubs do not appear as unknown dispatches.
  if (recover_pattern(ctx, target)) return;
  psx_unknown_dispatch_record(target, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  if (s_fail_fast.on()) {
    psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
    crashf("FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X "
           "\xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS "
           "ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
           "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
           target, target & 0x1FFFFFFF, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  }
  g_pc0_reason = 4;
  ctx->pc = 0;
}

// ---- Bail ledger and tripwire ----

void psx_bail_record(u32 site_ra, u32 site_sp, u32 wild_pc, u32 guest_sp) {
  if (!s_bail_first_latched) {
    s_bail_first_latched = 1;
    g_bail_first_site_ra = site_ra;
    g_bail_first_site_sp = site_sp;
    g_bail_first_wild_pc = wild_pc;
    g_bail_first_guest_sp = guest_sp;
    g_bail_first_frame = frame_no();
    g_bail_first_in_exc = static_cast<u32>(psx_get_in_exception());
  }
  // The table size is a power of two, so the mask replaces a remainder and keeps the index within
  // 0 to 1023.
  const u32 h = ((site_ra * 0x9E3779B1u) ^ (wild_pc * 0x9E37u)) & (kLedgerSize - 1);
  for (u32 i = 0; i < kLedgerProbes; ++i) {
    BailSlot& s = s_bail_ledger[(h + i) & (kLedgerSize - 1)];
    if (s.used && s.site_ra == site_ra && s.wild_pc == wild_pc) {
      ++s.count;
      return;
    }
    // An empty slot ends the search: slots are not removed one by one, so the pair cannot lie
    // further along.
    if (!s.used) {
      s = BailSlot{site_ra, wild_pc, site_sp, guest_sp, 1, frame_no(), 1};
      ++s_bail_unique;
      return;
    }
  }
  // All 16 probed slots belong to other pairs. The bail is counted on the first of them, so the
  // total stays right though the pair itself is not listed.
  ++s_bail_ledger[h].count;
}

void psx_bail_ledger_top(u32* site_ra, u32* wild_pc, u32* site_sp, u32* guest_sp, u64* count,
                         u32* unique) {
  const BailSlot* best = nullptr;
  // On equal counts the earlier slot wins. An empty ledger reports zeros.
  for (const BailSlot& s : s_bail_ledger)
    if (s.used && (best == nullptr || s.count > best->count)) best = &s;
  const BailSlot none{};
  const BailSlot& b = best ? *best : none;
  if (site_ra) *site_ra = b.site_ra;
  if (wild_pc) *wild_pc = b.wild_pc;
  if (site_sp) *site_sp = b.site_sp;
  if (guest_sp) *guest_sp = b.guest_sp;
  if (count) *count = b.count;
  if (unique) *unique = s_bail_unique;
}

void psx_ra_tripwire(CPUState* ctx, u32 prev_ra, u32 pc, u32 site) {
  // Latches once, when $ra has just become 1 from another value; later hits leave the first record
  // untouched.
  if (g_ra_tw_latched || ctx->gpr[31] != 1 || prev_ra == 1) return;
  g_ra_tw_latched = 1;
  g_ra_tw_site = site;
  g_ra_tw_prev_ra = prev_ra;
  g_ra_tw_pc = pc;
  g_ra_tw_frame = frame_no();
  g_ra_tw_in_exc = static_cast<u32>(psx_get_in_exception());
  g_ra_tw_sp = ctx->gpr[29];
}
