// Diagnostic services the vblank step and the presenters call. Every module
// that once had a placeholder here is built; only the diagnostics headers
// remain.
#pragma once
#include "platform/types.h"

struct SDL_Renderer;

// Diagnostics: latency ring and starvation watchdog.
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
