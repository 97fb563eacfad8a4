// Text translation: tables of Shift-JIS source texts and their translations
// (the ".toml" files of the "translations" folder), applied to the texts the
// game passes to its functions, to texts at fixed addresses and to images it
// uploads to VRAM. Everything runs on the emulation thread.
#pragma once
#include "core/cpu_state.h"

// Start-up: language (PSX_LANG wins), table folder base/"translations",
// capture switch PSX_XLATE_CAPTURE; then the tables load.
void text_xlate_init(const char* base, const char* lang);
// A new language (PSX_LANG still wins) reloads the tables.
void text_xlate_set_language(const char* lang);
// Every dispatch, after the mod runtime's hook: argument texts a0..a3.
void text_xlate_on_dispatch(CPUState* cpu, u32 target);
// After a CPU-to-VRAM upload of this rectangle.
void text_xlate_vram_upload(int x, int y, int w, int h);
// One JSON text for the view (null: "stats"); its length, 0 without room.
int text_xlate_debug_json(const char* view, char* buf, int size);
