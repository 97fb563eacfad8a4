#include "state/netplay.h"

// No netplay session is ever active.
int psx_netplay_active() { return 0; }
