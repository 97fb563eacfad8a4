// Audio diagnostics: the PCM taps (0 SPU output, 1 CD audio into the SPU,
// 2 host device, 3 the SPU's voice-only mix) and the typed event ring
// (1 SPU register write, 7 CD push, 8 SPU DMA write of a words at address b,
// 11 SPU DMA read, ...).
#pragma once
#include "platform/types.h"

void audio_trace_event(u32 kind, u32 a, u32 b);
// Appends count interleaved stereo frames to a tap.
void audio_trace_pcm(u32 tap, const s16* frames, s32 count);
