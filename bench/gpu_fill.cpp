// Fill rate of the software renderer in megapixels per second, each with
// its ratio to a ceiling measured in the same run on the same clock: plain
// stores of the very pixels the primitive covers, row span by row span in
// the same VRAM (same rows, same 2048-byte stride), with nothing computed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "gpu/gpu_sw_renderer.h"

namespace {

std::vector<u16> g_mem(1024 * 512);

struct Span {
  int y, x, n;
};

void setup_texture() {
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) g_mem[static_cast<size_t>(256 + y) * 1024 + 512 + x] = static_cast<u16>(x ^ y) | 1;
}

// The row spans one call of draw writes: found by drawing once over a
// background no primitive here can produce (0xFFFF).
template <class Draw>
std::vector<Span> spans_of(Draw draw) {
  std::fill(g_mem.begin(), g_mem.end(), 0xFFFF);
  setup_texture();
  draw();
  std::vector<Span> spans;
  for (int y = 0; y < 256; ++y) {
    const u16* row = &g_mem[static_cast<size_t>(y) * 1024];
    for (int x = 0; x < 512;) {
      if (row[x] == 0xFFFF) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < 512 && row[x] != 0xFFFF) ++x;
      spans.push_back({y, x0, x - x0});
    }
  }
  return spans;
}

// Megapixels per second of plain stores over the spans, on the clock the
// rasteriser is timed with.
double store_ceiling_mpix_per_s(const std::vector<Span>& spans, int pixels) {
  const auto t0 = std::chrono::steady_clock::now();
  int reps = 0;
  std::chrono::duration<double> dt{};
  do {
    const u16 value = static_cast<u16>(reps & 0x7FFF);
    for (const Span& sp : spans) std::fill_n(&g_mem[static_cast<size_t>(sp.y) * 1024 + sp.x], sp.n, value);
    benchmark::ClobberMemory();
    ++reps;
    dt = std::chrono::steady_clock::now() - t0;
  } while (dt.count() < 0.05);
  return static_cast<double>(pixels) * reps / dt.count() / 1e6;
}

template <class Draw>
void run(benchmark::State& state, Draw draw) {
  sw_renderer_set_scale(1);
  sw_renderer_init(g_mem.data());
  const std::vector<Span> spans = spans_of(draw);
  int pixels = 0;
  for (const Span& sp : spans) pixels += sp.n;
  std::fill(g_mem.begin(), g_mem.end(), 0);
  setup_texture();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    draw();
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double mpix = static_cast<double>(state.iterations()) * pixels / 1e6 / dt.count();
  const double ceiling = store_ceiling_mpix_per_s(spans, pixels);
  state.counters["pixels"] = pixels;
  state.counters["Mpix_per_s"] = mpix;
  state.counters["store_Mpix_per_s"] = ceiling;
  state.counters["ratio_to_stores"] = mpix / ceiling;
  state.SetLabel("ratio_to_stores = Mpix/s / plain stores of the same spans");
}

void BM_FlatTriangle(benchmark::State& s) {
  run(s, [] { sw_draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234); });
}
void BM_GouraudTriangle(benchmark::State& s) {
  run(s, [] { sw_draw_gouraud_triangle(0, 0, 0x001F, 256, 0, 0x03E0, 0, 256, 0x7C00); });
}
void BM_TexturedTriangle(benchmark::State& s) {
  sw_set_color_modulation(128, 128, 128, 0);
  run(s, [] {
    sw_draw_textured_triangle(0, 0, 0, 0, 256, 0, 255, 0, 0, 256, 0, 255, 0, 0, 2 << 7 | 8 | 1 << 4);
  });
}
void BM_BlendedTriangle(benchmark::State& s) {
  run(s, [] {
    sw_set_semi_transparency(1, 0);
    sw_draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234);
    sw_set_semi_transparency(0, 0);
  });
}
void BM_FlatRectangle(benchmark::State& s) {
  run(s, [] { sw_draw_flat_rect(0, 0, 256, 256, 0x1234); });
}
void BM_TexturedRectangle(benchmark::State& s) {
  sw_set_color_modulation(128, 128, 128, 0);
  run(s, [] { sw_draw_textured_rect(0, 0, 256, 256, 0, 0, 0, 0, 2 << 7 | 8 | 1 << 4); });
}

BENCHMARK(BM_FlatTriangle);
BENCHMARK(BM_GouraudTriangle);
BENCHMARK(BM_TexturedTriangle);
BENCHMARK(BM_BlendedTriangle);
BENCHMARK(BM_FlatRectangle);
BENCHMARK(BM_TexturedRectangle);

}  // namespace

BENCHMARK_MAIN();
