// Machine-core services the GPU uses. Most have landed (core/); the two
// that have not are declared here with placeholders in seams_core.cpp.
#pragma once
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "platform/types.h"

extern int g_exec_phase;  // 4 while the GP0 port runs
u32 psx_compiled_irq_resume_pc();
u32 psx_last_irq_check_pc();
