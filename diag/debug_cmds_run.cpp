// Debug commands: Input, run control, frame ring, screenshots, widescreen tuning, GPU/GTE state.
#include "diag/debug_server_internal.h"

const debug_command g_debug_cmds_run[] = {
    {nullptr, nullptr},
};
