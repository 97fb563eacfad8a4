/*
 * Runs the clock, path and message box helpers against the real system. The path and message box
 * cases first change the environment variables that decide the outcome, then call the helper and
 * compare, so they rely on the helper reading the environment as it stands at that call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

TEST(Clock, SleepUntilNeverReturnsEarly) {
  for (uint64_t ns : {0ull, 50000ull, 1500000ull}) {
    // With 0 ns the deadline is already reached when the sleep starts, so that round covers a wait
    // with nothing left to wait for.
    uint64_t deadline = platform::mono_ns() + ns;
    platform::sleep_until_ns(deadline);
    EXPECT_GE(platform::mono_ns(), deadline) << ns;
  }
  uint64_t t0 = platform::mono_ns();
  platform::sleep_ms(2);
  EXPECT_GE(platform::mono_ns() - t0, 2000000u);
}

TEST(Paths, ExecutableAndFolders) {
  fs::path exe = platform::executable_path();
  ASSERT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "test_platform");
  EXPECT_EQ(platform::beside_executable("mods"), exe.parent_path() / "mods");

  fs::path home = fs::path(KORVALITH_TEST_TMP) / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is passed over in favour of HOME, and the call creates the missing
  // folders. HOME points into the test folder, which keeps the real home untouched.
  EXPECT_EQ(platform::user_data_dir(), home / ".local/share/korvalith");
  EXPECT_TRUE(fs::is_directory(home / ".local/share/korvalith"));
  ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
  EXPECT_EQ(platform::user_data_dir(), home / "xdg/korvalith");
}

TEST(MessageBox, HeadlessGoesToStderrOnly) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(platform::message_box_has_display());
  testing::internal::CaptureStderr();
  platform::show_message_box(platform::MessageKind::kError, "korvalith", "BIOS image not found");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "korvalith: BIOS image not found\n");
}
