// Services of modules nobody has built yet that the vblank step and the
// presenters call. seams_vblank.cpp holds weak placeholders that answer
// "nothing there"; each module's issue deletes its lines here when it lands.
#pragma once
#include "platform/types.h"

struct SDL_Renderer;

// Diagnostics: latency ring and starvation watchdog.
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"

// Overlay pipeline: autocapture tick and the code provider.
struct CodeProvider {
  const char* name;
  int (*configured)();
  int (*request)();
  int (*busy)();
  void (*poll)();
};
void overlay_autocapture_tick();
const CodeProvider* code_provider_active();
