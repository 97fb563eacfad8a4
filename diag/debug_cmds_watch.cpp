// Debug commands: CD-ROM reads, byte watchpoints, write traces, call focus, freeze check.
#include "diag/debug_server_internal.h"

const debug_command g_debug_cmds_watch[] = {
    {nullptr, nullptr},
};
