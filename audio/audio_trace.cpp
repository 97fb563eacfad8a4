// No audio trace yet: events are dropped.
#include "audio/audio_trace.h"

__attribute__((weak)) void audio_trace_event(u32, u32, u32) {}
