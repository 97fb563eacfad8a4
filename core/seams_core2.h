// The mod hook the dirty-RAM dispatch calls that has no module yet;
// core/seams_core2.cpp holds a weak placeholder until it lands.
#pragma once
#include "core/cpu_state.h"

// Function-entry plugins of the mod runtime.
void psx_mod_function_entry(CPUState* ctx, u32 pc);
