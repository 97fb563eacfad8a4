// The dispatch ring of the crash-trace module the core reads; weak
// placeholders in core/seams_diag.cpp until that module provides it.
#pragma once
#include "platform/types.h"

u64 crash_trace_dispatch_seq_get();
u32 crash_trace_dispatch_ring_get(u32 i);
