// The tests' private X server works: an SDL window drawn through the 2D
// renderer is seen in a capture of the screen.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/xvfb.h"

TEST(XvfbSupport, WindowContentsAreCapturedFromTheServer) {
  testsupport::XvfbDisplay x(640, 480);
  ASSERT_TRUE(x.ok()) << x.error();
  // This test process owns SDL here; the display is its own private one.
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* w = SDL_CreateWindow("xvfb-support", 10, 20, 64, 48, SDL_WINDOW_SHOWN);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(r, nullptr) << SDL_GetError();
  testsupport::XWindowInfo info;
  ASSERT_TRUE(testsupport::x_wait_for_window(x.name(), "xvfb-support", 10, info));
  testsupport::XCapture cap;
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    SDL_SetRenderDrawColor(r, 0x12, 0x34, 0x56, 255);
    SDL_RenderClear(r);
    SDL_RenderPresent(r);
    SDL_PumpEvents();
    ASSERT_TRUE(testsupport::x_capture(x.name(), info.x, info.y, info.width, info.height, cap));
    seen = cap.at(info.width / 2, info.height / 2) == 0x123456u;
    if (!seen) SDL_Delay(20);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(w);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
