// The real program presenting through OpenGL on a private X server: the
// window shows the test bed's frame as the software road shows it, also
// when the OpenGL renderer draws at four times the resolution.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/render_gl/png_support.h"
#include "tests/support/loopback.h"
#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using nlohmann::json;
using testing::HasSubstr;

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

constexpr const char* kGuestRuns = "korvalith runtime: executing from PC=0xBFC00000";

int channel(uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

int max_diff(uint32_t a, uint32_t b) {
  int d = 0;
  for (int s : {0, 8, 16}) d = std::max(d, std::abs(channel(a, s) - channel(b, s)));
  return d;
}

class ProgramGlPresent : public ProgramTest {
 protected:
  ProgramGlPresent() { XSetErrorHandler(ignore_x_errors); }

  // The display program's frame at 320 x 240 becomes 640 x 480 in the window:
  // blue background, a red square and a green triangle.
  static bool shows_frame(const testsupport::XCapture& c) {
    if (c.width != 640 || c.height != 480) return false;
    auto near = [&](int x, int y, uint32_t want) { return max_diff(c.at(x, y), want) <= 8; };
    return near(40, 40, 0x000080) && near(200, 180, 0xF80000) && near(500, 160, 0x00F800);
  }

  // The frame disc's game file for a renderer and a supersampling factor.
  fs::path game_file(const char* renderer, int scale) {
    const fs::path toml = dir / (std::string(renderer) + std::to_string(scale) + ".toml");
    std::ofstream(toml) << "[game]\nname = \"Frame\"\nexe = \"" << KORVALITH_TESTBED_FRAME_EXE
                        << "\"\ndiscs = [\"" << KORVALITH_TESTBED_FRAME_DISC
                        << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n[runtime]\nbios_hle = false\n[video]\nwindow_width = 640\nsupersampling = "
                        << scale << "\ncrt_filter = \"raw\"\n";
    return toml;
  }

  // What the window showed once the frame stood still (two captures in a
  // row unchanged); empty when it never did.
  testsupport::XCapture wait_for_still_frame(pid_t pid) {
    for (int i = 0; i < 6000 && read_text(dir / "stdout.txt").find(kGuestRuns) == std::string::npos; ++i) {
      if (ended(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testsupport::XWindowInfo w;
    if (!ended(pid)) {
      EXPECT_TRUE(testsupport::x_wait_for_window(x.name(), "Korvalith", 120, w)) << read_text(dir / "stderr.txt");
    }
    testsupport::XCapture last;
    for (int i = 0; i < 600 && !ended(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto found = testsupport::x_find_windows(x.name(), "Korvalith");
      if (found.empty()) continue;
      w = found.front();
      testsupport::XCapture now;
      if (!testsupport::x_capture(x.name(), w.x, w.y, w.width, w.height, now)) continue;
      if (shows_frame(now) && now.pixels == last.pixels) return now;
      last = now;
    }
    return {};
  }

  // Runs the frame disc with a renderer and a supersampling factor; what the
  // window showed once the frame stood still.
  testsupport::XCapture capture(const char* renderer, int scale) {
    const pid_t pid = start({"--game", game_file(renderer, scale).string(), "--renderer", renderer, "--memcard-dir",
                             cards()},
                            {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}});
    testsupport::XCapture shot = wait_for_still_frame(pid);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid, 120), 0) << err;
    return shot;
  }

  // The child has exited (it stays to be reaped by finish).
  static bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Pixels whose channels differ by more than `tolerance`.
  static int mismatches(const testsupport::XCapture& a, const testsupport::XCapture& b, int tolerance) {
    int n = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) n += max_diff(a.pixels[i], b.pixels[i]) > tolerance;
    return n;
  }

  // Pixels of b with a channel outside the range (widened by `tolerance`)
  // that channel spans among a's pixels within `radius`: filtering may put
  // an edge's blend a little aside, but never a colour that is not there.
  static int unbounded(const testsupport::XCapture& a, const testsupport::XCapture& b, int radius, int tolerance) {
    int n = 0;
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) {
        bool ok = true;
        for (int s : {0, 8, 16}) {
          int lo = 255, hi = 0;
          for (int j = std::max(0, y - radius); j <= std::min(a.height - 1, y + radius); ++j)
            for (int i = std::max(0, x - radius); i <= std::min(a.width - 1, x + radius); ++i) {
              lo = std::min(lo, channel(a.at(i, j), s));
              hi = std::max(hi, channel(a.at(i, j), s));
            }
          const int v = channel(b.at(x, y), s);
          ok = ok && v >= lo - tolerance && v <= hi + tolerance;
        }
        n += !ok;
      }
    return n;
  }

  testsupport::XvfbDisplay x{1024, 768};
};

