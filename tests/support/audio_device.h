// The host audio device for tests: SDL's audio subsystem (pick the driver
// with SDL_AUDIODRIVER, e.g. "dummy", whose thread still runs the callback),
// the device opened and the ring made ready the way the start-up does it,
// and a producer that paces itself to the consumer.
#pragma once
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "frontend/host_window.h"

namespace testsupport {

// How many more callbacks reach the ring (-1: all). A gated callback hears
// silence and pulls nothing, so a producer that lets the consumer through
// one callback at a time never has its ring drained below the target, how
// late ever the scheduler wakes its own thread.
inline std::atomic<int> g_ring_pulls_allowed{-1};

inline void gated_ring_callback(void* user, Uint8* buffer, int bytes) {
  int n = g_ring_pulls_allowed.load();
  while (n != 0) {
    if (n < 0 || g_ring_pulls_allowed.compare_exchange_weak(n, n - 1)) {
      sdl_drc_callback(user, buffer, bytes);
      return;
    }
  }
  std::memset(buffer, 0, static_cast<size_t>(bytes));
}

// Ring mode: the callback, a frequency change allowed, the ring for 44100
// Hz in and the obtained rate out. The device stays paused (resume it with
// psx_sdl_audio_resume). False when SDL or the device would not open.
inline bool open_ring_device(int freq) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  g_ring_pulls_allowed.store(-1);
  PsxAudioSpec want{freq, AUDIO_S16SYS, 2, 1024, 1, gated_ring_callback, nullptr};
  PsxAudioSpec got{};
  sdl_audio_device = psx_sdl_audio_open(&want, &got);
  if (sdl_audio_device == 0) return false;
  RabConfig c;
  rab_config_defaults(&c);
  c.input_rate = kSpuOutputRate;
  c.output_rate = got.freq;
  if (rab_init(&s_drc, &c) != 0) return false;
  s_drc_ready = true;
  g_audio_host_rate = got.freq;
  audio_trace_set_tap_rate(2, got.freq);
  return true;
}

// Legacy mode: SDL's queue, no callback, no frequency change. Returns the
// obtained frequency, 0 when nothing opened. Paused.
inline int open_queue_device(int freq) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
  PsxAudioSpec want{freq, AUDIO_S16SYS, 2, 1024, 0, nullptr, nullptr};
  PsxAudioSpec got{};
  sdl_audio_device = psx_sdl_audio_open(&want, &got);
  if (sdl_audio_device == 0) return 0;
  g_audio_host_rate = got.freq;
  audio_trace_set_tap_rate(2, got.freq);
  return got.freq;
}

// As the shutdown does it: the device first (its thread stops), then the ring.
inline void close_audio_device() {
  sdl_audio_close_output();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Producer paced to consumer, for tests whose guest time runs at any speed.
// The caller holds the device lock while it produces, so the callback cannot
// drain the ring under a slow producer; once the ring holds more than
// `above_ms` past its target, the lock is let go for one callback at a time
// until the ring is back at the target (one callback takes far less than
// `above_ms`). False when a callback took longer than `timeout_ms` (the
// consumer stalled); the lock is held again either way, and the callbacks
// stay gated from the first pace on.
inline bool pace_to_consumer(double above_ms, int timeout_ms) {
  const double target = s_drc.config.target_fill_ms;
  if (rab_fill_ms(&s_drc) <= target + above_ms) return true;
  bool ok = true;
  while (ok && rab_fill_ms(&s_drc) > target) {
    g_ring_pulls_allowed.store(1);
    psx_sdl_audio_unlock(sdl_audio_device);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (g_ring_pulls_allowed.load() != 0) {
      if (std::chrono::steady_clock::now() > until) {
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    psx_sdl_audio_lock(sdl_audio_device);
    g_ring_pulls_allowed.store(0);
  }
  return ok;
}

}  // namespace testsupport
