// Placeholders until the debug server lands: nothing is frozen or paused.
#include "core/seams_core2.h"

#define WEAK __attribute__((weak))

WEAK u32 g_insn_freeze_addr = 0;
WEAK s32 g_insn_freeze_nth = 0;
WEAK s32 g_insn_freeze_count = 0;
WEAK void debug_server_wait_if_paused() {}
