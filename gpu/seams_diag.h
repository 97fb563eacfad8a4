// Diagnostics services the GPU uses (diag/), plus the guest-register
// queries nobody has built yet (placeholders in seams_diag.cpp).
#pragma once
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "platform/types.h"

u32 debug_guest_ra();  // guest r31 of the registered CPU context; 0 without one
u32 debug_guest_sp();  // guest r29
