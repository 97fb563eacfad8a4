// The OpenGL presenter on Mesa's llvmpipe under a private Xvfb: what each
// present puts in the window (read through the swap's own screenshot path),
// the skipping of unchanged presents, blending and widened targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <limits>
#include <system_error>
#include <string>
#include <vector>

#include "frontend/frontend_globals.h"
#include "frontend/frontend_service.h"
#include "frontend/host_window.h"
#include "gl_support.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "png_support.h"
#include "render_gl/display_cadence.h"
#include "render_gl/frame_interp_schedule.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/host_osd.h"
#include "render_gl/png_write.h"
#include "render_gl/present_helpers.h"
#include "render_gl/present_shot_writer.h"

namespace fs = std::filesystem;

namespace {

u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

struct Px {
  int r, g, b;
};

// ---------------------------------------------------------------------------
// Arithmetic

TEST(GlPresentMath, LetterboxOfTheDisplayAspect) {
  struct Row {
    int W, H, num, den, x, y, w, h;
  };
  const Row rows[] = {
      {1920, 1080, 4, 3, 240, 0, 1440, 1080},
      {1280, 1024, 4, 3, 0, 32, 1280, 960},
      {1280, 720, 16, 9, 0, 0, 1280, 720},
      {640, 480, 16, 9, 0, 60, 640, 360},
      {1920, 1080, 0, 9, 240, 0, 1440, 1080},  // no aspect: 4:3
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.W << "x" << r.H << " " << r.num << ":" << r.den);
    int x = -1, y = -1, w = -1, h = -1;
    gl_renderer_letterbox(r.W, r.H, r.num, r.den, &x, &y, &w, &h);
    EXPECT_EQ(x, r.x);
    EXPECT_EQ(y, r.y);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
  }
  gl_renderer_set_display_aspect(0, 9);
  int num = 0, den = 0;
  gl_renderer_get_display_aspect(&num, &den);
  EXPECT_EQ(num, 4);
  EXPECT_EQ(den, 3);
}

TEST(GlPresentMath, OnScreenImageScaleAndMarginFollowTheDrawableHeight) {
  const int rows[][3] = {{1080, 2, 16}, {400, 1, 8}, {479, 1, 8}, {480, 1, 8}, {4320, 8, 64}, {2160, 4, 32}};
  for (const auto& r : rows) {
    int k = 0, m = 0;
    gl_renderer_osd_scale(r[0], &k, &m);
    EXPECT_EQ(k, r[1]) << r[0];
    EXPECT_EQ(m, r[2]) << r[0];
  }
}

TEST(GlPresentMath, ScanlineStrengthIsClamped) {
  float s = 0;
  EXPECT_EQ(gl_renderer_set_scanlines(1, 1.7f), 1);
  EXPECT_EQ(gl_renderer_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 1.0f);
  EXPECT_EQ(gl_renderer_set_scanlines(0, -3.0f), 0);
  EXPECT_EQ(gl_renderer_get_scanlines(&s), 0);
  EXPECT_FLOAT_EQ(s, 0.0f);
  gl_renderer_set_scanlines(0, 0.5f);
}

TEST(InterpSchedule, ThirtyToSixtyPresentsTwicePerGuestFrame) {
  FrameInterpolationSchedule s{};
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, 10000000, 30.0, 60.0), 1);
  EXPECT_NEAR(s.interval_start, 1000.0, 1e-6);
  EXPECT_NEAR(s.interval_end, 334333.333, 1e-2);
  EXPECT_NEAR(s.next_present, 167666.667, 1e-2);
  u64 at = 0;
  float alpha = -1;
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 167700, &at, &alpha), 1);
  EXPECT_EQ(at, 167700u);
  EXPECT_NEAR(alpha, 0.5, 1e-3);
  ASSERT_EQ(frame_interpolation_schedule_next(&s, 334400, &at, &alpha), 1);
  EXPECT_EQ(at, 334333u);  // a late present never passes the interval end
  EXPECT_FLOAT_EQ(alpha, 1.0f);
  EXPECT_EQ(frame_interpolation_schedule_next(&s, 334400, &at, &alpha), 0);
  EXPECT_EQ(frame_interpolation_schedule_end(&s), 334333u);
}

TEST(InterpSchedule, UnusableRatesResetAndLateBeginsResynchronise) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double bad[][2] = {{60, 30}, {0.5, 60}, {1001, 1001}, {inf, inf}, {nan, 60}, {30, nan}};
  for (const auto& r : bad) {
    FrameInterpolationSchedule s{1, 2, 3, 4, 5};
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 10000000, r[0], r[1]), 0) << r[0] << " " << r[1];
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
    EXPECT_EQ(s.present_step, 0.0);
  }
  FrameInterpolationSchedule s{};
  EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 0, 30, 60), 0);
  EXPECT_EQ(frame_interpolation_schedule_next(&s, 0, nullptr, nullptr), 0);
  EXPECT_EQ(frame_interpolation_schedule_end(nullptr), 0u);
  frame_interpolation_schedule_reset(nullptr);

  // 10^7 ticks at 100 Hz: 100000-tick intervals.
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, 0 + 1, 10000000, 100, 200), 1);
  const double deadline = s.next_source_deadline;
  // Three intervals late: the chain continues from the stored deadline, and
  // the presents already overdue by a whole step are dropped.
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, static_cast<u64>(deadline + 300000), 10000000, 100, 200), 1);
  EXPECT_NEAR(s.interval_start, deadline, 1e-6);
  EXPECT_LE(s.next_present, deadline + 300000);
  EXPECT_GT(s.next_present + s.present_step, deadline + 300000);
  // Five intervals past the new deadline: resynchronised to now.
  const u64 late = static_cast<u64>(s.next_source_deadline + 500000);
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, late, 10000000, 100, 200), 1);
  EXPECT_NEAR(s.interval_start, static_cast<double>(late), 1e-6);
  EXPECT_NEAR(s.next_present, static_cast<double>(late) + 50000, 1e-6);
}

