// Host audio pump, guest-clock side: elapsed cycles to SPU frames.
#include "audio/psx_sdl_audio.h"

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/cpu_state.h"

namespace {
constexpr u64 kCyclesPerFrame = 768;  // 33,868,800 / 44,100
constexpr s32 kMaxFrames = kSdlAudioBufFrames;

u64 s_last_pumped = 0;  // 0: not set yet
u64 s_cycle_carry = 0;
}  // namespace

s16 sdl_audio_buf[2 * kSdlAudioBufFrames];

int s_audio_gate = 0;
int g_audio_cycle_resync = 0;
u64 g_turbo_audio_sink_frames = 0;

void sdl_audio_pump(bool sink) {
  if (g_audio_cycle_resync) {
    s_last_pumped = psx_cycle_count;
    s_cycle_carry = 0;
    g_audio_cycle_resync = 0;
    return;
  }
  const u64 now = psx_cycle_count;
  if (s_last_pumped == 0) s_last_pumped = now;
  const u64 elapsed = now + s_cycle_carry - s_last_pumped;
  s_last_pumped = now;
  u64 frames = elapsed / kCyclesPerFrame;
  s_cycle_carry = elapsed % kCyclesPerFrame;
  if (frames == 0) return;
  if (frames > kMaxFrames) {
    // Too far behind to catch up audibly: the rest of the time is dropped.
    frames = kMaxFrames;
    s_cycle_carry = 0;
  }
  const s32 n = static_cast<s32>(frames);
  audio_trace_event(2, static_cast<u32>(n), 0);
  spu_render(sdl_audio_buf, n);
  if (sink) {
    g_turbo_audio_sink_frames += frames;
    audio_trace_event(10, static_cast<u32>(n), 0);
  }
  // No host device is attached here: the frames are rendered and dropped.
}

void sdl_audio_pump_midframe() {
  if (s_audio_gate == 1) return;
  sdl_audio_pump(s_audio_gate == 2);
}
