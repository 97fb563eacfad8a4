// Dirty-RAM dispatch and the call contract around interpreted code (see
// core/dirty_ram_interp.h).
//
// Exception delivery and scheduler escapes long-jump across these frames:
// nothing here owns an object with a destructor.
#include "core/dirty_ram_interp.h"

// The run loop's RAM loads charge their cycles through this helper of
// core/psx_translated.h: inline there, not one call per charge. (Declared
// before the header's definition so that every compiler takes it.)
static inline void psx_cyc_charge(u32 n) __attribute__((always_inline));

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/interp.h"
#include "core/interp_step.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_translated.h"
#include "core/seams_core2.h"
#include "core/seams_overlay.h"
#include "core/traps.h"
#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "mods/mod_c_api.h"
#include "platform/env.h"

// dirty_ram_dispatch sets 1 here, and calls into translated code set 3. Both save the previous
// value and put it back on a normal return, so nested levels unwind to the right phase.
s32 g_exec_phase = 0;
s32 g_dirty_interp_active = 0;
s32 g_mixed_depth = 0;
// Holds the pc at which the last run ended. The next dispatch compares its entry address with this
// to tell chained entries from fresh ones, then clears it.
u32 g_dirty_interp_chain_target = 0;
// Nonzero while an interrupt check is made for interpreted code: the pc at which that code would
// continue. Setters save and restore it because checks can nest.
u32 g_dirty_safe_resume_pc = 0;
// Identifies which pump is running its check: 1 taken branch, 2 stop pc reached, 3 left the dirty
// pages, 4 instruction guard, 5 return from a nonlocal call, 6 end of dispatch.
s32 g_cosim_dirty_pump_site = 0;
// Game text window bounds; the frontend sets them from the configuration.
u32 g_text_image_lo = 0x10000;
u32 g_overlay_region_floor = 0x98000;

u64 g_dirty_ram_insns_run = 0, g_dirty_ram_blocks_run = 0, g_dirty_ram_native_handoffs = 0,
    g_dirty_ram_guard_yields = 0, g_dirty_window_dispatches = 0,
    g_dirty_ram_unsupported_midblock = 0;
u64 g_sentinel_reach_dirty = 0;
u64 g_dirty_pump_count = 0, g_dirty_pump_max_gap_insns = 0;
// Set by dispatch_nonlocal_call: 11 when a bail is unwinding, 12 when the callee left a nonzero
// pc, 13 when it came back. 13 is stored before the interrupt check, so it stays even if that
// check then diverts control.
u32 g_nl_exit_code = 0;

u32 g_dirty_ram_last_unsupported_entry = 0, g_dirty_ram_last_unsupported_entry_ra = 0,
    g_dirty_ram_last_unsupported_entry_sp = 0, g_dirty_ram_last_unsupported_insns = 0,
    g_dirty_ram_last_unsupported_pc = 0, g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = nullptr;
DirtyBlockLogRecord g_dirty_ram_block_log = {};
u64 g_dirty_ram_block_log_seq = 0;

u64 g_pczero_count = 0;
u32 g_pczero_latched = 0, g_pczero_addr = 0, g_pczero_ra = 0, g_pczero_in_exc = 0,
    g_pczero_async_rfe = 0, g_pczero_dirty_safe = 0;

DirtyPcSlot g_dirty_ram_pc_table[kDirtyPcSlots];

// The current-frame field starts at 0xFFFFFFFF, meaning no frame counted yet, so site_count does
// not file an empty entry on its first call.
SiteStats g_site_dd954{{}, 0, 0, 0xFFFFFFFFu, 0};
SiteStats g_site_dd264{{}, 0, 0, 0xFFFFFFFFu, 0};
SiteStats g_site_interp{{}, 0, 0, 0xFFFFFFFFu, 0};

// Half-open pc window for call recording; equal bounds, as at start, switch it off.
u32 g_callret_lo = 0, g_callret_hi = 0;
u64 g_callret_seq = 0;
CallRetRecord g_callret_ring[64];

