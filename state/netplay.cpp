#include "state/netplay.h"

// No netplay session is ever active.
int psx_netplay_active() { return 0; }
void psx_netplay_poll_snap(CPUState*, u32) {}
void psx_rewind_poll(CPUState*, u32) {}
int psx_netplay_rb_recover_null_pc(CPUState*, u32*) { return 0; }
