// Placeholders until the debug server's register queries land; they read
// the registered CPU context as those will.
#include "gpu/seams_diag.h"

#include "diag/debug_server.h"

__attribute__((weak)) u32 debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
__attribute__((weak)) u32 debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }
