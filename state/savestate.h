// Save states: the services the machine core uses.
#pragma once
#include "core/cpu_state.h"

// At an interrupt check point: perform a pending save or load.
void savestate_poll(CPUState* ctx, u32 resume_pc);
