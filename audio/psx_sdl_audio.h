// Host audio pump: turns the guest time that passed since its last call into
// SPU frames (768 guest cycles per 44100 Hz frame) and renders them. The
// guest clock calls it at every vblank and, while the SPU interrupt is
// enabled, at every multiple of 768 cycles (installed with
// psx_set_midframe_audio_pump), so the SPU advances with guest time and
// never from the host's audio thread. Main thread only.
#pragma once
#include "platform/types.h"

// 0 normal, 1 muted (the pump does nothing), 2 sink (render, drop output);
// the per-vblank step sets it.
extern int s_audio_gate;
// Set after a save-state load: the next pump restarts its cycle base and
// renders nothing.
extern int g_audio_cycle_resync;
// Frames rendered and dropped by sink pumps.
extern u64 g_turbo_audio_sink_frames;
// The pump's render buffer (stereo frames); the vblank step's mute render
// uses it too.
constexpr int kSdlAudioBufFrames = 2048;
extern s16 sdl_audio_buf[2 * kSdlAudioBufFrames];

// Renders the frames the guest clock owes, at most 2048 per call (time
// beyond that is dropped). The first call only sets the cycle base.
void sdl_audio_pump(bool sink);
// The mid-frame hook: nothing, a sink pump or a normal pump by s_audio_gate.
void sdl_audio_pump_midframe();
