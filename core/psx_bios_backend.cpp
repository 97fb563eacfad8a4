#include "core/psx_bios_backend.h"

s32 g_psx_dispatch_depth = 0;
s32 g_psx_call_bail = 0;

#include "core/psx_translated.h"

// Falling through into the next game function stays in the dispatcher
// until the game image's text checks exist.
int psx_game_text_native_ok(u32) { return 0; }
