// With the OpenGL presenter, messages stay above the save-state menu panel:
// checked in a real window on a private X server, as a person sees it.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdlib.h>

#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_osd.h"
#include "state/savestate_menu.h"
#include "tests/support/xvfb.h"

namespace {

u64 s_now = 5000;
u64 clock_ms() { return s_now; }

// White pixels in the band where messages are drawn (the bottom eighth of
// the window; the text is white).
int white_in_message_band(const std::string& display, const testsupport::XWindowInfo& info) {
  testsupport::XCapture cap;
  if (!testsupport::x_capture(display, info.x, info.y, info.width, info.height, cap)) return -1;
  int n = 0;
  for (int y = info.height * 7 / 8 - info.height / 16; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) n += (cap.at(x, y) & 0xFFFFFF) == 0xFFFFFF;
  return n;
}

// Presents until the capture settles on the same count twice in a row (the
// X server shows frames a little after the swap).
int settled_count(const std::string& display, const testsupport::XWindowInfo& info) {
  int last = -2;
  for (int i = 0; i < 200; ++i) {
    gl_renderer_present_blank();
    SDL_Delay(20);
    const int n = white_in_message_band(display, info);
    if (n >= 0 && n == last) return n;
    last = n;
  }
  return -1;
}

void message_shows_over_the_menu() {
  testsupport::XvfbDisplay x(800, 600);
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  host_osd_reset_for_tests();
  host_osd_set_clock_for_tests(clock_ms);
  savestate_menu_reset_for_tests();
  SDL_Window* w = SDL_CreateWindow("osd-gl-test", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  ASSERT_NE(nullptr, w) << SDL_GetError();
  ASSERT_NE(0, gl_renderer_init_context(w));
  testsupport::XWindowInfo info;
  ASSERT_TRUE(testsupport::x_wait_for_window(x.name(), "osd-gl-test", 10, info));

  psx_savestate_menu_set_state(1, 4);
  const int menu_only = settled_count(x.name(), info);
  ASSERT_GE(menu_only, 0);
  host_osd_push("Slot 5 is empty", 1200);
  const int with_message = settled_count(x.name(), info);
  EXPECT_GT(with_message, menu_only + 100) << "the message is drawn above the panel";

  psx_savestate_menu_set_state(0, 0);
  savestate_menu_reset_for_tests();
  host_osd_set_clock_for_tests(nullptr);
  host_osd_reset_for_tests();
  gl_renderer_shutdown();
  SDL_DestroyWindow(w);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  unsetenv("DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
}

// In a fresh process: this binary's other GL tests own a context and a
// display of their own.
TEST(HostOsdGlWindow, MessageStaysAboveTheSaveStateMenu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        message_shows_over_the_menu();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
