// Placeholder until the last-run report lands: no report, empty ring.
#include "core/seams_diag.h"

__attribute__((weak)) void psx_crash_trace_dump(const char*, const char*) {}
__attribute__((weak)) u64 crash_trace_dispatch_seq_get() { return 0; }
__attribute__((weak)) u32 crash_trace_dispatch_ring_get(u32) { return 0; }
