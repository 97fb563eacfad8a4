// Text translation: the per-dispatch hook the machine core calls and the
// debug server's status view.
#pragma once
#include "core/cpu_state.h"

void text_xlate_on_dispatch(CPUState* ctx, u32 pc);
int text_xlate_debug_json(const char* view, char* buf, int size);
