// The real program with a window, on a private X server: the window's size
// from the display and aspect, its icon, the frame period it paces to, and
// an orderly end when the window is closed or the process is told to stop.
#include <X11/Xatom.h>
#include <gmock/gmock.h>
#include <stb_image.h>

#include <chrono>
#include <climits>
#include <thread>

#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

// Windows come and go while the program starts (SDL makes short-lived
// ones); a query about one that just went away must not end this process
// through Xlib's default handler.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

constexpr const char* kGuestRuns = "korvalith runtime: executing from PC=0xBFC00000";

class ProgramWindow : public ProgramTest {
 protected:
  ProgramWindow() { XSetErrorHandler(ignore_x_errors); }
  Env window_env() const { return {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}}; }

  // Two memory cards the guest never touches, to prove they survive.
  void make_cards() {
    fs::create_directories(cards());
    for (int n = 1; n <= 2; ++n) {
      std::string card(131072, '\0');
      card[0] = 'M', card[1] = 'C';
      for (size_t i = 2; i < card.size(); ++i) card[i] = static_cast<char>(i * 13 + n);
      std::ofstream(fs::path(cards()) / ("card" + std::to_string(n) + ".mcd"), std::ios::binary)
          << card;
      card_bytes[n - 1] = card;
    }
  }
  void expect_cards_intact() {
    for (int n = 1; n <= 2; ++n)
      EXPECT_EQ(read_text(fs::path(cards()) / ("card" + std::to_string(n) + ".mcd")),
                card_bytes[n - 1])
          << "card " << n;
  }

  // Starts the program on the idle disc, with two cards; its pid once its
  // window is up (the guest then runs until it is told to stop).
  pid_t start_idle(testsupport::XWindowInfo& w) {
    make_cards();
    const pid_t pid =
        start({"--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards()}, window_env());
    // SDL may replace the first window while the presenter opens; the one
    // that stays is there once the guest runs.
    for (int i = 0; i < 6000 && read_text(dir / "stdout.txt").find(kGuestRuns) == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(testsupport::x_wait_for_window(x.name(), "Korvalith", 120, w))
        << read_text(dir / "stderr.txt");
    return pid;
  }

  testsupport::XvfbDisplay x{1920, 1040};
  std::string card_bytes[2];
};

// _NET_WM_ICON: width, height, then one 0xAARRGGBB value per pixel.
std::vector<unsigned long> window_icon(const std::string& display, unsigned long window) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  if (XGetWindowProperty(d, window, icon, 0, LONG_MAX, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data && format == 32) {
    const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

void close_window(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

TEST_F(ProgramWindow, WindowFitsTheDisplayCarriesTheIconAndClosesInOrder) {
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::XWindowInfo w;
  const pid_t pid = start_idle(w);
  ASSERT_NE(w.id, 0u);
  // 1920 x 1040 at 4:3: 1440 high does not fit, so 1386 x 1039.
  EXPECT_EQ(w.width, 1386);
  EXPECT_EQ(w.height, 1039);

  const std::vector<unsigned long> icon = window_icon(x.name(), w.id);
  int iw = 0, ih = 0, ch = 0;
  unsigned char* png = stbi_load((fs::path(KORVALITH_SOURCE_DIR) / "assets" / "korvalith.png").c_str(),
                                 &iw, &ih, &ch, 4);
  ASSERT_NE(png, nullptr);
  ASSERT_GE(icon.size(), 2u);
  ASSERT_EQ(icon[0], static_cast<unsigned long>(iw));
  ASSERT_EQ(icon[1], static_cast<unsigned long>(ih));
  ASSERT_EQ(icon.size(), 2u + static_cast<size_t>(iw) * ih);
  for (int i = 0; i < iw * ih; ++i) {
    const unsigned char* p = png + 4 * i;
    const unsigned long argb = (unsigned long)p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2];
    ASSERT_EQ(icon[2 + i] & 0xFFFFFFFFul, argb) << "pixel " << i;
  }
  stbi_image_free(png);

  close_window(x.name(), w.id);
  ASSERT_EQ(finish(pid, 120), 0) << err << out;
  EXPECT_THAT(out, HasSubstr("korvalith: present cadence: wall-clock pacer (16.6834 ms/frame)"));
  expect_cards_intact();
}

TEST_F(ProgramWindow, TerminationSignalEndsTheRunInOrder) {
  ASSERT_TRUE(x.ok()) << x.error();
  testsupport::XWindowInfo w;
  const pid_t pid = start_idle(w);
  ASSERT_NE(w.id, 0u);
  ::kill(pid, SIGTERM);
  ASSERT_EQ(finish(pid, 120), 0) << err;
  expect_cards_intact();
}

TEST_F(ProgramWindow, APalDiscPacesTwentyMillisecondFrames) {
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_EQ(run({"--disc", KORVALITH_TESTBED_PAL_DISC, "--memcard-dir", cards()}, window_env()), 0)
      << err;
  EXPECT_THAT(out, HasSubstr("korvalith: disc region PAL (serial SLES-00001)\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: present cadence: wall-clock pacer (20.0000 ms/frame)"));
}

}  // namespace
