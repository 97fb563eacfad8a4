// Traps raised by translated code. Minimal forms until the scheduler lands:
// each one records what happened so the run can be inspected.
#include "core/psx_translated.h"

u32 g_psx_last_trap_code = 0;
u32 g_psx_last_trap_pc = 0;

void psx_syscall(CPUState*, u32 code) { g_psx_last_trap_code = code; }
void psx_break(CPUState*, u32 code, u32 pc) {
  g_psx_last_trap_code = code;
  g_psx_last_trap_pc = pc;
}
void psx_arith_overflow(CPUState* ctx) { g_psx_last_trap_pc = ctx->pc; }
void psx_unaligned_access(CPUState*, u32, u32 pc) { g_psx_last_trap_pc = pc; }
void psx_unknown_dispatch(CPUState* ctx, u32 address, u32) { ctx->pc = address; }
void psx_rfe_mark_escape() {}
void psx_restore_state_escape() {}
