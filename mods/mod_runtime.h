// Mod runtime: the per-dispatch hook the machine core calls.
#pragma once
#include "platform/types.h"

void mod_runtime_on_dispatch(u32 pc);
