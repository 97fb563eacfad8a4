// Netplay interface queries (netplay never starts in this system).
#pragma once
#include "platform/types.h"

int psx_netplay_active();
u32 psx_netplay_rb_sticky_bb_pc();
