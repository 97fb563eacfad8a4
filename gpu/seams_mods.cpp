// Placeholders until the mod runtime and text translation land: no plan,
// no VRAM patches.
#include "gpu/seams_mods.h"

extern "C" __attribute__((weak)) void mod_runtime_on_vblank() {}
__attribute__((weak)) void text_xlate_vram_upload(int, int, int, int) {}
