// Boot-state capture: the services the machine core uses.
#pragma once
#include "core/cpu_state.h"

void boot_state_trigger_capture(CPUState* ctx);
