// Guest-register queries of the debug server that the GPU command recorder
// uses; placeholders in seams_diag.cpp until the debug server provides them.
#pragma once
#include "platform/types.h"

u32 debug_guest_ra();  // guest r31 of the registered CPU context; 0 without one
u32 debug_guest_sp();  // guest r29
