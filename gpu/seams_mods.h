// Mod runtime and text translation hooks the GPU calls.
#pragma once

extern "C" void mod_runtime_on_vblank();
void text_xlate_vram_upload(int x, int y, int w, int h);
