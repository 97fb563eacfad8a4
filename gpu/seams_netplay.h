// Netplay rollback query the vblank step uses (netplay never starts in this
// system); placeholder in seams_netplay.cpp.
#pragma once
#include "platform/types.h"

u32 psx_netplay_rb_sticky_bb_pc();
