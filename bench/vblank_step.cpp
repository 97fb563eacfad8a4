// Cost of one per-vblank frontend step with software presentation (SDL's
// 2-D renderer on the dummy video driver, its software renderer) at internal
// scale 1 and 4, printed as milliseconds and as a fraction of the 16.68 ms
// NTSC frame it has to fit in.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>

#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "render_gl/vblank_step.h"

namespace {

constexpr double kFrameMs = 1000.0 / 59.94;

void gp0(std::initializer_list<u32> words) {
  for (u32 w : words) gpu_write_gp0(w);
}

// The start-up's software road at a scale: window, renderer, texture and
// staging buffer; a 320 x 240 display with a picture in it.
bool open_road(int scale) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  g_video_scale = scale;
  sdl_window = SDL_CreateWindow("bench", 0, 0, 1280, 960, SDL_WINDOW_HIDDEN);
  sdl_renderer = sdl_window ? SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  if (!sdl_renderer) return false;
  g_logical_w = 640 * scale;
  SDL_RenderSetLogicalSize(sdl_renderer, 640 * scale, 480 * scale);
  sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  640 * scale, 576 * scale);
  sdl_pixel_buf = static_cast<u32*>(std::malloc(size_t(scale) * scale * 1474560));
  gr_set_backend(0);
  gpu_init();
  gr_set_scale(scale);
  gpu_write_gp1(0x08000001);
  gpu_write_gp1(0x06000000 | 0x260 | 0xC60 << 12);
  gpu_write_gp1(0x07000000 | 16 | 256 << 10);
  gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000});
  gp0({0x02800000, 0, 320 | 240 << 16});
  gp0({0x2000F800, 40 | 20 << 16, 300 | 40 << 16, 160 | 220 << 16});
  gpu_write_gp1(0x03000000);
  g_frame_period_ms = 0;  // the step's own cost, without the pacing wait
  return sdl_texture && sdl_pixel_buf;
}

void close_road() {
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(sdl_window);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  sdl_window = nullptr;
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
  gr_set_scale(1);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void BM_VblankStepSoftware(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  if (!open_road(scale)) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) sdl_vblank_present();
  const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
  const double ms = dt.count() / static_cast<double>(state.iterations());
  state.counters["ms_per_step"] = ms;
  state.counters["fraction_of_16.7ms_frame"] = ms / kFrameMs;
  close_road();
}
BENCHMARK(BM_VblankStepSoftware)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
