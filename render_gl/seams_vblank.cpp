// Placeholders for the modules the vblank step calls before they exist: each
// answers "nothing there" and is overridden by the real definition.
#include "render_gl/seams_vblank.h"

#define WEAK __attribute__((weak))

WEAK void overlay_autocapture_tick() {}
WEAK const CodeProvider* code_provider_active() { return nullptr; }
