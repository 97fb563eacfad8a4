#include "state/savestate.h"

// No save or load is ever pending yet.
void savestate_poll(CPUState*, u32) {}