// ---------------------------------------------------------------------------
// Presents in the window

class GlPresent : public ::testing::Test {
 protected:
  void SetUp() override { start(1); }
  void start(int scale) {
    host_osd_reset_for_tests();  // no message of an earlier test over the picture
    ASSERT_TRUE(gltest::start_pipeline(scale)) << gltest::host().error;
    SDL_SetWindowSize(gltest::host().window, 320, 240);
    std::fill(vram_.begin(), vram_.end(), 0);
    gl_ = gl_backend_get();
    gl_->init(vram_.data());
    gltest::reset_state(gl_);
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_set_display_aspect(4, 3);
    gl_renderer_invalidate_present();
    fs::create_directories(dir_);
    gl_renderer_test_shot_every_swap(shot_.c_str());
  }
  void TearDown() override {
    gl_renderer_test_shot_every_swap(nullptr);
    ::testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 60, 0, 60, 0);
    ::testing::internal::GetCapturedStdout();
    gl_renderer_set_interpolation_suspended(0);
    gl_renderer_set_display_aspect(4, 3);
    gl_renderer_set_fmv_filter(0);
    gl_renderer_set_scanlines(0, 0.5f);
    if (gl_renderer_pipeline_ready()) {
      glb_wide_configure(0, 0);
      gltest::unbind_vram();
    }
    host_osd_reset_for_tests();
  }
  // What the last swap showed.
  DecodedPng shown() {
    DecodedPng p;
    EXPECT_TRUE(decode_png_file(shot_, &p));
    fs::remove(shot_);
    return p;
  }
  static Px at(const DecodedPng& p, int x, int y) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return {-1, -1, -1};
    const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    return {c[0], c[1], c[2]};
  }
  static bool near(Px a, Px b, int tol = 2) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
  }
  // Left half red, right half green: a 256 x 240 display at the origin.
  void draw_picture() {
    gl_->fill_rect(0, 0, 128, 240, rgb(31, 0, 0));
    gl_->fill_rect(128, 0, 128, 240, rgb(0, 31, 0));
  }
  // Screenshot names are bare: files land in the working folder, here this
  // test's, with no request of an earlier test still waiting.
  void shoot_into_test_folder() {
    g_headless = 0;
    g_vk_active = false;
    char drain[512];
    while (present_shot_take(drain, sizeof drain)) {
    }
    fs::current_path(dir_);
  }
  u64 swaps() {
    u64 n = 0;
    gl_renderer_present_probe_take(nullptr, &n, nullptr, nullptr);
    return n;
  }

  const Px kRed{248, 0, 0}, kGreen{0, 248, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};
  std::vector<u16> vram_ = std::vector<u16>(1024 * 512);
  const RendererBackend* gl_ = nullptr;
  fs::path dir_ = fs::path(KORVALITH_TEST_TMP) / "gl_present";
  std::string shot_ = (dir_ / "shot.png").string();
};

TEST_F(GlPresent, TheDisplayAreaFillsTheLetterboxOfTheDisplayAspect) {
  draw_picture();
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  DecodedPng p = shown();
  ASSERT_EQ(p.width, 320);
  ASSERT_EQ(p.height, 240);
  // 256 columns become 320: the green half starts at x = 160.
  EXPECT_TRUE(near(at(p, 2, 2), kRed));
  EXPECT_TRUE(near(at(p, 158, 120), kRed));
  EXPECT_TRUE(near(at(p, 162, 120), kGreen));
  EXPECT_TRUE(near(at(p, 317, 237), kGreen));

  // 16:9 bars above and below; a forced 4:3 picture fills the 4:3 window again.
  gl_renderer_set_display_aspect(16, 9);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  p = shown();
  EXPECT_TRUE(near(at(p, 100, 10), kBlack));
  EXPECT_TRUE(near(at(p, 100, 40), kRed));
  EXPECT_TRUE(near(at(p, 200, 200), kGreen));
  EXPECT_TRUE(near(at(p, 200, 230), kBlack));
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 1), 1);
  p = shown();
  EXPECT_TRUE(near(at(p, 100, 10), kRed));

  GlPresRecord r{};
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
  EXPECT_EQ(r.path, 0);
  EXPECT_EQ(r.sw, 256);
  EXPECT_EQ(r.sh, 240);
  EXPECT_EQ(r.vw, 320);
  EXPECT_EQ(r.vh, 240);
  // Without PSX_GL_PRESENT_PROBE the probe fields stay zero.
  EXPECT_EQ(r.src_valid, 0);
  EXPECT_EQ(r.back[0] | r.back[1] | r.back[2] | r.src[0], 0);
  EXPECT_EQ(gl_renderer_pres_get(gl_renderer_pres_total(), &r), 0);
}

