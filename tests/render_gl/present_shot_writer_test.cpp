// The screenshot helper thread on its own: a process that ends while a
// screenshot is being written finishes the file first, every row in its
// place.
#include "render_gl/present_shot_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "frontend/frontend_service.h"
#include "png_support.h"
#include "render_gl/png_write.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 7, kH = 6;

// Byte c of pixel x in row y (top row first), distinct for every row.
u8 pattern(int x, int y, int c) { return static_cast<u8>(y * 40 + x * 3 + c); }

u32 s_seq_before = 0;

// Registered before the helper's own exit handler, so it runs after it: by
// then the screenshot must be answered.
void check_answered_at_exit() {
  std::_Exit(present_shot_seq() == s_seq_before + 1 && present_shot_ok() == 1 ? 0 : 3);
}

// Writes only once a thread waits for the helper: an exit that did not wait
// ends with the shot unanswered.
bool encode_when_waited_for(const char* path, const u8* rgb, int w, int h) {
  while (present_shot_writer_waiting_for_tests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return png_write_rgb_file(path, rgb, w, h);
}

}  // namespace

TEST(PresentShotWriter, ExitWaitsForTheScreenshotBeingWritten) {
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / ("shot_exit_" + std::to_string(getpid()));
  fs::remove_all(dir);
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the helper's exit handler not yet there
  EXPECT_EXIT(
      {
        const fs::path here = fs::path(KORVALITH_TEST_TMP) / ("shot_exit_" + std::to_string(getppid()));
        std::error_code ec;
        fs::create_directories(here, ec);
        if (::chdir(here.c_str()) != 0) std::_Exit(4);
        std::atexit(check_answered_at_exit);
        present_shot_writer_set_encoder_for_tests(encode_when_waited_for);
        s_seq_before = present_shot_seq();
        // As the presenter reads it back: bottom row first.
        std::unique_ptr<u8[]> rgb(new u8[kW * kH * 3]);
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) rgb[((kH - 1 - y) * kW + x) * 3 + c] = pattern(x, y, c);
        present_shot_writer_start("at_exit.png", std::move(rgb), kW, kH);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
  DecodedPng p;
  ASSERT_TRUE(decode_png_file((dir / "at_exit.png").string(), &p));
  ASSERT_EQ(p.width, kW);
  ASSERT_EQ(p.height, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(p.rgb[(size_t(y) * kW + x) * 3 + c], pattern(x, y, c)) << "row " << y << " column " << x;
  fs::remove_all(dir);
}
