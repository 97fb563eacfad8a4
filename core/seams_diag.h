// Diagnostics of the crash-trace module the core calls; weak placeholders in
// core/seams_diag.cpp until that module provides them.
#pragma once
#include "platform/types.h"

void psx_crash_trace_dump(const char* reason, const char* extra);
u64 crash_trace_dispatch_seq_get();
u32 crash_trace_dispatch_ring_get(u32 i);
