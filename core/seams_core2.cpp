// Placeholders until the debug server, the mod runtime and the lockstep
// shadow land: nothing is frozen, paused, hooked or recorded.
#include "core/seams_core2.h"

#define WEAK __attribute__((weak))

WEAK u32 g_insn_freeze_addr = 0;
WEAK s32 g_insn_freeze_nth = 0;
WEAK s32 g_insn_freeze_count = 0;
WEAK void debug_server_wait_if_paused() {}
WEAK void psx_mod_function_entry(CPUState*, u32) {}
WEAK void ls_func_enter(u32, CPUState*) {}
WEAK void ls_func_exit(u32, CPUState*, int) {}