TEST_F(GlPresent, TheDisplayColourModelIsAppliedOnTheGpu) {
  draw_picture();
  gpu_set_screen_kind(1);  // crt
  u32 gen = 0;
  const ScreenLut* lut = gpu_screen_lut(&gen);
  ASSERT_NE(lut, nullptr);
  u8 r = 0, g = 0, b = 0;
  color_lut_map555(lut, rgb(31, 0, 0), &r, &g, &b);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  DecodedPng p = shown();
  const Px c = at(p, 40, 120);
  EXPECT_TRUE(near(c, Px{r, g, b})) << c.r << " " << c.g << " " << c.b;
  EXPECT_FALSE(near(c, kRed));
  // A staged CPU frame already carries its colours.
  std::vector<u32> frame(320 * 240, 0xFFF80000u);
  gl_renderer_present(frame.data(), 320, 240, 0, 1, 0);
  EXPECT_TRUE(near(at(shown(), 40, 120), kRed));
  gpu_set_screen_kind(0);
  EXPECT_EQ(gpu_screen_lut(nullptr), nullptr);
  gl_renderer_invalidate_present();
  gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
  EXPECT_TRUE(near(at(shown(), 40, 120), kRed));
}

TEST_F(GlPresent, UnchangedPresentsAreSkippedButNotTheEightAfterAnInvalidation) {
  // Driver vsync would own the cadence with a known panel rate.
  const double saved_hz = g_host_refresh_hz;
  g_host_refresh_hz = 0;
  draw_picture();
  swaps();
  u64 skips = 0;
  gl_renderer_present_probe_take(&skips, nullptr, nullptr, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  int forced = -1;
  u64 n = 0;
  gl_renderer_present_probe_take(&skips, &n, nullptr, &forced);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(skips, 2u);
  EXPECT_EQ(forced, 0);

  // One pixel drawn inside the area brings the next present back; outside does not.
  gl_->fill_rect(200, 100, 1, 1, rgb(0, 0, 31));
  gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(swaps(), 1u);
  gl_->fill_rect(600, 100, 16, 16, rgb(0, 0, 31));
  gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(swaps(), 0u);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 256, 240), 0);
  // Another rectangle is presented.
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(swaps(), 1u);
  // A message on screen needs steady presents.
  host_osd_push("Fullscreen", 1500);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(swaps(), 1u);
  g_host_refresh_hz = saved_hz;
}

TEST_F(GlPresent, ScreenshotsCarryTheOnScreenImages) {
  draw_picture();
  gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
  auto white = [&](const DecodedPng& p) {
    int n = 0;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) n += p.rgb[i] == 255 && p.rgb[i + 1] == 255 && p.rgb[i + 2] == 255;
    return n;
  };
  EXPECT_EQ(white(shown()), 0);
  host_osd_push("Save states closed", 1500);
  gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
  const DecodedPng p = shown();
  EXPECT_GT(white(p), 20);
  // The layer is transparent where empty: the picture stays around the text.
  const Px c = at(p, 300, 100);
  EXPECT_TRUE(near(c, kGreen)) << c.r << " " << c.g << " " << c.b;
}

// Full-strength scanlines over a white picture of h lines shown in a
// 320 x 240 viewport (wider than tall): the darkening fades in with the
// enlargement (output rows / source rows) from 1x to 2x and stays at full
// depth beyond. Each row's level is checked against the effect computed here
// from the row's position between source lines, on each road a picture takes
// to the screen: VRAM, a staged CPU frame (a short one keeps the line height
// of 240 lines, so it is not enlarged) and temporal blending.
TEST_F(GlPresent, ScanlinesFollowTheEnlargementOfTheSourceLines) {
  gl_->fill_rect(0, 0, 256, 240, rgb(31, 31, 31));
  gl_renderer_set_scanlines(1, 1.0f);
  enum Road { kVram, kCpu, kBlend };
  const struct {
    Road road;
    int h;
    double gate;
    int top, rows;  // where the picture lands
  } cases[] = {{kVram, 240, 0.0, 0, 240}, {kVram, 160, 0.5, 0, 240}, {kVram, 120, 1.0, 0, 240},
               {kVram, 80, 1.0, 0, 240},  {kCpu, 240, 0.0, 0, 240},  {kCpu, 200, 0.2, 0, 240},
               {kCpu, 160, 0.0, 40, 160}, {kBlend, 240, 0.0, 0, 240}, {kBlend, 160, 0.5, 0, 240},
               {kBlend, 96, 1.0, 0, 240}};
  const std::vector<u32> white(256 * 240, 0xFFFFFFFFu);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "road " << c.road << ", " << c.h << " lines");
    ::testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(c.road == kBlend, 60, 60, 30, 0);
    ::testing::internal::GetCapturedStdout();
    gl_renderer_invalidate_present();
    if (c.road == kCpu)
      gl_renderer_present(white.data(), 256, c.h, 0, 1, 0);
    else
      ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, c.h, 0, 0), 1);
    const DecodedPng p = shown();
    ASSERT_EQ(p.height, 240);
    const double level = c.road == kCpu ? 255.0 : 248.0;
    int wrong = 0;
    double darkest = 255;
    for (int row = c.top; row < c.top + c.rows && wrong < 3; ++row) {
      // Source lines under this row's centre: the blend samples its capture
      // edge to edge, the others from the first line's centre to the last's.
      const double t = (row - c.top + 0.5) / c.rows;
      const double line = c.road == kBlend ? c.h * t : 0.5 + (c.h - 1) * t;
      const double phase = line - std::floor(line);
      const double want = level * (1.0 - c.gate * (1.0 - std::sin(3.14159265 * phase)));
      const Px got = at(p, 160, row);
      darkest = std::min<double>(darkest, got.r);
      if (std::abs(got.r - want) > 3 || got.r != got.g || got.r != got.b) {
        ADD_FAILURE() << "row " << row << ": " << got.r << " " << got.g << " " << got.b << ", want " << want;
        ++wrong;
      }
    }
    if (c.gate == 0.0) {
      EXPECT_GE(darkest, level - 2);
    }
    if (c.gate == 1.0) {
      EXPECT_LT(darkest, 30) << "full depth between lines";
    }
  }
}

