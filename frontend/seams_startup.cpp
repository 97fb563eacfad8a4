// Placeholders until the modules of seams_startup.h land: nothing is
// configured, started or recorded; devices that cannot open say so by their
// result (no OpenGL context).
#include "frontend/seams_startup.h"

#define WEAK __attribute__((weak))

