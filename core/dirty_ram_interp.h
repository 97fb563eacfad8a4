// Dirty-RAM dispatch: code that has no usable translated function runs in
// the interpreter. Only the shared state and the entry exist so far.
#pragma once
#include "core/cpu_state.h"

extern s32 g_dirty_interp_active;
extern u32 g_dirty_safe_resume_pc;
extern s32 g_cosim_dirty_pump_site;
extern s32 g_exec_phase;  // 1 interpreter, 3 translated code called from it

// Runs guest code at a through the interpreter; 0 when it ran nothing.
int dirty_ram_dispatch(CPUState* ctx, u32 a, u32 return_pc);
int dirty_ram_text_native_ok(u32 physical);
int psx_kernel_bless_dispatchable(u32 ram_offset);
