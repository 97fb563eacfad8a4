// The MIPS interpreter: one R3000A instruction at a time, for guest code
// that has no usable translated function. It charges cycles through the
// same issue step and load routines as translated code and reaches memory
// through the same bus callbacks, so the two stay interchangeable at every
// instruction boundary. It never loops by itself: the dirty-RAM dispatch
// and the precise slicer drive it.
#pragma once
#include "core/cpu_state.h"

// Unsupported-instruction report (the caller clears g_unsupported_seen).
extern int g_unsupported_seen;
extern u32 g_unsupported_pc;
extern u32 g_unsupported_insn;
extern const char* g_unsupported_reason;
extern u64 g_dirty_ram_aborts;

// Non-zero while the widescreen site hooks or the precise-geometry dataflow
// hooks are armed: whoever arms one sets it. While it is 0 the interpreter
// skips those calls and takes their "off" answers (no site, no record).
// Each owner keeps its own bit, so one disarming leaves the others armed.
extern u32 g_interp_hooks_armed;
constexpr u32 kInterpHooksPgxp = 1u << 1;

// Executes the instruction `word` at pc with the load-delay model of BIOS
// and kernel code. 0: continue at *next. 1: control left the straight line
// (ctx->pc holds where) or an unsupported instruction was met.
int exec_one_fetched(CPUState* ctx, u32 pc, u32 word, u32* next);
// The same without the load-delay model.
int exec_one_fetched_inner(CPUState* ctx, u32 pc, u32 word, u32* next);
// Fetches and executes the delay-slot instruction at pc.
void exec_delay_slot(CPUState* ctx, u32 pc);

// The RAM word at a physical offset (0 outside RAM).
u32 fetch_word(u32 physical);
int dirty_ram_word_looks_decodable(u32 word);

// Pending load of the load-delay model: write it into regs (not r0) and
// return its register number, or 0 when none is pending.
int dirty_ram_ld_delay_flush(u32* regs);
// Drop a pending load (after a save-state load).
void dirty_ram_ld_delay_discard();

// Instruction-stepping debugger interface: present, inert.
void interp_init();
int interp_step(CPUState* ctx);
int interp_run(CPUState* ctx, u32 count);
int interp_hit_breakpoint(u32 pc);
int interp_break_add(u32 pc);
int interp_break_remove(u32 pc);
void interp_break_clear_all();
void interp_trace_enable(int on);
int interp_trace_count();
int interp_trace_get(int index, u32* pc, u32* word);

// Site classification (cached per pc; valid while pc, code generation and
// the RAM word are unchanged).
int ws_cull_site(u32 pc);
int ws_bltz_cull_site(u32 pc);
int ws_backdrop_site_kind(u32 pc, s16* adjustment);
// Kind of pc over the backdrop window buffer (count words from window_start).
int psx_ws_backdrop_kind_at(int count, u32 window_start, u32 pc, s16* adjustment);
