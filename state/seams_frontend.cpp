// Placeholders until the frontend service interface lands: nothing to
// restart and nothing shown.
#include "state/seams_frontend.h"

__attribute__((weak)) void psx_frontend_on_savestate_loaded() {}
__attribute__((weak)) void psx_frontend_on_savestate_notify(int, int, int) {}
__attribute__((weak)) void psx_frontend_on_rb_snap_loaded() {}
