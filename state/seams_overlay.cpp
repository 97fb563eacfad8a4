// Placeholders until the overlay pipeline lands: the freeze flag is kept so
// that the self-check's lines report it; nothing is ever registered.
#include "state/seams_overlay.h"

namespace {
int s_load_frozen = 0;
}

__attribute__((weak)) void overlay_loader_set_load_freeze(int on) { s_load_frozen = on ? 1 : 0; }
__attribute__((weak)) int overlay_loader_load_frozen() { return s_load_frozen; }
__attribute__((weak)) void overlay_loader_clear_lazy_miss() {}
__attribute__((weak)) int overlay_loader_registered_count() { return 0; }
