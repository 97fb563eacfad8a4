// Placeholders until the netplay interface lands: never active.
#include "gpu/seams_netplay.h"

__attribute__((weak)) int psx_netplay_active() { return 0; }
__attribute__((weak)) u32 psx_netplay_rb_sticky_bb_pc() { return 0; }
