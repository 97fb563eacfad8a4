#include "render_gl/vblank_step.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"
#include "diag/device_trace.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "render_gl/present_rings.h"
#include "platform/env.h"
#include "render_gl/vblank_diag.h"
#include "input/sio.h"

namespace {

nlohmann::json debug_reply(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t n = 0;
  const char* text = debug_server_response(&n);
  return nlohmann::json::parse(std::string(text, n));
}

// Headless steps with the debug server's state in place (or not): what the
// step hands the guest's port 1 and what it records.
class VblankStepDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    g_headless = 1;
    gr_set_backend(0);
    gpu_init();
    debug_reply(R"({"cmd":"clear_input","id":1})");
    debug_reply(R"({"cmd":"input_route_clear","id":1})");
    debug_reply(R"({"cmd":"turbo","enabled":0,"id":1})");
    debug_server_set_cpu(&cpu_);
    debug_frame_record_init_from_env();
    debug_frame_record_alloc();  // as the server's start does
    debug_frame_ring_init();
    g_debug_server_live = 0;
  }
  void TearDown() override {
    debug_reply(R"({"cmd":"clear_input","id":1})");
    debug_reply(R"({"cmd":"input_route_clear","id":1})");
    g_debug_server_live = 0;
    debug_server_set_cpu(nullptr);
    debug_frame_ring_reset_for_tests();
    g_headless = 0;
  }
  // One step; the word port 1 then holds.
  int step() {
    sdl_vblank_present();
    return sio_get_pad_buttons_slot(0);
  }
  CPUState cpu_{};
};

TEST_F(VblankStepDebug, PressReachesPortOneForItsFramesOnly) {
  g_debug_server_live = 1;
  ASSERT_EQ(debug_reply(R"({"cmd":"press","buttons":"0xBFFF","frames":2,"lx":0,"id":2})")["ok"], true);
  EXPECT_EQ(step(), 0xBFFF);
  u8 sticks[4] = {};
  sio_get_pad_sticks(0, sticks);
  EXPECT_EQ(sticks[0], 0);
  EXPECT_EQ(sticks[1], 0x80);
  EXPECT_EQ(step(), 0xBFFF);
  EXPECT_EQ(step(), 0xFFFF) << "a 2-frame press lasts two frames";
  EXPECT_EQ(debug_reply(R"({"cmd":"pad_status","id":3})")["override"], -1);
}

// Headless there are no host pads to overwrite what was injected: the
// step itself must leave port 1 (and 2) at rest once the server holds
// nothing.
TEST_F(VblankStepDebug, ClearInputEndsEverythingInjected) {
  g_debug_server_live = 1;
  ASSERT_EQ(debug_reply(R"({"cmd":"set_input","buttons":"0xBFFF","lx":0,"ry":255,"id":2})")["ok"], true);
  EXPECT_EQ(step(), 0xBFFF);
  u8 sticks[4] = {};
  sio_get_pad_sticks(0, sticks);
  EXPECT_EQ(std::vector<int>(sticks, sticks + 4), (std::vector<int>{0, 0x80, 0x80, 255}));
  ASSERT_EQ(debug_reply(R"({"cmd":"clear_input","id":3})")["ok"], true);
  EXPECT_EQ(step(), 0xFFFF);
  for (int slot = 0; slot < 2; ++slot) {
    sio_get_pad_sticks(slot, sticks);
    EXPECT_EQ(std::vector<int>(sticks, sticks + 4), (std::vector<int>{0x80, 0x80, 0x80, 0x80})) << slot;
    EXPECT_EQ(sio_get_pad_buttons_slot(slot), 0xFFFF) << slot;
  }
}

// Each of set_input's sixteen bits reaches port 1 where it was given, as
// given (0 = pressed): one button pressed at a time, then words mixing both
// bytes.
TEST_F(VblankStepDebug, SetInputGivesPortOneAllSixteenBits) {
  g_debug_server_live = 1;
  std::vector<u32> words;
  for (int bit = 0; bit < 16; ++bit) words.push_back(0xFFFFu ^ (1u << bit));
  words.push_back(0x1234);
  words.push_back(0xA55A);
  for (u32 w : words) {
    char request[80], text[8];
    std::snprintf(request, sizeof request, R"({"cmd":"set_input","buttons":"0x%04X","id":2})", w);
    std::snprintf(text, sizeof text, "0x%04X", w);
    SCOPED_TRACE(text);
    ASSERT_EQ(debug_reply(request)["ok"], true);
    ASSERT_EQ(step(), static_cast<int>(w));
    ASSERT_EQ(debug_reply(R"({"cmd":"pad_status","id":3})")["pad"], text);
  }
}

