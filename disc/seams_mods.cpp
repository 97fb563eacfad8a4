// Weak placeholder for the mod runtime's disc patching, until mods/ provides
// the real one: with no mod plan active nothing is patched.
#include "disc/seams_mods.h"

extern "C" __attribute__((weak)) void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, int) {}