TEST_F(GlPresent, CpuFramesBlankFramesAndTheHeldFrame) {
  // 320 x 160 keeps the line height of 240 lines: 160 rows, centred.
  std::vector<u32> frame(320 * 160, 0xFFFFFFFFu);
  gl_renderer_present(frame.data(), 320, 160, 0, 1, 0);
  DecodedPng p = shown();
  EXPECT_TRUE(near(at(p, 100, 38), kBlack));
  EXPECT_TRUE(near(at(p, 100, 42), kWhite));
  EXPECT_TRUE(near(at(p, 100, 197), kWhite));
  EXPECT_TRUE(near(at(p, 100, 202), kBlack));
  // Only the visible columns, stretched over their share of the width.
  std::vector<u32> half(320 * 240, 0xFF0000FFu);
  gl_renderer_present(half.data(), 320, 240, 1, 1, 160);
  p = shown();
  EXPECT_TRUE(near(at(p, 150, 120), Px{0, 0, 255}));
  EXPECT_TRUE(near(at(p, 170, 120), kBlack));

  // The held frame repeats what was shown last, also a blank one.
  EXPECT_EQ(gl_renderer_present_hold_last(), 1);
  p = shown();
  EXPECT_TRUE(near(at(p, 150, 120), Px{0, 0, 255}));
  gl_renderer_present_blank();
  EXPECT_TRUE(near(at(shown(), 150, 120), kBlack));
  EXPECT_EQ(gl_renderer_present_hold_last(), 1);
  EXPECT_TRUE(near(at(shown(), 150, 120), kBlack));
  gl_renderer_invalidate_present();
  EXPECT_EQ(gl_renderer_present_hold_last(), 0);
}

TEST_F(GlPresent, APauseBeforeTheFirstFrameStillShowsWhatIsOverThePicture) {
  // The save-state menu opened before the game has shown anything: its
  // modal loop's present must still put the panel (here a message) up.
  host_osd_push("Save states closed", 1500);
  const bool was_active = g_gl_active;
  g_gl_active = true;
  rewind_pause_present();
  g_gl_active = was_active;
  const DecodedPng p = shown();
  int white = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3)
    white += p.rgb[i] == 255 && p.rgb[i + 1] == 255 && p.rgb[i + 2] == 255;
  EXPECT_GT(white, 20);
}

TEST_F(GlPresent, TemporalBlendingSettings) {
  struct Row {
    double host, target, guest;
    int on;
    double presents;
  };
  const Row rows[] = {{144, 0, 60, 1, 144}, {144, 0, 0.5, 0, 0}, {144, 30, 60, 1, 60}, {144, 1200, 60, 0, 0}};
  for (const Row& r : rows) {
    ::testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, r.host, r.target, r.guest, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    int on = -1;
    double host = 0, target = -1;
    gl_renderer_interpolation_diag(&on, nullptr, nullptr, &host, &target, nullptr);
    EXPECT_EQ(on, r.on) << r.guest << " " << r.target;
    EXPECT_EQ(target, r.presents);
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), r.on);
    EXPECT_NE(out.find(r.on ? "korvalith: GL temporal frame blending enabled: " : "korvalith: GL temporal frame "
                                                                                  "blending disabled (host 144.0 Hz)"),
              std::string::npos)
        << out;
  }
  ::testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 60, 60, 60, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "korvalith: GL temporal frame blending enabled: 60.0 presents/s from 60.000 guest frames/s on the "
            "render thread (linear blend; no motion vectors)\n");
  glr::interp_capture(glr::s_hr_fbo, 0, 0, 64, 64, 0, 0, 0);
  int cur = -1, prev = -2;
  // One capture blends with itself.
  EXPECT_EQ(gl_renderer_interpolation_capture_state(&cur, &prev, nullptr, nullptr), 1);
  EXPECT_EQ(cur, prev);
  glr::interp_capture(glr::s_hr_fbo, 0, 0, 64, 64, 0, 0, 0);
  EXPECT_EQ(gl_renderer_interpolation_capture_state(&cur, &prev, nullptr, nullptr), 2);
  EXPECT_NE(cur, prev);
  // Only the blend mode changes: the captures stay.
  ::testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 60, 60, 60, 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_renderer_interpolation_capture_state(nullptr, nullptr, nullptr, nullptr), 2);
  gl_renderer_set_interpolation_suspended(1);
  EXPECT_EQ(gl_renderer_interpolation_capture_state(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
}

TEST_F(GlPresent, ChangeAdaptiveBlendSnapsBigChangesAndFadesSmallOnes) {
  // Previous: left black, right level 10; current: left white, right level 11.
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode ? "change-adaptive" : "linear");
    ::testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 60, 60, 60, mode);
    ::testing::internal::GetCapturedStdout();
    gl_->fill_rect(0, 0, 128, 240, rgb(0, 0, 0));
    gl_->fill_rect(128, 0, 128, 240, rgb(10, 10, 10));
    glr::flush_batches();
    glr::interp_capture(glr::s_hr_fbo, 0, 0, 256, 240, 0, 1, 0);
    gl_->fill_rect(0, 0, 128, 240, rgb(31, 31, 31));
    gl_->fill_rect(128, 0, 128, 240, rgb(11, 11, 11));
    glr::flush_batches();
    glr::interp_capture(glr::s_hr_fbo, 0, 0, 256, 240, 0, 1, 0);
    glr::interp_draw_blend(0.4f);
    const std::string path = (dir_ / "blend.png").string();
    ASSERT_EQ(gl_renderer_write_screenshot(path.c_str()), 1);
    DecodedPng p;
    ASSERT_TRUE(decode_png_file(path, &p));
    const int left = at(p, 60, 120).r, right = at(p, 260, 120).r;
    EXPECT_NEAR(right, 80 + 0.4 * 8, 1.5);  // a small change fades
    if (mode == 1)
      EXPECT_EQ(left, 0);  // a flip shows the previous frame below alpha 0.5
    else
      EXPECT_NEAR(left, 0.4 * 248, 2);
    glr::interp_drop();
  }
}

