// A private X server for tests that open real windows: Xvfb on a display
// number it picks itself (-displayfd), stopped when the object goes away.
// Captures read the server's own pixels (XGetImage), which is what a person
// would see, not the program's buffers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of the given size (24-bit). ok() says
  // whether it came up; the reason is in error().
  explicit XvfbDisplay(int width = 1920, int height = 1080) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    if (pid_ == 0) {
      // The write end must survive exec; everything else closes.
      const int wfd = dup(fds[1]);
      const std::string fd_text = std::to_string(wfd);
      setpgid(0, 0);
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", "+extension", "GLX", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      error_ = "fork failed";
      return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not report a display number (is the xvfb package installed?)";
      stop();
      return;
    }
    name_ = ":" + number;
  }
  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

// An image read back from the X server, 0x00RRGGBB per pixel.
struct XCapture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct XWindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0;  // position on the root window
  int width = 0, height = 0;
  std::string title;
};

namespace detail {
inline void find_windows(Display* d, Window w, const std::string& title, std::vector<XWindowInfo>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    if (title.empty() || title == name) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
        Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
        out.push_back({w, rx, ry, a.width, a.height, name});
      }
    }
    XFree(name);
  }
  Window root, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) find_windows(d, kids[i], title, out);
    if (kids) XFree(kids);
  }
}
}  // namespace detail

// Visible top-level windows whose title equals `title` (all named windows
// when empty).
inline std::vector<XWindowInfo> x_find_windows(const std::string& display, const std::string& title) {
  std::vector<XWindowInfo> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  detail::find_windows(d, DefaultRootWindow(d), title, out);
  XCloseDisplay(d);
  return out;
}

// Reads a rectangle of the root window (what the screen shows).
inline bool x_capture(const std::string& display, int x, int y, int w, int h, XCapture& out) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    return false;
  }
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      const uint32_t r = static_cast<uint32_t>((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      const uint32_t g = static_cast<uint32_t>((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      const uint32_t b = static_cast<uint32_t>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
      out.pixels[static_cast<size_t>(j) * w + i] = (r << 16) | (g << 8) | b;
    }
  XDestroyImage(img);
  XCloseDisplay(d);
  return true;
}

// Waits up to `seconds` for a visible window with this title.
inline bool x_wait_for_window(const std::string& display, const std::string& title, double seconds,
                              XWindowInfo& out) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = x_find_windows(display, title);
    if (!found.empty()) {
      out = found.front();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
