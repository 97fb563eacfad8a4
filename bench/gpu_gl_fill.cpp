// Fill rate of the OpenGL renderer (Mesa llvmpipe under a private Xvfb) for
// the software fill benchmark's scenes, beside the software rasteriser's
// measured in the same run: ratio_gl_to_sw = GL Mpix/s / software Mpix/s.
// Under llvmpipe this is a ratio between two CPU paths, not a GPU figure.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <vector>

#include "tests/render_gl/gl_support.h"

namespace {

using Backend = const RendererBackend*;

// Pixels covered by one primitive of each kind below.
constexpr int kTriPixels = 256 * 256 / 2;
constexpr int kRectPixels = 256 * 256;
constexpr int kBurst = 16;  // primitives per GL submission, then a finish

std::vector<u16> g_sw_mem(1024 * 512), g_gl_mem(1024 * 512);

void setup(Backend b, std::vector<u16>& mem) {
  b->init(mem.data());
  gltest::reset_state(b);
  std::vector<u16> tex(256 * 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) tex[static_cast<size_t>(y) * 256 + x] = static_cast<u16>(x ^ y) | 1;
  b->vram_transfer_in(512, 256, 256, 256, tex.data());
}

// Software Mpix/s of the same scene, measured now for at least 0.1 s.
template <class Draw>
double software_mpix_per_s(int pixels, Draw draw) {
  sw_renderer_set_scale(1);
  setup(&SW_BACKEND, g_sw_mem);
  const auto t0 = std::chrono::steady_clock::now();
  long calls = 0;
  std::chrono::duration<double> dt{};
  do {
    for (int i = 0; i < kBurst; ++i) draw(&SW_BACKEND);
    calls += kBurst;
    dt = std::chrono::steady_clock::now() - t0;
  } while (dt.count() < 0.1);
  return static_cast<double>(calls) * pixels / 1e6 / dt.count();
}

template <class Draw>
void run(benchmark::State& state, int pixels, Draw draw) {
  if (!gltest::start_pipeline(1)) {
    state.SkipWithError(gltest::host().error.empty() ? "GL pipeline did not start" : gltest::host().error.c_str());
    return;
  }
  const double sw = software_mpix_per_s(pixels, draw);
  Backend gl = gl_backend_get();
  setup(gl, g_gl_mem);
  gl_renderer_flush_cpu_uploads();
  glFinish();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) draw(gl);
    gl_renderer_flush_cpu_uploads();
    glFinish();
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double mpix = static_cast<double>(state.iterations()) * kBurst * pixels / 1e6 / dt.count();
  gltest::unbind_vram();
  state.counters["gl_Mpix_per_s"] = mpix;
  state.counters["sw_Mpix_per_s"] = sw;
  state.counters["ratio_gl_to_sw"] = mpix / sw;
  state.SetLabel("ratio_gl_to_sw = GL Mpix/s / software Mpix/s, same scene, same run");
}

void BM_GlFlatTriangle(benchmark::State& s) {
  run(s, kTriPixels, [](Backend b) { b->draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234); });
}
void BM_GlGouraudTriangle(benchmark::State& s) {
  run(s, kTriPixels, [](Backend b) { b->draw_gouraud_triangle(0, 0, 0x001F, 256, 0, 0x03E0, 0, 256, 0x7C00); });
}
void BM_GlTexturedTriangle(benchmark::State& s) {
  run(s, kTriPixels, [](Backend b) {
    b->draw_textured_triangle(0, 0, 0, 0, 256, 0, 255, 0, 0, 256, 0, 255, 0, 0, 2 << 7 | 8 | 1 << 4);
  });
}
void BM_GlBlendedTriangle(benchmark::State& s) {
  run(s, kTriPixels, [](Backend b) {
    b->set_semi_transparency(1, 0);
    b->draw_flat_triangle(0, 0, 256, 0, 0, 256, 0x1234);
    b->set_semi_transparency(0, 0);
  });
}
void BM_GlFlatRectangle(benchmark::State& s) {
  run(s, kRectPixels, [](Backend b) { b->draw_flat_rect(0, 0, 256, 256, 0x1234); });
}
void BM_GlTexturedRectangle(benchmark::State& s) {
  run(s, kRectPixels, [](Backend b) { b->draw_textured_rect(0, 0, 256, 256, 0, 0, 0, 0, 2 << 7 | 8 | 1 << 4); });
}

BENCHMARK(BM_GlFlatTriangle);
BENCHMARK(BM_GlGouraudTriangle);
BENCHMARK(BM_GlTexturedTriangle);
BENCHMARK(BM_GlBlendedTriangle);
BENCHMARK(BM_GlFlatRectangle);
BENCHMARK(BM_GlTexturedRectangle);

}  // namespace

BENCHMARK_MAIN();
