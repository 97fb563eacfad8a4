// The start-up's services the vblank step calls, while the start-up is being
// built: temporary stand-ins in pending_vblank_services.cpp.
#pragma once
#include "core/cpu_state.h"
#include "input/sio.h"
#include "platform/types.h"

#include <SDL.h>

// Start-up and shutdown.
void shutdown_runtime();

