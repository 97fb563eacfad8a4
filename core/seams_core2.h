// Debug-server hooks the dirty-RAM dispatch calls that have no module yet;
// core/seams_core2.cpp holds weak placeholders until they land.
#pragma once
#include "core/cpu_state.h"

// Instruction-log freeze (debug server).
extern u32 g_insn_freeze_addr;
extern s32 g_insn_freeze_nth;
extern s32 g_insn_freeze_count;
void debug_server_wait_if_paused();
