// Runs a program (the still test card) on a private 320 x 240 X server, so
// its window shows the guest's picture at scale 1, and writes what the
// screen shows as a PNG once the picture has stopped changing. With
// --press-cross it then holds the X key (the pad's Cross) for a second.
// The program is then told to stop; the exit code is its own, or 2 when
// the shot could not be taken.
//
//   korvalith_testcard_shot [--press-cross] <out.png> <program> [args...]
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "render_gl/png_write.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kWidth = 320, kHeight = 240;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A key event as the X server would deliver it to the focused window.
void send_key(const std::string& display, unsigned long window, bool press) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XEvent ev{};
  ev.xkey.type = press ? KeyPress : KeyRelease;
  ev.xkey.display = d;
  ev.xkey.window = window;
  ev.xkey.root = DefaultRootWindow(d);
  ev.xkey.subwindow = None;
  ev.xkey.time = CurrentTime;
  ev.xkey.same_screen = True;
  ev.xkey.keycode = XKeysymToKeycode(d, XK_x);
  XSendEvent(d, window, True, press ? KeyPressMask : KeyReleaseMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

bool exited(pid_t pid, int* code) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int stop(pid_t pid) {
  int code = 0;
  if (exited(pid, &code)) return code;
  kill(pid, SIGTERM);
  for (int i = 0; i < 3000; ++i) {
    if (exited(pid, &code)) return code;
    sleep_ms(20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 2;
}

// The still card's last frame carries a white lamp right of the card lamp.
bool last_frame(const testsupport::XCapture& c) { return (c.at(259, 205) & 0xF8F8F8u) == 0xF8F8F8u; }

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool press = arg < argc && std::strcmp(argv[arg], "--press-cross") == 0;
  if (press) ++arg;
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: %s [--press-cross] <out.png> <program> [args...]\n", argv[0]);
    return 2;
  }
  const char* out = argv[arg];
  testsupport::XvfbDisplay x(kWidth, kHeight);
  if (!x.ok()) {
    std::fprintf(stderr, "testcard_shot: %s\n", x.error().c_str());
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", x.name().c_str(), 1);
    execv(argv[arg + 1], argv + arg + 1);
    std::fprintf(stderr, "testcard_shot: cannot run %s: %s\n", argv[arg + 1], std::strerror(errno));
    _exit(127);
  }
  if (pid < 0) return 2;

  // The picture is still once it shows the last frame's lamp and two
  // captures half a second apart agree.
  testsupport::XCapture last, now;
  bool still = false;
  int code = 0;
  for (int i = 0; i < 600 && !still; ++i) {
    sleep_ms(500);
    if (exited(pid, &code)) {
      std::fprintf(stderr, "testcard_shot: the program ended (%d) before its picture was still\n",
                   code);
      return code != 0 ? code : 2;
    }
    if (!testsupport::x_capture(x.name(), 0, 0, kWidth, kHeight, now)) continue;
    still = last_frame(now) && now.pixels == last.pixels;
    last = now;
  }
  if (!still) {
    std::fprintf(stderr, "testcard_shot: the picture never stood still\n");
    stop(pid);
    return 2;
  }
  std::vector<u8> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (size_t i = 0; i < now.pixels.size(); ++i) {
    rgb[3 * i] = static_cast<u8>(now.pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<u8>(now.pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<u8>(now.pixels[i]);
  }
  if (!png_write_rgb_file(out, rgb.data(), kWidth, kHeight)) {
    std::fprintf(stderr, "testcard_shot: cannot write %s\n", out);
    stop(pid);
    return 2;
  }
  std::printf("testcard_shot: wrote %s\n", out);
  std::fflush(stdout);

  if (press) {
    testsupport::XWindowInfo w;
    if (testsupport::x_wait_for_window(x.name(), "Korvalith", 10, w)) {
      send_key(x.name(), w.id, true);
      sleep_ms(1000);
      send_key(x.name(), w.id, false);
      sleep_ms(500);
    } else {
      std::fprintf(stderr, "testcard_shot: no window to press the key in\n");
    }
  }
  return stop(pid);
}
