// Placeholders until interrupt delivery, traps, the dispatch loop, the
// dispatch trace, the debug server, mods and the lockstep shadow land: no
// interrupt is ever delivered, no game image is linked, nothing is traced.
#include "core/seams_core2.h"

#include "diag/crash_trace.h"

#define WEAK __attribute__((weak))

WEAK s32 g_rfe_escape_pending = 0;
WEAK s32 g_exc_escape_reason = 0;
WEAK void psx_check_interrupts(CPUState*) {}
WEAK s32 psx_interrupts_checked_at_current_cycle(u32) { return 0; }
WEAK void psx_rfe_escape_check(CPUState*) { g_rfe_escape_pending = 0; }
WEAK void psx_exception_longjmp() { psx_fatal_halt("exception return without a delivered exception"); }
WEAK void psx_get_freeze_diag(u64* checks, s32* dispatches, s32* in_exc, s32* cooldown_left,
                              u64* entries, u64* reentry_blocks) {
  if (checks) *checks = 0;
  if (dispatches) *dispatches = 0;
  if (in_exc) *in_exc = 0;
  if (cooldown_left) *cooldown_left = 0;
  if (entries) *entries = 0;
  if (reentry_blocks) *reentry_blocks = 0;
}

WEAK u32 g_async_rfe_resume_pc = 0;
WEAK u64 g_async_rfe_fire_count = 0;
WEAK u64 g_sentinel_reach_traps = 0;
WEAK u32 g_sentinel_reach_async = 0;
WEAK void psx_bail_record(u32, u32, u32, u32) {}

WEAK u64 g_psx_bail_first = 0;
WEAK u64 g_psx_bail_resolved = 0;
WEAK u64 g_dispatch_static_hits = 0;
WEAK void psx_dispatch_call(CPUState*, u32, u32) {}
WEAK int psx_game_address_in_text(u32) { return 0; }
WEAK int psx_game_text_native_ok_full(u32) { return 0; }
WEAK int psx_dispatch_game_compiled(CPUState*, u32) { return 0; }

WEAK s32 g_insn_log_frozen = 0;
WEAK u32 g_insn_freeze_addr = 0;
WEAK s32 g_insn_freeze_nth = 0;
WEAK s32 g_insn_freeze_count = 0;
WEAK void fntrace_maybe_mark_game_started(CPUState*, u32) {}

WEAK void debug_server_wait_if_paused() {}
WEAK void psx_mod_function_entry(CPUState*, u32) {}
WEAK void ls_func_enter(u32, CPUState*) {}
WEAK void ls_func_exit(u32, CPUState*, int) {}