namespace {

// Drops the top three address bits so that aliases compare equal: 0x80012340 and 0xA0012340 both
// become 0x00012340.
constexpr u32 kPhysMask = 0x1FFFFFFF;
constexpr u32 kSentinel = 0x80000048;
constexpr u32 kSite954 = 0x8001A954;
constexpr u32 kSite264 = 0x80046264;
// Both limits count interpreted instructions: the first bounds a single run, the second is the
// largest distance from the last interrupt check that passes without a new one.
constexpr u32 kGuardInsns = 1000000;
constexpr u32 kPumpGap = 4095;

int s_rec_guard = 0;
// Value of g_dirty_ram_insns_run at the latest interrupt check. The difference between the two is
// the gap tested against kPumpGap.
u64 s_last_dirty_irq_pump_insns = 0;
u32 s_interp_entry_poll = 0;

platform::EnvNumber s_rec_limit{"PSX_RECURSION_LIMIT", 256, 32, INT_MAX};
platform::EnvSwitch s_entry_poll{"PSX_DIRTY_ENTRY_POLL", platform::EnvRule::kOnUnlessZero};
platform::EnvSwitch s_mixed_owner{"PSX_MIXED_OWNER", platform::EnvRule::kOnUnlessZero};
// In KiB. The upper bound of INT_MAX / 1024 keeps the limit representable as an int once converted
// to bytes; the default of 700 is 716,800 bytes.
platform::EnvNumber s_mixed_stack_kb{"PSX_MIXED_STACK_KB", 700, 64, INT_MAX / 1024};

// Takes an address already masked with kPhysMask: 0xFFFF gives false, 0x10000 gives true.
inline bool high_ram(u32 phys) { return (phys & 0x1FFF0000u) != 0; }

// Counts calls per frame. A frame's total is filed only when a call arrives in a different frame:
// three calls in frame 10 and one in frame 12 file {10, 3} and leave 12 with a count of 1. Frame
// 11 gets no entry, and the maximum does not include the frame still being counted.
void site_count(SiteStats& s) {
  const u32 frame = static_cast<u32>(s_frame_count);
  if (s.cur_frame == frame) {
    ++s.cur_count;
    return;
  }
  if (s.cur_frame != 0xFFFFFFFFu) {
    s.history[s.history_count % 32] = SiteFrameCount{s.cur_frame, s.cur_count, psx_cycle_count};
    ++s.history_count;
    if (s.cur_count > s.max_per_frame) s.max_per_frame = s.cur_count;
  }
  s.cur_frame = frame;
  s.cur_count = 1;
}

// Finds or claims the statistics slot for a pc by linear probing. A slot with pc 0 is free, which
// is why pc 0 itself is refused. The mask needs a power-of-two table size. After 128 occupied
// slots the search gives up with null, so callers must test the result.
DirtyPcSlot* pc_slot(u32 pc) {
  if (pc == 0) return nullptr;
  const u32 h = (pc * 0x9E3779B1u) & (kDirtyPcSlots - 1);
  for (u32 i = 0; i < 128; ++i) {
    DirtyPcSlot& s = g_dirty_ram_pc_table[(h + i) & (kDirtyPcSlots - 1)];
    if (s.pc == pc) return &s;
    if (s.pc == 0) {
      s.pc = pc;
      return &s;
    }
  }
  return nullptr;
}

// The interrupt check of a pump: c is where the interpreted code resumes.
void check_at(CPUState* ctx, u32 c, int site) {
  // The check may run guest code that pumps again and overwrites both globals, hence the save and
  // restore. The gap counter is reset before the check, so instructions interpreted inside it
  // count towards the next gap. Callers read ctx->pc afterwards: c or 0 means carry on at c,
  // another value means control moved.
  const u32 saved_resume = g_dirty_safe_resume_pc;
  const s32 saved_site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = c;
  g_cosim_dirty_pump_site = site;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
  ctx->pc = c;
  psx_check_interrupts_at(ctx, c);
  g_dirty_safe_resume_pc = saved_resume;
  g_cosim_dirty_pump_site = saved_site;
}

// Keeps one record, overwritten by each later stop. Both callers pass ra and sp as they stand when
// the run stops, and the reason string is stored by pointer, so it must outlive the call.
void record_last_unsupported(CPUState* ctx, u32 entry, u32 entry_ra, u32 entry_sp, u32 n, u32 pc,
                             u32 word, const char* reason) {
  (void)ctx;
  g_dirty_ram_last_unsupported_entry = entry;
  g_dirty_ram_last_unsupported_entry_ra = entry_ra;
  g_dirty_ram_last_unsupported_entry_sp = entry_sp;
  g_dirty_ram_last_unsupported_insns = n;
  g_dirty_ram_last_unsupported_pc = pc;
  g_dirty_ram_last_unsupported_insn = word;
  g_dirty_ram_last_unsupported_reason = reason;
}

// Truncating to 32 bits is fine for the recorder, which uses differences: unsigned subtraction
// survives a wrap.
u32 freeze_entries() {
  u64 entries = 0;
  psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &entries, nullptr);
  return static_cast<u32>(entries);
}

