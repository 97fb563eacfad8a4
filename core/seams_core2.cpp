// Placeholder until the mod runtime lands: no function-entry plugin.
#include "core/seams_core2.h"

#define WEAK __attribute__((weak))

WEAK void psx_mod_function_entry(CPUState*, u32) {}
