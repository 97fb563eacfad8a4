#include "core/dirty_ram_interp.h"

s32 g_dirty_interp_active = 0;
u32 g_dirty_safe_resume_pc = 0;
s32 g_cosim_dirty_pump_site = 0;
s32 g_exec_phase = 0;

// No interpreter yet: nothing is run here.
int dirty_ram_dispatch(CPUState*, u32, u32) { return 0; }
// The text image and kernel-body checks are in core/dirty_ram.cpp.
