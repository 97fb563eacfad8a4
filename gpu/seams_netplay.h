// Netplay interface queries (netplay never starts in this system).
#pragma once
#include "platform/types.h"
#include "state/netplay.h"

u32 psx_netplay_rb_sticky_bb_pc();
