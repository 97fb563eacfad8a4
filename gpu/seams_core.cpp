// Placeholders until the machine core lands: no RAM, no interrupt
// controller, no exception in progress.
#include "gpu/seams_core.h"

#define WEAK __attribute__((weak))

WEAK int g_exec_phase = 0;
WEAK u32 g_debug_last_store_pc = 0;
WEAK u32 g_debug_current_func_addr = 0;
WEAK void psx_irq_raise(int, u32) {}
WEAK u8* memory_get_ram_ptr() { return nullptr; }
WEAK int psx_get_in_exception() { return 0; }
WEAK u32 psx_compiled_irq_resume_pc() { return 0; }
WEAK u32 psx_last_irq_check_pc() { return 0; }
