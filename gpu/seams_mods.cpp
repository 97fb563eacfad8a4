// Placeholder until text translation lands: no VRAM patches.
#include "gpu/seams_mods.h"

__attribute__((weak)) void text_xlate_vram_upload(int, int, int, int) {}
