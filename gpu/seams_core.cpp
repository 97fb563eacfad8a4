// Placeholders until these core services land: the execution phase the
// GP0 port saves and restores, and no compiled interrupt resume PC.
#include "gpu/seams_core.h"

__attribute__((weak)) int g_exec_phase = 0;
__attribute__((weak)) u32 psx_compiled_irq_resume_pc() { return 0; }
