// Cost of mixing one 44100 Hz stereo frame with all 24 voices playing
// (looping ADPCM at assorted pitches, Gaussian interpolation, envelopes,
// volume sweeps) and the reverb on, as a fraction of the real-time budget of
// one frame (1 / 44100 s = 22.7 us). Measured for frames rendered one per
// call (the SPU interrupt's 768-cycle pumps) and for a vblank's worth per
// call (735 frames).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "audio/spu.h"

namespace {

constexpr double kBudgetUs = 1e6 / 44100.0;

void busy_spu() {
  spu_init();
  u8* ram = spu_get_ram();
  // Eight blocks that loop (loop start on the first, end + repeat on the
  // last), with prediction filters and changing nibbles.
  for (u32 a = 0x1000; a < 0x1080; a += 16) {
    ram[a] = static_cast<u8>(0x10 * ((a >> 4) % 5) + 4);
    ram[a + 1] = a == 0x1000 ? 0x04 : a == 0x1070 ? 0x03 : 0x00;
    for (u32 k = 2; k < 16; ++k) ram[a + k] = static_cast<u8>(a * 13 + k * 37);
  }
  for (u32 v = 0; v < 24; ++v) {
    const u32 base = 0x1F801C00 + 16 * v;
    spu_write(base + 0x0, v % 3 == 0 ? 0x8000 | (0x20 + v) : 0x1800);  // some sweeping
    spu_write(base + 0x2, 0x1800);
    spu_write(base + 0x4, 0x0400 + v * 0x1A0);                         // 0.25 .. 1.6
    spu_write(base + 0x6, 0x1000 / 8);
    spu_write(base + 0x8, 0x8F4F);
    spu_write(base + 0xA, 0x5FC0 | (v & 0x1F));
  }
  // A typical hall: work area 0x60000 up, every tap in use.
  const u32 rev[][2] = {
      {0x1F801DA2, 0xC000}, {0x1F801DC0, 0x007D}, {0x1F801DC2, 0x005B}, {0x1F801DC4, 0x6D80},
      {0x1F801DC6, 0x54B8}, {0x1F801DC8, 0xBED0}, {0x1F801DCA, 0x0000}, {0x1F801DCC, 0x0000},
      {0x1F801DCE, 0xBA80}, {0x1F801DD0, 0x5800}, {0x1F801DD2, 0x5300}, {0x1F801DD4, 0x04D6},
      {0x1F801DD6, 0x0333}, {0x1F801DD8, 0x03F0}, {0x1F801DDA, 0x0227}, {0x1F801DDC, 0x0374},
      {0x1F801DDE, 0x01EF}, {0x1F801DE0, 0x0334}, {0x1F801DE2, 0x01B5}, {0x1F801DE4, 0x0000},
      {0x1F801DE6, 0x0000}, {0x1F801DE8, 0x0000}, {0x1F801DEA, 0x0000}, {0x1F801DEC, 0x0000},
      {0x1F801DEE, 0x0000}, {0x1F801DF0, 0x0000}, {0x1F801DF2, 0x0000}, {0x1F801DF4, 0x01B4},
      {0x1F801DF6, 0x0136}, {0x1F801DF8, 0x00B8}, {0x1F801DFA, 0x005C}, {0x1F801DFC, 0x8000},
      {0x1F801DFE, 0x8000}, {0x1F801D84, 0x3000}, {0x1F801D86, 0x3000},
  };
  for (const auto& r : rev) spu_write(r[0], r[1]);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801D98, 0xFFFF);  // every voice into the reverb
  spu_write(0x1F801D9A, 0x00FF);
  spu_write(0x1F801DAA, 0xC080);  // enabled, reverb writes on
  spu_write(0x1F801D88, 0xFFFF);
  spu_write(0x1F801D8A, 0x00FF);
}

void run(benchmark::State& state, int frames_per_call) {
  busy_spu();
  std::vector<s16> out(2 * static_cast<size_t>(frames_per_call));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    spu_render(out.data(), frames_per_call);
    benchmark::DoNotOptimize(out.data());
    // Keep all voices playing: re-key any that a release ended.
    SpuDebugInfo d;
    spu_debug_info(&d);
    if (d.active_mask != 0xFFFFFF) spu_write(0x1F801D88, 0xFFFF);
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double us = dt.count() * 1e6 / (static_cast<double>(state.iterations()) * frames_per_call);
  state.counters["us_per_frame"] = us;
  state.counters["fraction_of_22_7us_budget"] = us / kBudgetUs;
}

void BM_SpuMixOneFramePerCall(benchmark::State& s) { run(s, 1); }
void BM_SpuMixVblankPerCall(benchmark::State& s) { run(s, 735); }

}  // namespace

BENCHMARK(BM_SpuMixOneFramePerCall);
BENCHMARK(BM_SpuMixVblankPerCall);
BENCHMARK_MAIN();