// Runs the translated game function at a as a nested call.
int run_translated(CPUState* ctx, u32 a) {
  ++g_mixed_depth;
  ls_func_enter(a, ctx);
  const s32 phase = g_exec_phase;
  g_exec_phase = 3;
  const int r = psx_dispatch_game_compiled(ctx, a);
  g_exec_phase = phase;
  ls_func_exit(a, ctx, r);
  --g_mixed_depth;
  return r;
}

}  // namespace

// Host stack in use: from the thread's stack base down to this frame.
uintptr_t dirty_ram_host_stack_in_use() {
  // Cached per thread, since every thread has its own stack. pthread_attr_getstack reports the
  // lowest address, so adding the size gives the end from which a downward-growing stack starts.
  static thread_local uintptr_t base = 0;
  if (base == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0)
        base = reinterpret_cast<uintptr_t>(addr) + size;
      pthread_attr_destroy(&attr);
    }
    // Zero stands for an unknown depth. It never exceeds the limit in interp_enter_compiled, and
    // the lookup is tried again on the next call.
    if (base == 0) return 0;
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return base > here ? base - here : 0;
}

namespace {

// The pump of every site; inline for the one at each taken branch.
[[gnu::always_inline]] inline int pump_at(CPUState* ctx, u32 c, int site) {
  ctx->pc = c;
  if (!psx_interrupts_checked_at_current_cycle(c)) check_at(ctx, c, site);
  if (g_psx_call_bail) return 1;
  if (ctx->pc == 0) {
    ++g_async_rfe_fire_count;
    ctx->pc = c;
  }
  return ctx->pc != c;
}

}  // namespace

int dirty_ram_pump_at(CPUState* ctx, u32 c, int site) { return pump_at(ctx, c, site); }

int dirty_ram_pump_boundary(CPUState* ctx, u32 r, int site) {
  // Unlike pump_at, this restarts the gap even when the check below is skipped.
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
  ctx->pc = r;
  if (!psx_interrupts_checked_at_current_cycle(r)) check_at(ctx, r, site);
  if (g_psx_call_bail) return 1;
  // ctx->pc is left as the check set it, so the caller can follow it to the new place.
  if (ctx->pc != 0 && ctx->pc != r) return 1;
  if (ctx->pc == 0 && r != 0) ++g_async_rfe_fire_count;
  ctx->pc = r;
  return 0;
}

// Returns 0 if the interpreter should continue at t itself. Nonzero means control has left the
// run, either because translated code ran or because a bail was started.
int interp_enter_compiled(CPUState* ctx, u32 t) {
  if (t == kSite954) site_count(g_site_interp);
  if (!psx_game_text_native_ok(t)) return 0;
  if (s_mixed_owner.on() &&
      dirty_ram_host_stack_in_use() > static_cast<uintptr_t>(s_mixed_stack_kb.get()) * 1024) {
    // Too deep on the host stack: unwind every nested level to the
    // dispatch loop, which continues at t with a short stack.
    ctx->pc = t;
    g_psx_call_bail = 1;
    return 1;
  }
  return run_translated(ctx, t);
}

