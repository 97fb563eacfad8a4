// Interrupt delivery, traps, the dispatch loop, the dispatch trace and the
// diagnostics hooks the interpreter and the dirty-RAM dispatch call. Their
// own modules define them; core/seams_core2.cpp holds weak placeholders
// until they land.
#pragma once
#include "core/cpu_state.h"

// Interrupt check and exception delivery.
extern s32 g_rfe_escape_pending;
extern s32 g_exc_escape_reason;
void psx_check_interrupts(CPUState* ctx);
s32 psx_interrupts_checked_at_current_cycle(u32 pc);
void psx_rfe_escape_check(CPUState* ctx);
[[noreturn]] void psx_exception_longjmp();
void psx_get_freeze_diag(u64* checks, s32* dispatches, s32* in_exc, s32* cooldown_left,
                         u64* entries, u64* reentry_blocks);

// Traps and the scheduler.
extern u32 g_async_rfe_resume_pc;
extern u64 g_async_rfe_fire_count;
extern u64 g_sentinel_reach_traps;
extern u32 g_sentinel_reach_async;
void psx_bail_record(u32 site_ra, u32 site_sp, u32 wild_pc, u32 guest_sp);

// Dispatch loop and the game image's lookups.
extern u64 g_psx_bail_first, g_psx_bail_resolved;
extern u64 g_dispatch_static_hits;
void psx_dispatch_call(CPUState* ctx, u32 pc, u32 return_pc);
int psx_game_address_in_text(u32 a);
int psx_game_text_native_ok_full(u32 a);
int psx_dispatch_game_compiled(CPUState* ctx, u32 a);

// Dispatch trace and the instruction-log freeze.
extern s32 g_insn_log_frozen;
extern u32 g_insn_freeze_addr;
extern s32 g_insn_freeze_nth;
extern s32 g_insn_freeze_count;
void fntrace_maybe_mark_game_started(CPUState* ctx, u32 target);

// Debug server (g_debug_current_func_addr is in diag/debug_server.h), mods
// and the lockstep shadow.
void debug_server_wait_if_paused();
void psx_mod_function_entry(CPUState* ctx, u32 pc);
void ls_func_enter(u32 entry, CPUState* ctx);
void ls_func_exit(u32 entry, CPUState* ctx, int result);
