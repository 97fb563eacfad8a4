// The vblank step with a real window on a private X server, as a windowed
// run takes it: the host's pads are sampled, and sampled again after the
// pacing wait (low-latency input). What the debug server injects is taken
// once per frame, so the second sample must not count a press down again.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "input/players.h"
#include "input/sio.h"
#include "render_gl/vblank_step.h"
#include "tests/support/xvfb.h"

namespace {

nlohmann::json debug_reply(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t n = 0;
  const char* text = debug_server_response(&n);
  return nlohmann::json::parse(std::string(text, n));
}

class VblankStepWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    // Put back after: later tests choose their own display or driver.
    for (int i = 0; i < 2; ++i) {
      const char* v = std::getenv(kEnv[i]);
      had_[i] = v != nullptr;
      saved_env_[i] = v ? v : "";
    }
    setenv("DISPLAY", x_.name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("step-window", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr) << SDL_GetError();
    SDL_RenderSetLogicalSize(sdl_renderer, 640, 480);
    saved_period_ = g_frame_period_ms;
    saved_low_latency_ = g_low_latency_input;
    g_frame_period_ms = 2.0;  // paced, but quickly
    g_low_latency_input = 1;
    g_headless = 0;
    // Player 1 on the keyboard, as a windowed run starts by default: the
    // host's sample then writes port 1 every frame.
    saved_player_ = g_players[0].kind;
    g_players[0].kind = kDeviceKeyboard;
    gr_set_backend(0);
    gpu_init();
    gpu_write_gp1(0x03000000);
    debug_reply(R"({"cmd":"clear_input","id":1})");
    debug_reply(R"({"cmd":"input_route_clear","id":1})");
    g_debug_server_live = 1;
  }
  void TearDown() override {
    g_debug_server_live = 0;
    debug_reply(R"({"cmd":"clear_input","id":1})");
    debug_reply(R"({"cmd":"input_route_clear","id":1})");
    g_frame_period_ms = saved_period_;
    g_low_latency_input = saved_low_latency_;
    g_players[0].kind = saved_player_;
    host_window_destroy();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    for (int i = 0; i < 2; ++i) {
      if (had_[i]) setenv(kEnv[i], saved_env_[i].c_str(), 1);
      else unsetenv(kEnv[i]);
    }
  }
  // One shown vblank; the word port 1 then holds.
  int step() {
    sdl_vblank_present();
    EXPECT_EQ(vblank_step_result().tail_skip, 0) << "the step ran to its present";
    return sio_get_pad_buttons_slot(0);
  }

  static constexpr const char* kEnv[2] = {"DISPLAY", "SDL_VIDEODRIVER"};
  testsupport::XvfbDisplay x_{800, 600};
  bool had_[2] = {};
  std::string saved_env_[2];
  double saved_period_ = 0;
  int saved_low_latency_ = 0;
  s32 saved_player_ = 0;
};

TEST_F(VblankStepWindow, LateSampleTakesNoPressFrameAgain) {
  ASSERT_EQ(debug_reply(R"({"cmd":"press","buttons":"0xBFFF","frames":2,"lx":0,"id":2})")["ok"], true);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(step());
  EXPECT_EQ(got, (std::vector<int>{0xBFFF, 0xBFFF, 0xFFFF})) << "a 2-frame press lasts two frames";
  // The stick override has no frame count: it holds until cleared, then
  // the host's centred stick is back.
  u8 sticks[4] = {};
  sio_get_pad_sticks(0, sticks);
  EXPECT_EQ(sticks[0], 0);
  debug_reply(R"({"cmd":"clear_input","id":3})");
  step();
  sio_get_pad_sticks(0, sticks);
  EXPECT_EQ(sticks[0], 0x80);
}

TEST_F(VblankStepWindow, LateSampleKeepsTheInjectedStick) {
  ASSERT_EQ(debug_reply(R"({"cmd":"set_input","buttons":"0xFFFF","lx":0,"ry":255,"id":2})")["ok"], true);
  step();
  u8 sticks[4] = {};
  sio_get_pad_sticks(0, sticks);
  EXPECT_EQ(std::vector<int>(sticks, sticks + 4), (std::vector<int>{0, 0x80, 0x80, 255}));
}

TEST_F(VblankStepWindow, RouteStepsLastTheirFrames) {
  debug_reply(R"({"cmd":"input_route_append","frames":2,"buttons":"0xFFFE","id":2})");
  debug_reply(R"({"cmd":"input_route_append","frames":1,"buttons":"0xFFFD","id":2})");
  ASSERT_EQ(debug_reply(R"({"cmd":"input_route_start","id":3})")["ok"], true);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(step());
  EXPECT_EQ(got, (std::vector<int>{0xFFFE, 0xFFFE, 0xFFFD, 0xFFFF}));
}

}  // namespace
