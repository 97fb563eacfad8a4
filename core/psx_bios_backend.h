// BIOS backends and the dispatch loop.
#pragma once
#include "platform/types.h"

// Nesting of translated calls made by the dispatcher.
extern s32 g_psx_dispatch_depth;
// A nested call came back on the wrong host frame: unwinding is under way.
extern s32 g_psx_call_bail;
