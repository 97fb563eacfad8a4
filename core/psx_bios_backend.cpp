#include "core/psx_bios_backend.h"

s32 g_psx_dispatch_depth = 0;
s32 g_psx_call_bail = 0;
