// Placeholder until the rollback query lands: no sticky basic block.
#include "gpu/seams_netplay.h"

__attribute__((weak)) u32 psx_netplay_rb_sticky_bb_pc() { return 0; }
