// Determinism self-check: the services the machine core uses.
#pragma once
#include "core/cpu_state.h"

int psx_selfcheck_enabled();
void psx_selfcheck_poll(CPUState* ctx, u32 resume_pc);
