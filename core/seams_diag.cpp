// Placeholder until the crash-trace dispatch ring lands: the ring is not
// fed, so it reads empty.
#include "core/seams_diag.h"

__attribute__((weak)) u64 crash_trace_dispatch_seq_get() { return 0; }
__attribute__((weak)) u32 crash_trace_dispatch_ring_get(u32) { return 0; }
