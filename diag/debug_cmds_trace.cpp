// Debug commands: Restore/thread/register traces, dispatch statistics, overlays, log freeze.
#include "diag/debug_server_internal.h"

const debug_command g_debug_cmds_trace[] = {
    {nullptr, nullptr},
};