// A stick given with set_input holds frame after frame, through requests
// that leave the override alone, up to the request that ends it: from the
// frame after that one the stick is at rest (headless nothing else moves
// it), and not a frame earlier.
TEST_F(VblankStepDebug, SetInputStickLastsUntilTheRequestThatEndsIt) {
  g_debug_server_live = 1;
  auto sticks = [] {
    u8 st[4];
    sio_get_pad_sticks(0, st);
    return std::vector<int>(st, st + 4);
  };
  const std::vector<int> injected{0, 0x80, 0x80, 255}, rest{0x80, 0x80, 0x80, 0x80};
  const char* const enders[] = {
      R"({"cmd":"set_input","buttons":"0xFFFF","id":3})",
      R"({"cmd":"press","buttons":"0xFFFF","id":3})",
      R"({"cmd":"input_route_start","id":3})",
      R"({"cmd":"clear_input","id":3})",
  };
  // The last one leaves a one-step route, for the row that starts it.
  const char* const others[] = {
      R"({"cmd":"pad_status","id":4})",
      R"({"cmd":"input_route_status","id":4})",
      R"({"cmd":"turbo_state","id":4})",
      R"({"cmd":"input_route_clear","id":4})",
      R"({"cmd":"input_route_append","frames":1,"buttons":"0xFFFF","id":4})",
  };
  for (const char* ender : enders) {
    SCOPED_TRACE(ender);
    ASSERT_EQ(debug_reply(R"({"cmd":"set_input","buttons":"0xFFFF","lx":0,"ry":255,"id":2})")["ok"], true);
    for (int i = 0; i < 3; ++i) {
      step();
      ASSERT_EQ(sticks(), injected) << "frame " << i;
    }
    for (const char* other : others) {
      ASSERT_EQ(debug_reply(other)["ok"], true) << other;
      step();
      ASSERT_EQ(sticks(), injected) << "after " << other;
    }
    ASSERT_EQ(debug_reply(ender)["ok"], true);
    step();
    ASSERT_EQ(sticks(), rest);
    debug_reply(R"({"cmd":"clear_input","id":5})");
  }
}

TEST_F(VblankStepDebug, RouteAdvancesOneStepPerFrame) {
  g_debug_server_live = 1;
  debug_reply(R"({"cmd":"input_route_append","frames":2,"buttons":"0xFFFE","id":2})");
  debug_reply(R"({"cmd":"input_route_append","frames":1,"buttons":"0xFFFD","id":2})");
  ASSERT_EQ(debug_reply(R"({"cmd":"input_route_start","id":3})")["ok"], true);
  const int want[] = {0xFFFE, 0xFFFE, 0xFFFD, 0xFFFF};
  for (int w : want) EXPECT_EQ(step(), w);
  const auto st = debug_reply(R"({"cmd":"input_route_status","id":4})");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["index"], 2);
}

