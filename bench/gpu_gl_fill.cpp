// Fill rate of the OpenGL renderer (Mesa llvmpipe under a private Xvfb) for
// the software fill benchmark's scenes, beside the software rasteriser's
// measured in the same run: ratio_gl_to_sw = GL Mpix/s / software Mpix/s.
// Under llvmpipe this is a ratio between two CPU paths, not a GPU figure.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "render_gl/gpu_gl_renderer.h"
#include "tests/support/xvfb.h"

namespace {

using Backend = const RendererBackend*;

// Pixels covered by one primitive of each kind below.
constexpr int kTriPixels = 256 * 256 / 2;
constexpr int kRectPixels = 256 * 256;
constexpr int kBurst = 16;  // primitives per GL submission, then a finish

std::vector<u16> g_sw_mem(1024 * 512), g_gl_mem(1024 * 512);

struct GlHost {
  std::unique_ptr<testsupport::XvfbDisplay> x;
  SDL_Window* window = nullptr;
  std::string error;
  bool ready = false;
};

GlHost& host() {
  static GlHost h = [] {
    GlHost g;
    g.x = std::make_unique<testsupport::XvfbDisplay>(640, 480);
    if (!g.x->ok()) {
      g.error = g.x->error();
      return g;
    }
    setenv("DISPLAY", g.x->name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      g.error = SDL_GetError();
      return g;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    g.window = SDL_CreateWindow("gl-fill-bench", 0, 0, 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!g.window) {
      g.error = SDL_GetError();
      return g;
    }
    glb_set_scale(1);
    g.ready = gl_renderer_init_context(g.window) != 0;
    if (!g.ready) g.error = "GL pipeline did not start";
    return g;
  }();
  return h;
}

void setup(Backend b, std::vector<u16>& mem) {
  b->init(mem.data());
  b->set_mask_bits(0, 0);
  b->set_semi_transparency(0, 0);
  b->set_texture_window(0);
  b->set_color_modulation(128, 128, 128, 0);
  b->set_draw_area(0, 0, 1023, 511);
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
  GlHost& h = host();
  if (!h.ready) {
    state.SkipWithError(h.error.c_str());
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
  gl->init(nullptr);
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
