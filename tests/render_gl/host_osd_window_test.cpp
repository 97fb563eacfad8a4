// On-screen messages as a person sees them: drawn over the picture in a real
// window on a private X server, and gone once their time ran out.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <stdlib.h>

#include "render_gl/host_osd.h"
#include "state/savestate_menu.h"
#include "tests/support/xvfb.h"

namespace {

u64 s_now = 5000;
u64 clock_ms() { return s_now; }

// White pixels of the window (the message text is drawn in white).
int white_pixels(const std::string& display, const testsupport::XWindowInfo& info) {
  testsupport::XCapture cap;
  if (!testsupport::x_capture(display, info.x, info.y, info.width, info.height, cap)) return -1;
  int n = 0;
  for (u32 p : cap.pixels) n += (p & 0xFFFFFF) == 0xFFFFFF;
  return n;
}

void present(SDL_Renderer* r) {
  SDL_SetRenderDrawColor(r, 0, 0, 80, 255);  // the "game picture": dark blue
  SDL_RenderClear(r);
  host_osd_draw_sdl(r);
  SDL_RenderPresent(r);
}

// Presents until the capture agrees (the X server shows frames a little
// after SDL hands them over).
template <typename Done>
bool present_until(SDL_Renderer* r, Done done) {
  for (int i = 0; i < 200; ++i) {
    present(r);
    if (done()) return true;
    SDL_Delay(20);
  }
  return false;
}

void message_appears_and_goes() {
  testsupport::XvfbDisplay x(800, 600);
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  host_osd_reset_for_tests();
  host_osd_set_clock_for_tests(clock_ms);
  SDL_Window* w = SDL_CreateWindow("osd-test", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
  ASSERT_NE(nullptr, w) << SDL_GetError();
  SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(nullptr, r) << SDL_GetError();
  SDL_RenderSetLogicalSize(r, 640, 480);
  testsupport::XWindowInfo info;
  ASSERT_TRUE(testsupport::x_wait_for_window(x.name(), "osd-test", 10, info));

  EXPECT_TRUE(present_until(r, [&] { return white_pixels(x.name(), info) == 0; }));
  EXPECT_EQ(0, host_osd_needs_present());
  host_osd_push("Fullscreen", 1500);
  EXPECT_EQ(1, host_osd_needs_present());
  EXPECT_TRUE(present_until(r, [&] { return white_pixels(x.name(), info) > 100; }))
      << "the message is on screen";
  s_now += 1499;
  EXPECT_TRUE(present_until(r, [&] { return white_pixels(x.name(), info) > 100; }))
      << "still there just before its time";
  s_now += 2;
  EXPECT_EQ(1, host_osd_needs_present()) << "one more present takes it away";
  EXPECT_TRUE(present_until(r, [&] { return white_pixels(x.name(), info) == 0; }))
      << "gone after its time";
  EXPECT_EQ(0, host_osd_needs_present());

  // The menu panel covers the whole logical canvas while it is open.
  psx_savestate_menu_set_state(1, 0);
  EXPECT_EQ(1, host_osd_needs_present());
  EXPECT_TRUE(present_until(r, [&] {
    testsupport::XCapture cap;
    return testsupport::x_capture(x.name(), info.x, info.y, info.width, info.height, cap) &&
           cap.at(info.width / 2, 2) == 0x171B25 && cap.at(info.width / 2, info.height - 2) == 0x171B25;
  })) << "header and footer bands of the panel";
  psx_savestate_menu_set_state(0, 0);
  savestate_menu_reset_for_tests();

  host_osd_set_clock_for_tests(nullptr);
  host_osd_reset_for_tests();
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(w);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  unsetenv("DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
}

// In a fresh process: SDL's video may already be set up on another test's
// display in this one, and a window made there never shows on ours.
TEST(HostOsdWindow, MessageAppearsInTheWindowAndGoesAfterItsTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        message_appears_and_goes();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostOsd, ImagesWithNullOutputsWriteNothing) {
  host_osd_reset_for_tests();
  EXPECT_EQ(0, host_osd_image(nullptr, nullptr, nullptr));
  const u32* px = reinterpret_cast<const u32*>(1);
  int w = 5, h = 5;
  EXPECT_EQ(0, host_osd_image(&px, &w, &h));
  EXPECT_EQ(nullptr, px);
  EXPECT_EQ(0, w + h);
  host_osd_set_status("12.0 FPS");
  EXPECT_EQ(1, host_osd_image(&px, &w, &h));
  EXPECT_EQ(640, w);
  host_osd_set_status(nullptr);
  EXPECT_EQ(0, host_osd_image(nullptr, nullptr, nullptr));
  host_osd_reset_for_tests();
}

// A message of two lines shows each line centred on its own row, the last
// at the usual place; text is white on the dark box.
TEST(HostOsd, EachLineOfAMessageHasItsOwnRow) {
  host_osd_reset_for_tests();
  host_osd_set_clock_for_tests(clock_ms);
  host_osd_push("AB\nWXYZ", 1000);
  const u32* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(1, host_osd_image(&px, &w, &h));
  ASSERT_EQ(640, w);
  // Columns of white in a band of rows: first and one past the last.
  auto white_span = [&](int y0, int y1) {
    int lo = w, hi = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < w; ++x)
        if (px[y * w + x] == 0xFFFFFFFFu) lo = std::min(lo, x), hi = std::max(hi, x + 1);
    return std::pair<int, int>{lo, hi};
  };
  const auto first = white_span(396, 412), last = white_span(416, 432);
  EXPECT_LE(320 - 16, first.first);
  EXPECT_GE(320 + 16, first.second);
  EXPECT_LT(first.first, first.second) << "the first line is drawn above the last";
  EXPECT_LE(320 - 32, last.first);
  EXPECT_GE(320 + 32, last.second);
  EXPECT_GT(last.second - last.first, first.second - first.first);
  EXPECT_EQ(std::make_pair(w, 0), white_span(0, 396)) << "nothing above the message";
  host_osd_set_clock_for_tests(nullptr);
  host_osd_reset_for_tests();
}

}  // namespace
