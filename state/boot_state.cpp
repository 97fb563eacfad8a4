#include "state/boot_state.h"

// No capture path is ever armed yet.
void boot_state_trigger_capture(CPUState*) {}
