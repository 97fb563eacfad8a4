// Cost of the host audio ring per 1,024 stereo frames: a push of 44100 Hz
// SPU frames (main thread) and a pull through the 32-tap polyphase resampler
// to a 48000 Hz device (the audio thread's callback size), each as a
// fraction of the real-time span those frames cover (1,024 frames at 44100
// Hz = 23.2 ms pushed; at 48000 Hz = 21.3 ms pulled).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/psx_sdl_audio.h"

namespace {

constexpr int kFrames = 1024;

std::vector<s16> tone(int frames) {
  std::vector<s16> f(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
    f[2 * i] = f[2 * i + 1] = static_cast<s16>(12000 * std::sin(i * 0.142));
  return f;
}

void init(RabState& s) {
  RabConfig c;
  rab_config_defaults(&c);
  c.input_rate = 44100.0;
  c.output_rate = 48000.0;
  rab_init(&s, &c);
}

void report(benchmark::State& state, std::chrono::steady_clock::time_point t0, double span_us) {
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double us = dt.count() * 1e6 / static_cast<double>(state.iterations());
  state.counters["us_per_1024_frames"] = us;
  state.counters["fraction_of_real_time"] = us / span_us;
}

void BM_RingPush1024(benchmark::State& state) {
  RabState s{};
  init(s);
  const std::vector<s16> in = tone(kFrames);
  std::vector<s16> out(2 * kFrames);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rab_push(&s, in.data(), kFrames);
    benchmark::DoNotOptimize(s.ring);
    // Keep the ring from filling: drop what was pushed (not timed as a pull).
    s.read_position.store(s.read_position.load() + kFrames);
  }
  report(state, t0, kFrames * 1e6 / 44100.0);
  rab_free(&s);
}

void BM_RingPull1024Resampled(benchmark::State& state) {
  RabState s{};
  init(s);
  const std::vector<s16> in = tone(kFrames);
  std::vector<s16> out(2 * kFrames);
  for (int i = 0; i < 9; ++i) rab_push(&s, in.data(), kFrames);  // past the 180 ms start
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration refill{};
  for (auto _ : state) {
    rab_pull(&s, out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
    // Keep the fill at its target; the push is taken off the time.
    const auto r0 = std::chrono::steady_clock::now();
    while (rab_fill_ms(&s) < 200.0) rab_push(&s, in.data(), kFrames);
    refill += std::chrono::steady_clock::now() - r0;
  }
  report(state, t0 + refill, kFrames * 1e6 / 48000.0);
  state.counters["underrun_frames"] = static_cast<double>(s.underrun_frames.load());
  rab_free(&s);
}

}  // namespace

BENCHMARK(BM_RingPush1024);
BENCHMARK(BM_RingPull1024Resampled);
BENCHMARK_MAIN();