TEST_F(GlPresent, BlendedPresentsOwnTheCadence) {
  ::testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 60, 60, 30, 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
  draw_picture();
  swaps();
  u64 blended = 0, after = 0;
  gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &blended);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &after);
  // Two presents per guest frame at twice its rate; the last is the frame itself.
  EXPECT_EQ(after - blended, 2u);
  EXPECT_EQ(swaps(), 2u);
  const DecodedPng p = shown();
  EXPECT_TRUE(near(at(p, 2, 2), kRed));
  EXPECT_TRUE(near(at(p, 300, 200), kGreen));
  GlPresRecord r{};
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
  EXPECT_EQ(r.path, 4);
  // The held frame is the captured region.
  EXPECT_EQ(gl_renderer_present_hold_last(), 1);
  EXPECT_TRUE(near(at(shown(), 300, 200), kGreen));
}

TEST_F(GlPresent, WidenedTargetsAtScaleTwo) {
  start(2);
  gl_->fill_rect(0, 0, 320, 240, rgb(31, 0, 0));
  glb_wide_configure(428, 54);
  glb_wide_set_target(0);
  std::vector<u32> buf(856 * 1024);
  int w = 0, h = 0;
  ASSERT_EQ(glb_wide_dump_full(buf.data(), static_cast<int>(buf.size()), &w, &h, 0), 856 * 1024);
  EXPECT_EQ(w, 856);
  EXPECT_EQ(h, 1024);
  // VRAM x = base lands at widened x = 54, 108 hi-res pixels in.
  EXPECT_EQ(buf[10 * 856 + 108], 0xFFF80000u);
  EXPECT_EQ(buf[10 * 856 + 107], 0xFF000000u);
  EXPECT_EQ(buf[10 * 856 + 108 + 639], 0xFFF80000u);
  EXPECT_EQ(buf[10 * 856 + 108 + 640], 0xFF000000u);
  // Rows that do not fit the capacity are not read.
  EXPECT_EQ(glb_wide_dump_full(buf.data(), 856 * 3 + 5, &w, &h, 0), 856 * 3);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(glb_render_wide_display(buf.data(), 856 * 4, 0, 0, 240, 856 * 479), 0);
  EXPECT_EQ(glb_render_wide_display(buf.data(), 856 * 4, 0, 0, 240, 856 * 480), 856 * 480);
  // Margins clear to their colour, converted as a fill's.
  glb_wide_clear_margins(0, 0, 240, rgb(0, 31, 0), 1);
  ASSERT_EQ(glb_render_wide_display(buf.data(), 856 * 4, 0, 0, 1, 856 * 2), 856 * 2);
  EXPECT_EQ(buf[0], 0xFF00F800u);
  EXPECT_EQ(buf[855], 0xFF000000u);

  // Four targets at most.
  for (int base : {100, 200, 300, 400}) glb_wide_set_target(base);
  EXPECT_EQ(gl_renderer_present_wide_fbo(400, 0, 240, 0), 0);
  EXPECT_EQ(gl_renderer_present_wide_fbo(300, 0, 240, 0), 1);
  const DecodedPng p = shown();
  EXPECT_EQ(p.width, 320);
  glb_wide_configure(428, 54);
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  glb_wide_configure(400, 40);
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0);
  gl_renderer_set_ws_ablate(7);
  EXPECT_EQ(gl_renderer_get_ws_ablate(), 0);
  gl_renderer_set_ws_ablate(2);
  EXPECT_EQ(gl_renderer_get_ws_ablate(), 2);
  gl_renderer_set_ws_ablate(0);
  glb_wide_configure(0, 0);
  gltest::unbind_vram();
  start(1);
}

TEST_F(GlPresent, DrawingIsRedrawnIntoTheWidenedTarget) {
  glb_wide_configure(428, 54);
  glb_wide_set_target(0);
  std::vector<u32> buf(428 * 512);
  int w = 0, h = 0;
  auto dump = [&] { glb_wide_dump_full(buf.data(), static_cast<int>(buf.size()), &w, &h, 0); };
  auto px = [&](int x, int y) { return buf[static_cast<size_t>(y) * 428 + x]; };
  const int saved_phase = g_ws_bd_phase_mode;
  g_ws_bd_phase_mode = 0;  // the bounding rule gates backdrops

  // A triangle left of the display base lands in the left margin.
  gl_->draw_flat_triangle(-40, 10, -10, 10, -40, 40, rgb(31, 0, 0));
  dump();
  EXPECT_EQ(px(54 - 35, 15), 0xFFF80000u);
  EXPECT_EQ(px(54 + 5, 15), 0xFF000000u);

  // A textured backdrop over the 4:3 part stretches across both margins
  // (by 428 / 320 about base + 160), unless stretching is off.
  gl_->fill_rect(512, 0, 512, 256, rgb(0, 0, 31));
  const u16 page15 = 8 | (2 << 7);
  for (int stretch : {0, 1}) {
    SCOPED_TRACE(stretch);
    g_ws_bd_stretch_on = stretch;
    gl_->fill_rect(0, 0, 512, 240, rgb(0, 0, 0));
    glb_wide_clear(0, 0, 512, 0);
    gl_->draw_textured_rect(0, 100, 320, 20, 0, 0, 0, 0, page15);
    dump();
    EXPECT_EQ(px(214, 110), 0xFF0000F8u) << "the centre";
    EXPECT_EQ(px(4, 110), stretch ? 0xFF0000F8u : 0xFF000000u);
    EXPECT_EQ(px(424, 110), stretch ? 0xFF0000F8u : 0xFF000000u);
  }
  // A rectangle as wide as the picture fills the whole widened width at once.
  gl_->draw_flat_rect(0, 200, 320, 8, rgb(0, 31, 0));
  dump();
  EXPECT_EQ(px(0, 204), 0xFF00F800u);
  EXPECT_EQ(px(427, 204), 0xFF00F800u);
  // Ablation 1: nothing more reaches the widened target.
  gl_renderer_set_ws_ablate(1);
  gl_->draw_flat_triangle(-40, 300, -10, 300, -40, 330, rgb(31, 0, 0));
  dump();
  EXPECT_EQ(px(54 - 35, 305), 0xFF000000u);
  gl_renderer_set_ws_ablate(0);
  g_ws_bd_phase_mode = saved_phase;
  g_ws_bd_stretch_on = 1;
}

