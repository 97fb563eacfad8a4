#include "state/psx_selfcheck.h"

// Never armed until the self-check is built.
int psx_selfcheck_enabled() { return 0; }
void psx_selfcheck_poll(CPUState*, u32) {}
