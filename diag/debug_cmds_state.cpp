// Debug commands: Core rings, PC probe, I/O-port traces, interrupt/timer/DMA and CD-ROM state.
#include "diag/debug_server_internal.h"

const debug_command g_debug_cmds_state[] = {
    {nullptr, nullptr},
};
