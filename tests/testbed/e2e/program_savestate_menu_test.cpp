// The real program started with a disc and no game.toml has no save
// states: its F7 menu says so and why instead of offering slots, and the
// menu's save key shows that reason on screen. Checked in a real window on
// a private X server, as a person sees it.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

constexpr const char* kGuestRuns = "korvalith runtime: executing from PC=0xBFC00000";

// A key pressed and released on the window, as the X server delivers it.
void press(const std::string& display, unsigned long window, KeySym key) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  for (const int type : {KeyPress, KeyRelease}) {
    XEvent ev{};
    ev.xkey.type = type;
    ev.xkey.display = d;
    ev.xkey.window = window;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(d, key);
    XSendEvent(d, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  XCloseDisplay(d);
}

bool near(uint32_t rgb, uint32_t want) {
  for (int s = 0; s < 24; s += 8) {
    const int a = static_cast<int>((rgb >> s) & 0xFF), b = static_cast<int>((want >> s) & 0xFF);
    if (a - b > 24 || b - a > 24) return false;
  }
  return true;
}

// Pixels near a colour in rows y0..y1 of the 480-row panel (the panel is
// stretched over the whole window).
int count_in_panel_rows(const testsupport::XCapture& cap, int y0, int y1, uint32_t colour) {
  int n = 0;
  for (int y = y0 * cap.height / 480; y < (y1 + 1) * cap.height / 480 && y < cap.height; ++y)
    for (int x = 0; x < cap.width; ++x) n += near(cap.at(x, y), colour);
  return n;
}

class ProgramSavestateMenu : public ProgramTest {
 protected:
  ProgramSavestateMenu() { XSetErrorHandler(ignore_x_errors); }
  Env window_env() const { return {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}}; }

  // Captures until `ready` holds, for up to 30 s.
  template <typename Ready>
  bool capture_until(const testsupport::XWindowInfo& w, Ready ready) {
    for (int i = 0; i < 300; ++i) {
      if (testsupport::x_capture(x.name(), w.x, w.y, w.width, w.height, cap) && ready(cap)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  testsupport::XvfbDisplay x{800, 600};
  testsupport::XCapture cap;
};

TEST_F(ProgramSavestateMenu, WithoutAGameTomlTheMenuAndItsSaveKeySayWhy) {
  ASSERT_TRUE(x.ok()) << x.error();
  const pid_t pid = start({"--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards()}, window_env());
  for (int i = 0; i < 6000 && read_text(dir / "stdout.txt").find(kGuestRuns) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testsupport::XWindowInfo w;
  ASSERT_TRUE(testsupport::x_wait_for_window(x.name(), "Korvalith", 120, w)) << read_text(dir / "stderr.txt");

  press(x.name(), w.id, XK_F7);
  // The panel's title band, in its highlight colour: the menu is open.
  ASSERT_TRUE(capture_until(w, [](const testsupport::XCapture& c) {
    return count_in_panel_rows(c, 14, 29, 0xFFD24D) > 50;
  })) << "the menu did not open\n" << read_text(dir / "stdout.txt") << read_text(dir / "stderr.txt");
  EXPECT_EQ(count_in_panel_rows(cap, 50, 165, 0xFFD24D), 0) << "a slot card is offered";
  EXPECT_GT(count_in_panel_rows(cap, 209, 218, 0xE2E5EB), 50) << "no reason on the panel";
  const int white_before = count_in_panel_rows(cap, 380, 430, 0xFFFFFF);

  press(x.name(), w.id, XK_s);
  EXPECT_TRUE(capture_until(w, [&](const testsupport::XCapture& c) {
    return count_in_panel_rows(c, 380, 430, 0xFFFFFF) > white_before + 200;
  })) << "the save key showed nothing";
  EXPECT_GT(count_in_panel_rows(cap, 14, 29, 0xFFD24D), 50) << "the menu closed";

  ::kill(pid, SIGTERM);
  ASSERT_EQ(finish(pid, 120), 0) << err;
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("savestate: SAVED")));
}

}  // namespace
