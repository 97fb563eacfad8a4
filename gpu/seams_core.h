// Machine-core services the GPU uses; placeholders in seams_core.cpp until
// the core lands.
#pragma once
#include "platform/types.h"

extern int g_exec_phase;  // 4 while the GP0 port runs
extern u32 g_debug_last_store_pc;
extern u32 g_debug_current_func_addr;
void psx_irq_raise(int line, u32 detail);
u8* memory_get_ram_ptr();  // 2 MiB guest RAM; null when none
int psx_get_in_exception();
u32 psx_compiled_irq_resume_pc();
u32 psx_last_irq_check_pc();