// A screenshot asked for while the picture stands still: the present that
// would be skipped happens once, and its swap writes the file.
TEST_F(GlPresent, AScreenshotOfAStillPictureIsWritten) {
  struct Saved {
    double hz = g_host_refresh_hz;
    fs::path cwd = fs::current_path();
    ~Saved() {
      g_host_refresh_hz = hz;
      fs::current_path(cwd);
    }
  } saved;
  g_host_refresh_hz = 0;  // no driver vsync owning the cadence
  shoot_into_test_folder();
  const std::string name = "still_shot.png";
  struct Road {
    const char* name;
    bool wide;
  };
  for (const Road& road : {Road{"display area", false}, Road{"widened target", true}}) {
    SCOPED_TRACE(road.name);
    gl_renderer_invalidate_present();
    if (road.wide) {
      glb_wide_configure(428, 54);
      glb_wide_set_target(0);
    }
    draw_picture();
    auto present = [&] {
      return road.wide ? gl_renderer_present_wide_fbo(0, 0, 240, 0) : gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    };
    // Past the presents forced by the invalidation: the picture is unchanged.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(present(), 1);
    u64 skips = 0;
    gl_renderer_present_probe_take(&skips, nullptr, nullptr, nullptr);
    ASSERT_EQ(present(), 1);
    gl_renderer_present_probe_take(&skips, nullptr, nullptr, nullptr);
    ASSERT_EQ(skips, 1u) << "an unchanged picture is not presented again";
    swaps();

    std::error_code ec;
    fs::remove(name, ec);
    const u32 seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(name.c_str()), 1);
    ASSERT_EQ(present(), 1);
    EXPECT_EQ(swaps(), 1u);
    present_shot_writer_wait();
    EXPECT_EQ(present_shot_seq(), seq + 1) << "the request is answered";
    EXPECT_EQ(present_shot_ok(), 1);
    DecodedPng p;
    ASSERT_TRUE(decode_png_file((dir_ / name).string(), &p));
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    if (road.wide) {
      // 428 columns squeezed into the 4:3 window: red from x = 40, green
      // from x = 136, the margins black.
      EXPECT_TRUE(near(at(p, 10, 120), kBlack));
      EXPECT_TRUE(near(at(p, 80, 120), kRed));
      EXPECT_TRUE(near(at(p, 200, 120), kGreen));
    } else {
      EXPECT_TRUE(near(at(p, 2, 2), kRed));
      EXPECT_TRUE(near(at(p, 317, 237), kGreen));
    }
    // Only that one present: the next unchanged one is skipped again.
    ASSERT_EQ(present(), 1);
    EXPECT_EQ(swaps(), 0u);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    fs::remove(name, ec);
    glb_wide_configure(0, 0);
  }
}

