// Diagnostics services the GPU uses; placeholders in seams_diag.cpp.
#pragma once
#include "platform/types.h"

extern u64 s_frame_count;  // presented frames
int event_ring_record_aux(int kind, int detail, u32 aux);
u32 debug_guest_ra();  // 0 without a registered CPU context
u32 debug_guest_sp();