// Run after a call to decide whether the caller may continue at return_pc: 0 yes, 1 unwind
// further. A normal return needs the entry sp back and ra equal to return_pc, ignoring the segment
// bits.
int psx_call_contract(CPUState* ctx, u32 return_pc, u32 entry_sp) {
  u32* r = ctx->gpr;
  if (g_psx_call_bail) {
    // A bail ends at the frame it was heading for. The pc alone is not enough: recursive calls
    // from one site share a return address, and sp tells their frames apart.
    if (((ctx->pc ^ return_pc) & kPhysMask) == 0 && r[29] == entry_sp) {
      ctx->pc = 0;
      g_psx_call_bail = 0;
      ++g_psx_bail_resolved;
      return 0;
    }
    return 1;
  }
  if (r[29] == entry_sp && ((r[31] ^ return_pc) & kPhysMask) == 0) return 0;
  // First frame to see the mismatch: the bail starts here and ctx->pc takes the address the callee
  // really returned to, which outer frames compare with their own.
  ++g_psx_bail_first;
  g_psx_call_bail = 1;
  psx_bail_record(return_pc, entry_sp, r[31], r[29]);
  ctx->pc = r[31];
  return 1;
}

int dispatch_nonlocal_call(CPUState* ctx, u32 t, u32 r, u32* next) {
  const s32 phase = g_exec_phase;
  g_exec_phase = 3;
  // Cleared before the call so that a nonzero pc afterwards can only mean that control ended
  // somewhere other than r.
  ctx->pc = 0;
  psx_dispatch_call(ctx, t, r);
  g_exec_phase = phase;
  if (g_psx_call_bail) {
    g_nl_exit_code = 11;
    return 1;
  }
  if (ctx->pc != 0) {
    g_nl_exit_code = 12;
    return 1;
  }
  g_nl_exit_code = 13;
  ctx->pc = r;
  if (!psx_interrupts_checked_at_current_cycle(r)) check_at(ctx, r, 5);
  if (g_psx_call_bail || (ctx->pc != 0 && ctx->pc != r)) return 1;
  if (ctx->pc == 0 && r != 0) ++g_async_rfe_fire_count;
  ctx->pc = 0;
  *next = r;
  return 0;
}

int callret_armed() { return g_callret_lo < g_callret_hi; }

// Opens a ring record for a call at pc and returns its index, or -1 when pc is outside the window;
// callret_end accepts -1 and ignores it. The pc is compared unmasked, so the window must use the
// same address segment as the running code.
int callret_begin(CPUState* ctx, u32 pc, u32 target) {
  if (!callret_armed() || pc < g_callret_lo || pc >= g_callret_hi) return -1;
  const int index = static_cast<int>(g_callret_seq++ % 64);
  CallRetRecord& rec = g_callret_ring[index];
  std::memset(&rec, 0, sizeof rec);
  const u32* r = ctx->gpr;
  rec.cycle = psx_cycle_count;
  rec.frame = static_cast<u32>(s_frame_count);
  rec.site_pc = pc;
  rec.target = target;
  rec.sp = r[29];
  rec.ra = r[31];
  rec.r16 = r[16];
  rec.r19 = r[19];
  // These three fields hold running totals until callret_end replaces them with the difference
  // over the call. A call that never comes back keeps the totals, with its end fields zero.
  rec.static_hits = static_cast<u32>(g_dispatch_static_hits);
  rec.blocks_run = static_cast<u32>(g_dirty_ram_blocks_run);
  rec.exc_entries = freeze_entries();
  return index;
}

void callret_end(int index, CPUState* ctx, int kind) {
  if (index < 0 || index >= 64) return;
  CallRetRecord& rec = g_callret_ring[index];
  const u32* r = ctx->gpr;
  rec.end_kind = static_cast<u32>(kind);
  rec.end_pc = ctx->pc;
  rec.end_ra = r[31];
  rec.end_sp = r[29];
  rec.end_r16 = r[16];
  rec.end_r19 = r[19];
  rec.end_r2 = r[2];
  rec.bail = static_cast<u32>(g_psx_call_bail);
  rec.rfe_pending = static_cast<u32>(g_rfe_escape_pending);
  rec.exc_reason = static_cast<u32>(g_exc_escape_reason);
  rec.in_exc = static_cast<u32>(psx_get_in_exception());
  rec.static_hits = static_cast<u32>(g_dispatch_static_hits) - rec.static_hits;
  rec.blocks_run = static_cast<u32>(g_dirty_ram_blocks_run) - rec.blocks_run;
  rec.exc_entries = freeze_entries() - rec.exc_entries;
  rec.func_addr = g_debug_current_func_addr;
}

