// Stand-ins for the netplay interface the drive's bisect line asks, until
// the save-state issue's state/psx_netplay lands (then this file goes).
#include "platform/types.h"

int psx_netplay_cd_bisect_active() { return 0; }
u32 psx_netplay_sim_tick() { return 0; }
