// Placeholders until the modules of seams_startup.h land: nothing is
// configured, started or recorded; devices that cannot open say so by their
// result (no OpenGL context).
#include "frontend/seams_startup.h"

#define WEAK __attribute__((weak))

// ---- text translation
WEAK void text_xlate_init(const char*, const char*) {}
WEAK void text_xlate_set_language(const char*) {}

