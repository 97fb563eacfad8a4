// Dirty-RAM dispatch: where the dispatch loop sends a guest address that
// the translated tables cannot serve (modified RAM, the overlay region,
// changed game text, addresses no BIOS row covers). It prefers intact
// translated code, then a native overlay, then runs the interpreter until
// control leaves modified RAM. Also here: the call contract between
// interpreted callers and native callees, the interrupt pumps that keep
// long interpreted runs responsive, and the call/return watch.
//
// Translated callees run as nested host calls; long jumps (exception
// delivery, scheduler escapes) may cross these frames, so they own nothing
// with a destructor.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"

extern s32 g_exec_phase;  // 1 interpreter, 3 translated code called from it
extern s32 g_dirty_interp_active;
extern s32 g_mixed_depth;
extern u32 g_dirty_interp_chain_target;
// While an interrupt check runs from here: the interpreted code's resume pc
// and the pump site that asked (1 transfer, 2 stop pc, 3 leaving dirty RAM,
// 4 instruction guard, 5 return from a nested call, 6 tail pump).
extern u32 g_dirty_safe_resume_pc;
extern s32 g_cosim_dirty_pump_site;

extern u64 g_dirty_ram_insns_run, g_dirty_ram_blocks_run, g_dirty_ram_native_handoffs,
    g_dirty_ram_guard_yields, g_dirty_ram_aborts, g_dirty_window_dispatches,
    g_dirty_ram_unsupported_midblock;
extern u64 g_sentinel_reach_dirty;
// Latched resume pc of an asynchronous RFE and its firings (core/traps.cpp).
extern u32 g_async_rfe_resume_pc;
extern u64 g_async_rfe_fire_count;
extern u64 g_dirty_pump_count, g_dirty_pump_max_gap_insns;
extern u32 g_nl_exit_code;

// The last run that ended on an unsupported instruction or the guard.
extern u32 g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
    g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_insns,
    g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;

// The one-record block log the reports read, and its count; nothing in
// this runtime writes it.
struct DirtyBlockLogRecord {
  u64 seq;
  u32 target, ra, a0, a1, a2, a3, sp, t0, t1, t2, frame;
};
extern DirtyBlockLogRecord g_dirty_ram_block_log;
extern u64 g_dirty_ram_block_log_seq;

// Runs that ended with pc 0; the first one latched.
extern u64 g_pczero_count;
extern u32 g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
    g_pczero_dirty_safe;

// Per-pc statistics of interpreter dispatches (open addressing).
struct DirtyPcSlot {
  u32 pc;  // 0 = empty
  u64 dispatches;
  u64 insns;
  u64 unchained;
};
constexpr u32 kDirtyPcSlots = 0x40000;
extern DirtyPcSlot g_dirty_ram_pc_table[kDirtyPcSlots];

// Dispatches per frame of one guest address.
struct SiteFrameCount {
  u32 frame;
  u32 count;
  u64 cycle;
};
struct SiteStats {
  SiteFrameCount history[32];
  u64 history_count;
  u32 cur_count;
  u32 cur_frame;
  u32 max_per_frame;
};
extern SiteStats g_site_dd954, g_site_dd264, g_site_interp;

// Call/return watch: JALRs from [g_callret_lo, g_callret_hi).
struct CallRetRecord {
  u64 cycle;
  u32 frame, site_pc, target, sp, ra, r16, r19;
  u32 end_kind, end_pc, end_ra, end_sp, end_r16, end_r19, end_r2;
  u32 bail, rfe_pending, exc_reason, in_exc;
  u32 static_hits, blocks_run, exc_entries;
  u32 func_addr;
};
extern u32 g_callret_lo, g_callret_hi;
extern u64 g_callret_seq;
extern CallRetRecord g_callret_ring[64];

// 0 = not handled (the caller tries its other routes); 1 = handled, ctx->pc
// holds where execution continues (0 = the dispatched code returned).
// stop_pc: return address of the nested call in progress (0 = none).
int dirty_ram_dispatch(CPUState* ctx, u32 a, u32 stop_pc);
// Runs the translated game function at target as a nested call; 0 = not
// entered.
int interp_enter_compiled(CPUState* ctx, u32 target);
// Did a native callee return properly? 0 = the contract holds.
int psx_call_contract(CPUState* ctx, u32 return_pc, u32 entry_sp);
// A call to code neither interpreted nor translated game text. 0: returned
// to return_pc (*next holds it); 1: the interpreter run must end.
int dispatch_nonlocal_call(CPUState* ctx, u32 target, u32 return_pc, u32* next);
// Interrupt pump at a call boundary; 0 = continue at resume_pc.
int dirty_ram_pump_boundary(CPUState* ctx, u32 resume_pc, int site);
// Interrupt pump at c (ctx->pc = c); 0 = continue at c, 1 = end the run.
int dirty_ram_pump_at(CPUState* ctx, u32 c, int site);

// Starts a watch record for a JALR at pc when the watch is armed and pc is
// in range; returns its ring index, or -1.
int callret_begin(CPUState* ctx, u32 pc, u32 target);
void callret_end(int index, CPUState* ctx, int kind);
int callret_armed();

// Host stack in use, in bytes: from the thread's stack base to the caller.
uintptr_t dirty_ram_host_stack_in_use();
int dirty_ram_interp_is_active();
int psx_exec_phase();
void dirty_ram_irq_ambient_resync_after_restore();
