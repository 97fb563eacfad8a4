// Audio diagnostics: the typed event ring (8 = SPU DMA write of a words at
// address b, 11 = SPU DMA read).
#pragma once
#include "platform/types.h"

void audio_trace_event(u32 kind, u32 a, u32 b);
