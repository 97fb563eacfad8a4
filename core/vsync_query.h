// VSync-query replacement: the dispatcher offers it every game call.
#pragma once
#include "core/cpu_state.h"

// Non-zero when the call at a was answered natively.
int psx_vsync_query_hle_try(CPUState* ctx, u32 a);
