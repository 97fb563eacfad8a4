// Text translation: the per-dispatch hook the machine core calls.
#pragma once
#include "core/cpu_state.h"

void text_xlate_on_dispatch(CPUState* ctx, u32 pc);