// The swap only reads the picture back: a helper thread encodes and writes
// the PNG (before, the frame waited 150-190 ms for it). A second request
// made while the first is being written waits for it, then is written too.
TEST_F(GlPresent, AScreenshotIsEncodedOffThePresentingThread) {
  struct Encoded {
    std::thread::id thread;
    std::string path;
  };
  static std::mutex mtx;
  static std::condition_variable cv;
  static std::vector<Encoded> encoded;
  static bool release = false;
  static const std::thread::id presenting = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mtx);
    encoded.clear();
    release = false;
  }
  // Records who encodes; off the presenting thread it holds the first shot
  // until the test lets it go (on it, holding would only hang the test; a
  // presenter that waited for it gets it back after a while and fails).
  present_shot_writer_set_encoder_for_tests([](const char* path, const u8* rgb, int w, int h) {
    std::unique_lock<std::mutex> lock(mtx);
    encoded.push_back({std::this_thread::get_id(), path});
    cv.notify_all();
    if (std::this_thread::get_id() != presenting) cv.wait_for(lock, std::chrono::seconds(20), [] { return release; });
    lock.unlock();
    return png_write_rgb_file(path, rgb, w, h);
  });
  // Also on a failed assertion: the held shot is let go and written into
  // this test's folder before the working folder changes back.
  struct Restore {
    fs::path cwd = fs::current_path();
    ~Restore() {
      {
        std::lock_guard<std::mutex> lock(mtx);
        release = true;
      }
      cv.notify_all();
      present_shot_writer_wait();
      present_shot_writer_set_encoder_for_tests(nullptr);
      fs::current_path(cwd);
    }
  } restore;
  shoot_into_test_folder();
  std::error_code ec;
  fs::remove("first.png", ec);
  fs::remove("second.png", ec);
  draw_picture();
  gl_->fill_rect(0, 0, 256, 16, rgb(31, 31, 31));  // a white band along the top
  const u32 seq = present_shot_seq();
  ASSERT_EQ(present_shot_request("first.png"), 1);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  ASSERT_EQ(present_shot_request("second.png"), 1);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  {
    // The helper may not have reached the encoder yet.
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait_for(lock, std::chrono::seconds(20), [] { return !encoded.empty(); });
    ASSERT_EQ(encoded.size(), 1u) << "the second request was taken while the first was being written";
    EXPECT_NE(encoded[0].thread, presenting) << "encoded on the presenting thread";
    EXPECT_EQ(encoded[0].path, "first.png");
    release = true;
  }
  cv.notify_all();
  present_shot_writer_wait();
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 1);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);  // the waiting request is taken now
  present_shot_writer_wait();
  EXPECT_EQ(present_shot_seq(), seq + 2);
  {
    std::lock_guard<std::mutex> lock(mtx);
    ASSERT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded[1].path, "second.png");
    EXPECT_NE(encoded[1].thread, presenting);
  }
  for (const char* name : {"first.png", "second.png"}) {
    DecodedPng p;
    ASSERT_TRUE(decode_png_file((dir_ / name).string(), &p)) << name;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_TRUE(near(at(p, 2, 2), Px{248, 248, 248})) << name << ": top row first";
    EXPECT_TRUE(near(at(p, 2, 120), kRed)) << name;
    EXPECT_TRUE(near(at(p, 317, 237), kGreen)) << name;
    fs::remove(dir_ / name, ec);
  }
}

// Every row of a screenshot is the picture's row: 240 rows of distinct
// colours, each checked in the file the helper thread wrote, so a shot
// whose ends are right but whose rows between are missed, shifted or
// swapped fails. Also in a drawable whose rows are not a whole number of
// 4-byte words, as a read-back packed by words would shift them.
TEST_F(GlPresent, EveryRowOfAScreenshotIsThePicturesRow) {
  struct Restore {
    fs::path cwd = fs::current_path();
    ~Restore() {
      SDL_SetWindowSize(gltest::host().window, 320, 240);
      gl_renderer_set_display_aspect(4, 3);
      fs::current_path(cwd);
    }
  } restore;
  shoot_into_test_folder();
  struct Drawable {
    int width, aspect_num, aspect_den;  // the aspect fills it, 240 rows high
  };
  const auto row_colour = [](int y) { return Px{(y % 32) * 8, (y / 32) * 8, 128}; };
  for (const Drawable& d : {Drawable{320, 4, 3}, Drawable{318, 53, 40}}) {
    SCOPED_TRACE(d.width);
    SDL_SetWindowSize(gltest::host().window, d.width, 240);
    gl_renderer_set_display_aspect(d.aspect_num, d.aspect_den);
    gl_renderer_invalidate_present();
    std::error_code ec;
    fs::remove("rows.png", ec);
    for (int y = 0; y < 240; ++y) gl_->fill_rect(0, y, 256, 1, rgb(y % 32, y / 32, 16));
    const u32 seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("rows.png"), 1);
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
    present_shot_writer_wait();
    ASSERT_EQ(present_shot_seq(), seq + 1);
    ASSERT_EQ(present_shot_ok(), 1);
    DecodedPng p;
    ASSERT_TRUE(decode_png_file((dir_ / "rows.png").string(), &p));
    ASSERT_EQ(p.width, d.width);
    ASSERT_EQ(p.height, 240);
    for (int y = 0; y < 240; ++y)
      for (int x : {0, d.width / 2, d.width - 1}) {
        const Px got = at(p, x, y), want = row_colour(y);
        ASSERT_TRUE(near(got, want)) << "row " << y << " column " << x << ": " << got.r << "," << got.g << ","
                                     << got.b << " for " << want.r << "," << want.g << "," << want.b;
      }
    fs::remove("rows.png", ec);
  }
}

