// Temporary: the GP1 ring and its command are another family's; this stands
// in for its writer until that ring lands.
#include "diag/debug_state_hooks.h"

void debug_server_trace_gp1_write(u32) {}
