// Placeholders until the modules of seams_startup.h land: nothing is
// configured, started or recorded; devices that cannot open say so by their
// result (no OpenGL context).
#include "frontend/seams_startup.h"

#define WEAK __attribute__((weak))

// ---- overlay pipeline
WEAK void overlay_startup_task(const char*, const OverlayStartup&, const std::string&,
                               const std::string&) {}
WEAK void autocompile_shutdown() {}
WEAK void overlay_autocapture_shutdown() {}
WEAK void overlay_capture_wait_pending() {}
WEAK void overlay_capture_write_json() {}