// The renderer shut down while its screenshot is being written: the file
// is finished and the request answered before the shutdown returns. The
// helper writes only once the presenting thread waits for it, so a
// shutdown that did not wait returns with the shot unanswered.
TEST_F(GlPresent, ShutdownWaitsForTheScreenshotBeingWritten) {
  present_shot_writer_set_encoder_for_tests([](const char* path, const u8* rgb, int w, int h) {
    while (present_shot_writer_waiting_for_tests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return png_write_rgb_file(path, rgb, w, h);
  });
  struct Restore {
    fs::path cwd = fs::current_path();
    ~Restore() {
      present_shot_writer_wait();  // lets a shot still held go
      present_shot_writer_set_encoder_for_tests(nullptr);
      fs::current_path(cwd);
    }
  } restore;
  shoot_into_test_folder();
  std::error_code ec;
  fs::remove("at_shutdown.png", ec);
  draw_picture();
  const u32 seq = present_shot_seq();
  ASSERT_EQ(present_shot_request("at_shutdown.png"), 1);
  ASSERT_EQ(gl_renderer_present_vram(0, 0, 256, 240, 0, 0), 1);
  gl_renderer_shutdown();
  const u32 answered = present_shot_seq();
  start(1);
  ASSERT_EQ(answered, seq + 1) << "the shutdown returned before the screenshot was written";
  EXPECT_EQ(present_shot_ok(), 1);
  DecodedPng p;
  ASSERT_TRUE(decode_png_file((dir_ / "at_shutdown.png").string(), &p));
  EXPECT_EQ(p.width, 320);
  EXPECT_TRUE(near(at(p, 2, 120), kRed));
  fs::remove("at_shutdown.png", ec);
}

// Native widescreen: a margin cleared with the colour of the fill beside it
// shows no seam at either edge of the 4:3 part.
TEST_F(GlPresent, MarginClearsMatchTheCentreFillAtTheSeam) {
  glb_wide_configure(428, 54);
  glb_wide_set_target(0);
  std::vector<u32> row(428);
  for (u16 c : {rgb(31, 31, 31), rgb(31, 16, 5), rgb(1, 30, 17)}) {
    SCOPED_TRACE(c);
    gl_->fill_rect(0, 0, 320, 240, c);
    glb_wide_clear_margins(0, 0, 240, c, 3);
    ASSERT_EQ(glb_render_wide_display(row.data(), 428 * 4, 0, 100, 1, 428), 428);
    const u32 want = 0xFF000000u | static_cast<u32>((c & 31) << 3) << 16 | static_cast<u32>(((c >> 5) & 31) << 3) << 8 |
                     static_cast<u32>(((c >> 10) & 31) << 3);
    EXPECT_EQ(row[54], want) << "the centre's fill";
    EXPECT_EQ(row[53], want) << "left of the left seam";
    EXPECT_EQ(row[0], want);
    EXPECT_EQ(row[54 + 319], want);
    EXPECT_EQ(row[54 + 320], want) << "right of the right seam";
    EXPECT_EQ(row[427], want);
  }
  // A whole-width clear takes the same conversion.
  gl_renderer_set_wide_fast(0);
  glb_wide_clear(0, 0, 240, rgb(31, 16, 5));
  ASSERT_EQ(glb_render_wide_display(row.data(), 428 * 4, 0, 100, 1, 428), 428);
  EXPECT_EQ(row[200], 0xFFF88028u);
  gl_renderer_set_wide_fast(1);
}

// Texels with STP drawn without the set bit leave mask bits in a widened
// target that its stencil does not hold; turning the check bit on must
// rebuild that stencil as well, so a later draw is refused there. Also in
// a target wider than the hi-res one (the columns past 1024).
TEST_F(GlPresent, CheckingTheMaskRebuildsTheStencilOfWidenedTargets) {
  const int saved_phase = g_ws_bd_phase_mode;
  g_ws_bd_phase_mode = 0;  // the bounding rule: a sprite clear of the 4:3 part is no backdrop
  std::vector<u16> tex(8 * 8);
  for (int i = 0; i < 64; ++i) tex[i] = static_cast<u16>(rgb(0, 0, 31) | (i & 1) << 15);
  struct Case {
    int width, margin, sprite_x;  // the sprite lands at widened x = margin + sprite_x
  };
  for (const Case& c : {Case{428, 54, -40}, Case{1200, 440, 600}}) {
    SCOPED_TRACE(c.width);
    gl_->set_mask_bits(0, 0);
    gl_->fill_rect(0, 0, 1024, 512, 0);
    glb_wide_configure(c.width, c.margin);
    glb_wide_set_target(0);
    gl_->vram_transfer_in(512, 256, 8, 8, tex.data());
    gl_->draw_textured_rect(c.sprite_x, 10, 8, 8, 0, 0, 0, 0, 8 | 1 << 4 | 2 << 7);
    gl_renderer_flush_cpu_uploads();
    ASSERT_EQ(glr::s_stencil_valid, 0);
    gl_->set_mask_bits(0, 1);
    gl_->draw_flat_rect(c.sprite_x, 10, 8, 8, rgb(31, 31, 31));
    std::vector<u32> buf(static_cast<size_t>(c.width) * 512);
    int w = 0, h = 0;
    ASSERT_EQ(glb_wide_dump_full(buf.data(), static_cast<int>(buf.size()), &w, &h, 0), c.width * 512);
    int wrong = 0;
    for (int i = 0; i < 64 && wrong < 4; ++i) {
      const u32 got = buf[static_cast<size_t>(10 + i / 8) * c.width + c.margin + c.sprite_x + i % 8];
      const u32 want = (i & 1) ? 0xFF0000F8u : 0xFFF8F8F8u;
      if (got != want) {
        ADD_FAILURE() << "texel " << i << ": " << std::hex << got << ", want " << want;
        ++wrong;
      }
    }
    glb_wide_configure(0, 0);
  }
  gl_->set_mask_bits(0, 0);
  g_ws_bd_phase_mode = saved_phase;
}

TEST_F(GlPresent, DebugReadsOfTheGlCopy) {
  u16 out[30] = {};
  EXPECT_EQ(gl_renderer_fbo_peek(1000, 0, 30, 1, out), 0);
  gl_->fill_rect(16, 4, 16, 1, rgb(3, 4, 5));
  ASSERT_EQ(gl_renderer_fbo_peek(994, 0, 30, 1, out), 1);
  ASSERT_EQ(gl_renderer_fbo_peek(10, 4, 10, 1, out), 1);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], rgb(3, 4, 5));
  gl_renderer_sync_cpu();
  int count = -1, box[4] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(box[0], 1024);
  EXPECT_EQ(box[1], 512);
  EXPECT_EQ(box[2], -1);
  EXPECT_EQ(box[3], -1);
  double share = -1;
  gl_renderer_perf_prim_split(&share);
  EXPECT_GE(share, 0.0);
  GlPerfAggregate agg{1, 2, 3};
  EXPECT_EQ(gl_renderer_perf_aggregate(0, &agg), 0);
  EXPECT_EQ(agg.frames, 0u);
}

}  // namespace
