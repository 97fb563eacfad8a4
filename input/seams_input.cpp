// Weak placeholders for seams_input.h, until the self-check and netplay
// provide the real ones.
#include "input/seams_input.h"

__attribute__((weak)) void psx_selfcheck_note_pad(int, u16, u8, u8, u8, u8, int) {}

__attribute__((weak)) int psx_netplay_active() { return 0; }
__attribute__((weak)) int psx_start_bisect_enabled() { return 0; }
__attribute__((weak)) void psx_start_bisect_log(const char*, u32, int, int, int, int, int, int,
                                                int) {}
__attribute__((weak)) int psx_start_consumer_enabled() { return 0; }
__attribute__((weak)) u32 psx_start_consumer_offline_frame() { return 0; }
__attribute__((weak)) void psx_start_consumer_note(int, u32, u16) {}
