// Fill rate of the software renderer in megapixels per second, each with
// its ratio to a plain memset of the same number of 16-bit pixels (the
// bandwidth ceiling), measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gpu/gpu_sw_renderer.h"

namespace {

std::vector<u16> g_mem(1024 * 512);

// Pixels covered by one primitive of each kind below.
constexpr int kTriPixels = 256 * 256 / 2;
constexpr int kRectPixels = 256 * 256;

double memset_mpix_per_s(int pixels) {
  std::vector<u16> buf(static_cast<size_t>(pixels));
  const auto t0 = std::chrono::steady_clock::now();
  int reps = 0;
  std::chrono::duration<double> dt{};
  do {
    std::memset(buf.data(), reps & 0xFF, buf.size() * sizeof(u16));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    ++reps;
    dt = std::chrono::steady_clock::now() - t0;
  } while (dt.count() < 0.05);
  return static_cast<double>(pixels) * reps / dt.count() / 1e6;
}

void setup_texture() {
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) g_mem[static_cast<size_t>(256 + y) * 1024 + 512 + x] = static_cast<u16>(x ^ y) | 1;
}

template <class Draw>
void run(benchmark::State& state, int pixels_per_call, Draw draw) {
  sw_renderer_set_scale(1);
  sw_renderer_init(g_mem.data());
  setup_texture();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    draw();
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double mpix = static_cast<double>(state.iterations()) * pixels_per_call / 1e6 / dt.count();
  // Ratio to memset measured now, on the same amount of pixels per call.
  const double ceiling = memset_mpix_per_s(pixels_per_call);
  state.counters["Mpix_per_s"] = mpix;
  state.counters["memset_Mpix_per_s"] = ceiling;
  state.counters["ratio_to_memset"] = mpix / ceiling;
}

void BM_FlatTriangle(benchmark::State& s) {
  run(s, kTriPixels, [] { sw_draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234); });
}
void BM_GouraudTriangle(benchmark::State& s) {
  run(s, kTriPixels, [] { sw_draw_gouraud_triangle(0, 0, 0x001F, 256, 0, 0x03E0, 0, 256, 0x7C00); });
}
void BM_TexturedTriangle(benchmark::State& s) {
  sw_set_color_modulation(128, 128, 128, 0);
  run(s, kTriPixels, [] {
    sw_draw_textured_triangle(0, 0, 0, 0, 256, 0, 255, 0, 0, 256, 0, 255, 0, 0, 2 << 7 | 8 | 1 << 4);
  });
}
void BM_BlendedTriangle(benchmark::State& s) {
  run(s, kTriPixels, [] {
    sw_set_semi_transparency(1, 0);
    sw_draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234);
    sw_set_semi_transparency(0, 0);
  });
}
void BM_FlatRectangle(benchmark::State& s) {
  run(s, kRectPixels, [] { sw_draw_flat_rect(0, 0, 256, 256, 0x1234); });
}
void BM_TexturedRectangle(benchmark::State& s) {
  sw_set_color_modulation(128, 128, 128, 0);
  run(s, kRectPixels, [] { sw_draw_textured_rect(0, 0, 256, 256, 0, 0, 0, 0, 2 << 7 | 8 | 1 << 4); });
}

BENCHMARK(BM_FlatTriangle);
BENCHMARK(BM_GouraudTriangle);
BENCHMARK(BM_TexturedTriangle);
BENCHMARK(BM_BlendedTriangle);
BENCHMARK(BM_FlatRectangle);
BENCHMARK(BM_TexturedRectangle);

}  // namespace

BENCHMARK_MAIN();