TEST_F(ProgramGlPresent, OpenGlShowsTheFrameTheSoftwareRoadShows) {
  ASSERT_TRUE(x.ok()) << x.error();
  const testsupport::XCapture sw = capture("software", 1);
  ASSERT_TRUE(shows_frame(sw)) << "software road: " << out << err;
  const testsupport::XCapture gl = capture("opengl", 1);
  ASSERT_TRUE(shows_frame(gl)) << "OpenGL: " << out << err;
  EXPECT_THAT(out, HasSubstr("korvalith: GL GPU pipeline ready (internal scale 1x"));
  // Both scale 320 x 240 by two with linear filtering, the presenter from
  // texel centre to texel centre, so the two blends along an edge differ a
  // little. Stated tolerance: under 1% of the window differs by more than a
  // quarter of the range, and at most 64 pixels (the rasterisers' slanted
  // triangle edges) hold a colour outside what the software picture shows
  // within two pixels. Measured: 0.3% and 4 pixels.
  EXPECT_LT(mismatches(sw, gl, 64), 640 * 480 / 100);
  EXPECT_LT(unbounded(sw, gl, 2, 8), 64);

  // Drawn at 4x and scaled down into the window: sharper edges, the same
  // tolerance (measured: 0.3% and 8 pixels).
  const testsupport::XCapture gl4 = capture("opengl", 4);
  ASSERT_TRUE(shows_frame(gl4)) << "OpenGL at 4x: " << out << err;
  EXPECT_THAT(out, HasSubstr("korvalith: GL GPU pipeline ready (internal scale 4x"));
  EXPECT_LT(mismatches(sw, gl4, 64), 640 * 480 / 100);
  EXPECT_LT(unbounded(sw, gl4, 2, 8), 64);
}

// A screenshot asked for through the debug server while the picture stands
// still (the presenter skips unchanged frames; driver vsync is off so that
// nothing else asks for steady swaps) is written all the same, and shows the
// window's picture.
TEST_F(ProgramGlPresent, PresentShotOfAStillPictureIsWritten) {
  ASSERT_TRUE(x.ok()) << x.error();
  const int port = testsupport::free_loopback_port();
  const pid_t pid = start({"--game", game_file("opengl", 1).string(), "--renderer", "opengl", "--memcard-dir", cards(),
                           "--debug-port", std::to_string(port)},
                          {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}, {"PSX_VSYNC", "0"}});
  ASSERT_GT(pid, 0);
  const testsupport::XCapture still = wait_for_still_frame(pid);
  EXPECT_TRUE(shows_frame(still)) << out << err;
  // Some time with the picture unchanged, so that presents are being skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Asked and answered while the program runs; it is stopped either way.
  const std::string staged =
      testsupport::ask_loopback(port, "{\"cmd\":\"present_shot\",\"id\":1,\"path\":\"still.png\"}\n");
  const json reply = json::parse(staged, nullptr, false);
  const bool accepted = !reply.is_discarded() && reply.value("ok", false);
  EXPECT_TRUE(accepted) << staged;
  json done;
  for (int i = 0; accepted && i < 200; ++i) {
    done = json::parse(testsupport::ask_loopback(port, "{\"cmd\":\"present_shot_seq\",\"id\":2}\n"), nullptr, false);
    if (!done.is_discarded() && done["seq"] != reply["seq"]) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(finish(pid, 120), 0) << err;
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(done.is_discarded());
  EXPECT_EQ(done["seq"].get<unsigned>(), reply["seq"].get<unsigned>() + 1) << "the request is answered";
  EXPECT_EQ(done["wrote"], 1);
  DecodedPng png;
  ASSERT_TRUE(decode_png_file((dir / "still.png").string(), &png));
  ASSERT_EQ(png.width, 640);
  ASSERT_EQ(png.height, 480);
  // The file holds what the window shows.
  testsupport::XCapture from_file;
  from_file.width = png.width;
  from_file.height = png.height;
  for (size_t i = 0; i + 2 < png.rgb.size(); i += 3)
    from_file.pixels.push_back(static_cast<uint32_t>(png.rgb[i]) << 16 | png.rgb[i + 1] << 8 | png.rgb[i + 2]);
  EXPECT_TRUE(shows_frame(from_file));
  if (still.pixels.size() == from_file.pixels.size()) {
    EXPECT_LT(mismatches(still, from_file, 8), 640 * 480 / 100);
  }
}

}  // namespace
