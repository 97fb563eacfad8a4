// Debug commands: GPU command traces, MDEC, OpenGL probes, SPU/audio, serial-port traces.
#include "diag/debug_server_internal.h"

const debug_command g_debug_cmds_media[] = {
    {nullptr, nullptr},
};