int dirty_ram_interp_is_active() { return g_dirty_interp_active; }
int psx_exec_phase() { return g_exec_phase; }

// Makes the gap zero and restarts the entry-poll count, so that neither carries over from before
// the restore.
void dirty_ram_irq_ambient_resync_after_restore() {
  s_interp_entry_poll = 0;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

// Runs guest code at a until control leaves it; b, if nonzero, is a pc at which to stop. Returns 0
// when it declines the address, so the caller must find another way to run it, and 1 when control
// was handled and ctx->pc says where to go next. Translated code and overlays are tried before
// interpretation.
int dirty_ram_dispatch(CPUState* ctx, u32 a, u32 b) {
  const u32 h = a & kPhysMask;
  if (!s_rec_guard && g_psx_dispatch_depth > s_rec_limit.get()) {
    // Latched before the halt call, so a later dispatch cannot trip the guard again.
    s_rec_guard = 1;
    psx_fatal_halt(
        "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
        "dirty_block cycle for the recursing PC)");
  }
  fntrace_maybe_mark_game_started(ctx, a);
  // Each return below must put both values back, including the early ones that decline the
  // address.
  const s32 saved_active = g_dirty_interp_active;
  const s32 saved_phase = g_exec_phase;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;

  // Every name a goto below jumps past is declared here.
  u32* r = ctx->gpr;
  const u8* ram = nullptr;
  bool in_text = false, dirty = false, fp_flag = false, entry_high = false;
  OverlayRegSnapshot snap;
  DirtyPcSlot* slot = nullptr;
  u32 pc = 0, n = 0, last_dirty_page = 0xFFFFFFFFu;
  // Virtual page of straight-line code that needs no page checks: in RAM
  // above 64 KiB, the page last found dirty, not the stop pc's page. A run
  // that entered in the game text still looks at every pc that has a
  // dispatch row (translated code may take over there). kNoPage matches no
  // pc.
  constexpr u32 kNoPage = 0xFFFFFFFFu;
  u32 line_vpage = kNoPage;
  // In the game text, the next pc on line_vpage that may have a row (the
  // slow path looks at it); everywhere else past every pc.
  u32 next_row = kNoPage;

  if (a == kSite954) site_count(g_site_dd954);
  if (a == kSite264) site_count(g_site_dd264);

  if (a == kSentinel) {
    ++g_sentinel_reach_dirty;
    const int in_exc = psx_get_in_exception();
    if (!in_exc) ++g_sentinel_reach_traps;
    ctx->pc = 0;
    // Recorded before the jump below, which does not return here.
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (in_exc) psx_exception_longjmp();
    // An asynchronous exception return left a place to resume: continue there instead of reporting
    // a zero pc.
    if (g_async_rfe_resume_pc != 0) {
      ++g_async_rfe_fire_count;
      ctx->pc = g_async_rfe_resume_pc;
      goto tail_pump;
    }
    goto pc_zero;
  }

  if (psx_game_text_native_ok(a) && run_translated(ctx, a)) goto pc_zero;

  in_text = psx_game_address_in_text(a) != 0;
  dirty = dirty_ram_is_dirty(h) != 0;
  if (overlay_fp_enabled()) {
    // Clean code between 64 KiB and the overlay floor. The loader is tried once here, and both
    // gotos pass over the later attempt.
    if (high_ram(h) && h < g_overlay_region_floor && !dirty) {
      if (overlay_loader_dispatch(ctx, a)) goto pc_zero;
      if (in_text) goto bookkeeping;
      goto admission;
    }
    if (overlay_loader_is_candidate(h)) {
      overlay_regs_snap(&snap, ctx);
      // The counter moves only when the address matches, because the earlier operands
      // short-circuit. Equality makes the log freeze at exactly the nth hit.
      if (g_insn_freeze_addr != 0 && g_insn_freeze_addr == h &&
          ++g_insn_freeze_count == g_insn_freeze_nth)
        g_insn_log_frozen = 1;
      if (overlay_loader_dispatch(ctx, a)) {
        overlay_fp_log(a, &snap, ctx, 1);
        goto pc_zero;
      }
      // The loader declined, so the register snapshot is logged after the interpreted run instead.
      fp_flag = true;
      goto admission;
    }
  }
  if (overlay_loader_dispatch(ctx, a)) goto pc_zero;

admission:
  if (!dirty && !in_text) {
    // With the default bounds, an untracked h of 0x50000 is declined because it is below the floor
    // and not below g_text_image_lo, while 0x98000 goes on to the word test. Raising
    // g_text_image_lo to 0x20000 would also let 0x10000 to 0x1FFFF reach that test.
    if ((a & 0x1FE00000u) != 0 ||
        (h < g_overlay_region_floor && (h < 0x10000 || h >= g_text_image_lo))) {
      g_dirty_interp_active = saved_active;
      g_exec_phase = saved_phase;
      return 0;
    }
    const u32 w = fetch_word(h);
    if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || !dirty_ram_word_looks_decodable(w)) {
      g_dirty_interp_active = saved_active;
      g_exec_phase = saved_phase;
      return 0;
    }
    // The local dirty flag keeps its old value, so the run asks dirty_ram_is_dirty afresh at its
    // first page check.
    dirty_ram_mark_executable_range(h, 4);
  }

bookkeeping:
  if (!high_ram(h) || h >= g_overlay_region_floor || dirty) ++g_dirty_window_dispatches;
  // Must be cleared before the run: a value left by an earlier one would make the first
  // instruction look unsupported.
  g_unsupported_seen = 0;
  psx_mod_function_entry(ctx, a);
  slot = pc_slot(a);
  if (slot != nullptr) {
    ++slot->dispatches;
    if (a != g_dirty_interp_chain_target) ++slot->unchained;
  }
  // One bit per RAM word, 32 words to an entry: h = 0x98010 sets bit 4 of entry 0x1300.
  if (h < kRamSize) g_dirty_ram_dispatch_pc_bitmap[h >> 7] |= 1u << ((h >> 2) & 31);
  g_dirty_interp_chain_target = 0;

  if (s_entry_poll.on()) {
    ++s_interp_entry_poll;
    const u32 sr = ctx->cop0[kCop0Sr];
    // Polls at entry when an unmasked interrupt is waiting and SR has both interrupts enabled (bit
    // 0) and the hardware line unmasked (bit 10). Otherwise every 64th entry polls regardless.
    if (((i_stat & i_mask) != 0 && !psx_get_in_exception() && (sr & 0x401u) == 0x401u) ||
        (s_interp_entry_poll % 64) == 0) {
      ctx->pc = a;
      s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
      psx_check_interrupts_at(ctx, a);
      if (ctx->pc == 0) {
        ctx->pc = a;
      } else if (((ctx->pc ^ a) & kPhysMask) != 0) {
        // The check sent control elsewhere before any instruction ran. This still counts as a
        // block, and the new pc becomes the chain target.
        ++g_dirty_ram_blocks_run;
        g_dirty_interp_chain_target = ctx->pc;
        dirty_ram_ld_delay_flush(r);
        goto tail_pump;
      }
    }
  }

  // The run: straight-line code until control leaves modified RAM.
  ram = memory_get_ram_ptr();
  pc = a;
  entry_high = high_ram(h);
  if (dirty) last_dirty_page = h >> kRamPageShift;
  for (;;) {
    const u32 p = pc & kPhysMask;
    u32 w = 0;
    u32 next = 0;
    u32 slow_next;  // a local of its own keeps next in a register
    int res;
    // Fast path: the page was cleared by the slow path below, so neither the RAM bound nor the
    // dirty bit is tested again. A pending load forces the full model even here.
    if (PSX_LIKELY((pc >> kRamPageShift) == line_vpage) && PSX_LIKELY(!s_ld_pend_armed)) {
      std::memcpy(&w, ram + (p & ~3u), 4);
      res = interp_internal::interp_step(ctx, pc, w, &next);
    } else if (PSX_UNLIKELY(p > kRamSize - 4)) {
      // Never read outside guest RAM: a fetch there is unsupported.
      g_unsupported_seen = 1;
      g_unsupported_pc = pc;
      g_unsupported_insn = 0;
      g_unsupported_reason = "fetch outside RAM";
      ++g_dirty_ram_aborts;
      res = 1;
    } else {
      std::memcpy(&w, ram + (p & ~3u), 4);
      // The common case decodes and executes inline; a pending load or the
      // load-delay regions take the full model.
      if (PSX_LIKELY(!s_ld_pend_armed) && (p & 0x1FFF0000u) != 0) {  // RAM above 64 KiB
        res = interp_internal::interp_step(ctx, pc, w, &next);
      } else {
        res = exec_one_fetched(ctx, pc, w, &slow_next);
        next = slow_next;
      }
    }
    if (PSX_UNLIKELY(g_unsupported_seen)) {
      // Nothing has executed yet, so the address can still be declined. After the first
      // instruction guest state has changed, and the dispatch must report 1.
      if (n == 0) {
        g_dirty_interp_active = saved_active;
        g_exec_phase = saved_phase;
        return 0;
      }
      record_last_unsupported(ctx, a, r[31], r[29], n, g_unsupported_pc, g_unsupported_insn,
                              g_unsupported_reason);
      ++g_dirty_ram_unsupported_midblock;
      ctx->pc = 0;
      dirty_ram_ld_delay_flush(r);
      goto pc_zero;
    }
    ++g_dirty_ram_insns_run;
    ++n;

    // Matches MTC0 to SR or Cause; 0x40806000, for example, writes register 12, SR. Such a write
    // can unmask or raise a software interrupt (bits 8 and 9), which is delivered at once instead
    // of waiting for the next branch. The pending load is flushed first because a handler may read
    // the registers.
    if (PSX_UNLIKELY((w & 0xFFE00000u) == 0x40800000u) &&
        (((w >> 11) & 31) == kCop0Sr || ((w >> 11) & 31) == kCop0Cause)) {
      const u32* c0 = ctx->cop0;
      if ((c0[kCop0Sr] & c0[kCop0Cause] & 0x300u) != 0 && (c0[kCop0Sr] & 1u) != 0 && res == 0) {
        const u32 resume = next != 0 ? next : pc + 4;
        const u32 saved_resume = g_dirty_safe_resume_pc;
        ctx->pc = resume;
        g_dirty_safe_resume_pc = resume;
        dirty_ram_ld_delay_flush(r);
        psx_check_interrupts(ctx);
        g_dirty_safe_resume_pc = saved_resume;
        if (ctx->pc != resume) res = 1;  // the check moved execution elsewhere
      }
    }

    if (res != 0) {
      // Tested first: during a bail ctx->pc is the unwinding target and must not be pumped or
      // followed here.
      if (g_psx_call_bail) break;
      if (g_rfe_escape_pending) psx_rfe_escape_check(ctx);
      const u32 c = ctx->pc;
      if (c == 0) break;
      if (pump_at(ctx, c, 1)) break;
      const u32 cp = c & kPhysMask;
      // A page already found dirty in this run needs no second look.
      if (entry_high && c != b && high_ram(cp) &&
          ((cp >> kRamPageShift) == last_dirty_page || dirty_ram_is_dirty(cp))) {
        // A branch target may have an overlay or translated version even though its page is dirty,
        // so both are offered control before interpretation continues.
        if (overlay_loader_is_candidate(cp) && overlay_loader_dispatch(ctx, c)) {
          ++g_dirty_ram_native_handoffs;
          break;
        }
        if (in_text && interp_enter_compiled(ctx, c)) {
          ++g_dirty_ram_native_handoffs;
          break;
        }
        if ((n & 4095) == 0) {
          debug_server_poll();
          debug_server_wait_if_paused();
        }
        // The fast-path permission holds for a single virtual page; a branch within it keeps the
        // permission, one to another page drops it.
        if ((c >> kRamPageShift) != line_vpage) line_vpage = kNoPage;
        if (in_text) next_row = 0;  // found again from the next straight-line pc
        last_dirty_page = cp >> kRamPageShift;
        pc = c;
        continue;
      }
      ctx->pc = c;
      break;
    }

    const u32 c = next;
    if (PSX_UNLIKELY((c >> kRamPageShift) != line_vpage) || PSX_UNLIKELY(c >= next_row)) {
      // Translated code gets its chance before the stop test, so a row at b itself is entered, not
      // stopped at.
      if (in_text && !psx_game_surely_no_row(c) && psx_game_text_native_ok_full(c) &&
          interp_enter_compiled(ctx, c)) {
        ++g_dirty_ram_native_handoffs;
        break;
      }
      if (b != 0 && c == b) {
        dirty_ram_pump_at(ctx, c, 2);
        break;
      }
      const u32 cp = c & kPhysMask;
      if ((cp >> kRamPageShift) != last_dirty_page) {
        // Straight-line code ran off the modified pages. The dispatcher takes over at c, or
        // wherever the pump moved ctx->pc.
        if (!dirty_ram_is_dirty(cp)) {
          dirty_ram_pump_at(ctx, c, 3);
          break;
        }
        last_dirty_page = cp >> kRamPageShift;
      }
      // The stop pc is tested only on this slow path, so its page never becomes fast: with b =
      // 0x80098040, each straight-line step in page 0x80098 comes through here. Pages below 64 KiB
      // stay slow because they need the load-delay model.
      const bool fast =
          (b == 0 || (b >> kRamPageShift) != (c >> kRamPageShift)) && high_ram(cp) && cp < kRamSize;
      line_vpage = fast ? c >> kRamPageShift : kNoPage;
      if (in_text) next_row = psx_game_next_row_in_page(c);
    }
    // Taken branches that stay in the run skip this line, so n may already be past the limit when
    // it is seen. ctx->pc is left at the next instruction, where a new dispatch can resume.
    if (PSX_UNLIKELY(n >= kGuardInsns)) {
      ctx->pc = c;
      record_last_unsupported(ctx, a, r[31], r[29], n, c, fetch_word(c & kPhysMask), "instruction guard");
      ++g_dirty_ram_guard_yields;
      if (slot != nullptr) slot->insns += kGuardInsns;
      dirty_ram_ld_delay_flush(r);
      if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > kPumpGap)
        dirty_ram_pump_at(ctx, c, 4);
      break;
    }
    pc = c;
  }

  // End of the run.
  ++g_dirty_ram_blocks_run;
  if (slot != nullptr) slot->insns += n;
  g_dirty_interp_chain_target = ctx->pc;
  dirty_ram_ld_delay_flush(r);
  if (fp_flag) overlay_fp_log(a, &snap, ctx, 0);

pc_zero:
  // Paths that arrive with a nonzero pc pass straight through. Details are latched for the first
  // zero only; later ones just raise the count.
  if (ctx->pc == 0) {
    ++g_pczero_count;
    if (!g_pczero_latched) {
      g_pczero_latched = 1;
      g_pczero_addr = a;
      g_pczero_ra = r[31];
      g_pczero_in_exc = static_cast<u32>(psx_get_in_exception());
      g_pczero_async_rfe = g_async_rfe_resume_pc;
      g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
  }

tail_pump: {
  const u64 gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
  if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
  // A gap of 4095 passes and 4096 forces a check, so many short runs in a row cannot put off
  // interrupts indefinitely. A pc of 0 afterwards means no diversion, and the earlier pc is put
  // back.
  if (gap > kPumpGap) {
    ++g_dirty_pump_count;
    const u32 cur = ctx->pc;
    check_at(ctx, cur, 6);
    if (ctx->pc == 0) ctx->pc = cur;
  }
}
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}
