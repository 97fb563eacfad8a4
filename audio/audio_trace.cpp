// No audio trace yet: events and tap frames are dropped.
#include "audio/audio_trace.h"

__attribute__((weak)) void audio_trace_event(u32, u32, u32) {}
__attribute__((weak)) void audio_trace_pcm(u32, const s16*, s32) {}