TEST_F(VblankStepDebug, WithoutTheServerNothingIsTakenOrRecorded) {
  debug_reply(R"({"cmd":"set_input","buttons":"0xBFFF","id":2})");
  debug_reply(R"({"cmd":"press","buttons":"0xEFFF","frames":3,"id":2})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), 0xFFFF);
  const auto st = debug_reply(R"({"cmd":"pad_status","id":3})");
  EXPECT_EQ(st["override"], 0xEFFF);
  EXPECT_EQ(st["override_frames"], 3) << "the press was not counted down";
  EXPECT_EQ(debug_reply(R"({"cmd":"history","id":4})")["count"], 0);
}

TEST_F(VblankStepDebug, EachStepRecordsTheFrameThatEnded) {
  g_debug_server_live = 1;
  s_frame_count = 500;
  cpu_.gpr[8] = 0x12345678u;
  debug_reply(R"({"cmd":"set_input","buttons":"0xDFFF","id":2})");
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(s_frame_count, 503u);
  const auto h = debug_reply(R"({"cmd":"history","id":3})");
  EXPECT_EQ(h["count"], 503);
  EXPECT_EQ(h["newest"], 502);
  const auto f = debug_reply(R"({"cmd":"get_frame","frame":502,"id":4})");
  ASSERT_EQ(f["ok"], true) << f.dump();
  EXPECT_EQ(f["gpr"][8], "0x12345678");
  // Frame 502 ended after two steps had fed the held word.
  EXPECT_EQ(f["pad_buttons"], "0xDFFF");
  EXPECT_EQ(debug_reply(R"({"cmd":"get_frame","frame":500,"id":5})")["ok"], true);
}

TEST(VblankDiag, SwitchParsing) {
  u32 ms = 0;
  EXPECT_TRUE(runtime_perf_parse_interval("100", &ms));
  EXPECT_EQ(ms, 250u);
  EXPECT_TRUE(runtime_perf_parse_interval("900000", &ms));
  EXPECT_EQ(ms, 600000u);
  EXPECT_FALSE(runtime_perf_parse_interval("5000x", &ms));
  EXPECT_FALSE(runtime_perf_parse_interval("", &ms));
  u64 a = 0, b = 0;
  for (const char* bad : {"0:10", "10:10", "10", "10:", ":20", "5:9x"})
    EXPECT_FALSE(runtime_perf_parse_bench_window(bad, &a, &b)) << bad;
  EXPECT_TRUE(runtime_perf_parse_bench_window("100:200", &a, &b));
  EXPECT_EQ(a, 100u);
  EXPECT_EQ(b, 200u);
}

TEST(VblankDiag, ThirtyFramesASecondIsHalfSpeed) {
  double fps = 0, speed = 0;
  fps_readout_figures(60, 2000000000, 1000000000, &fps, &speed);
  EXPECT_DOUBLE_EQ(fps, 30.0);
  EXPECT_NEAR(speed, 0.50, 0.005);
}

TEST(VblankDiag, BenchWindowPrintsOnceAtItsEnd) {
  vblank_diag_reset_for_tests();
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  setenv("PSX_BENCH_WINDOW", "3:5", 1);
  platform::env_reset_cache_for_tests();
  s_frame_count = 1;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; ++i) {
    vblank_diag_perf_step();
    vblank_diag_end_of_step();
    ++s_frame_count;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("korvalith: runtime perf diagnostics enabled: interval=5000 ms, bench=3:5\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[BENCH] window=3:5 frames=2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("[BENCH]"), out.rfind("[BENCH]"));
  EXPECT_TRUE(g_runtime_perf.bench_done);
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_BENCH_WINDOW");
  platform::env_reset_cache_for_tests();
  vblank_diag_reset_for_tests();
}

TEST(VblankDiag, StackSamplesEvery128Frames) {
  const u32 seq = g_stack_prof_seq;
  s_frame_count = 1280;
  vblank_diag_stack_sample();
  EXPECT_EQ(g_stack_prof_seq, seq + 1);
  EXPECT_EQ(g_stack_prof[seq % 512].frame, 1280u);
  EXPECT_GT(g_stack_used_now_kb + 1, 0u);
  s_frame_count = 1281;
  vblank_diag_stack_sample();
  EXPECT_EQ(g_stack_prof_seq, seq + 1);
}

TEST(VblankStep, HeadlessStepsCountFramesAndPresentNothing) {
  g_headless = 1;
  gr_set_backend(0);
  gpu_init();
  const u64 before = s_frame_count;
  const u64 presents = present_ring_total();
  for (int i = 0; i < 3; ++i) {
    sdl_vblank_present();
    EXPECT_EQ(vblank_step_result().tail_skip, 1);
    EXPECT_EQ(vblank_step_result().admission_frame, -1);
    EXPECT_EQ(vblank_step_result().presented, 0);
  }
  EXPECT_EQ(s_frame_count, before + 3);
  EXPECT_EQ(present_ring_total(), presents);
  g_headless = 0;
}

// The debug server's turbo flag fast-forwards as the held turbo key does:
// presents are skipped; cleared, every step presents again.
TEST(VblankStep, DebugTurboSkipsPresentsWhileSet) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  sdl_window = SDL_CreateWindow("turbo", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(sdl_window, nullptr);
  sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(sdl_renderer, nullptr);
  SDL_RenderSetLogicalSize(sdl_renderer, 640, 480);
  const double period = g_frame_period_ms;
  g_frame_period_ms = 0;
  gr_set_backend(0);
  gpu_init();
  gpu_write_gp1(0x03000000);
  auto skipped = [] {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      sdl_vblank_present();
      n += vblank_step_result().tail_skip;
    }
    return n;
  };
  g_debug_server_live = 1;
  ASSERT_EQ(debug_reply(R"({"cmd":"turbo","enabled":1,"id":1})")["enabled"], 1);
  EXPECT_GE(skipped(), 4);
  debug_reply(R"({"cmd":"turbo","enabled":0,"id":2})");
  EXPECT_EQ(skipped(), 0);
  g_debug_server_live = 0;
  g_frame_period_ms = period;
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(sdl_window);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  sdl_window = nullptr;
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST(VblankStep, WindowedStepPresentsThroughTheSoftwareRoad) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  sdl_window = SDL_CreateWindow("step", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(sdl_window, nullptr);
  sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(sdl_renderer, nullptr);
  SDL_RenderSetLogicalSize(sdl_renderer, 640, 480);
  const double period = g_frame_period_ms;
  g_frame_period_ms = 2.0;  // paced, but quickly
  gr_set_backend(0);
  gpu_init();
  gpu_write_gp1(0x03000000);
  const u64 presents = present_ring_total();
  sdl_vblank_present();
  EXPECT_EQ(vblank_step_result().tail_skip, 0);
  EXPECT_EQ(vblank_step_result().presented, 1);
  EXPECT_EQ(present_ring_total(), presents + 1);
  // The texture and the staging buffer were made on demand.
  EXPECT_NE(sdl_texture, nullptr);
  EXPECT_NE(sdl_pixel_buf, nullptr);
  g_frame_period_ms = period;
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(sdl_window);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  sdl_window = nullptr;
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
