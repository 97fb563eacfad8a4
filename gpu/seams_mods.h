// Text translation hook the GPU calls; gpu/seams_mods.cpp holds its
// placeholder until text translation lands. The mod runtime's vblank hook
// lives in mods/mod_runtime.h.
#pragma once
#include "mods/mod_runtime.h"

void text_xlate_vram_upload(int x, int y, int w, int h);
