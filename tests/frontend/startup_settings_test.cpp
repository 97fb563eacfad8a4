// settings.toml over the defaults: a broken file is moved aside and the run
// goes on, features mods own are clamped off, the environment comes last.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "frontend/startup.h"
#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;
using testing::HasSubstr;

// rename(2) as every caller in this binary sees it: while armed, a move of a
// file named settings.toml fails, so a test can see what the start-up did
// to the older ".bad" copy before it tried the move.
static std::atomic<bool> g_fail_settings_rename{false};
extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  const size_t n = std::strlen(from);
  if (g_fail_settings_rename && n >= 13 && std::strcmp(from + n - 13, "settings.toml") == 0) {
    errno = EACCES;
    return -1;
  }
  return real(from, to);
}

namespace {

class Settings : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    for (const char* v : kEnv) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kEnv) ::unsetenv(v);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_frame_interpolation = g_frame_interpolation_fps = 0;
    g_auto_skip_fmv = 0;
    g_video_renderer = 1;
    g_hotkey_pad_rewind = 1272;
    g_hotkey_pad_save_state_menu = 2040;
    g_video_scale = 1;
    FrontendTest::TearDown();
  }
  // Runs the settings step; out and err collect what it wrote.
  void apply(StartupValues& s) {
    s.argv0 = "korvalith";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    startup_apply_user_settings(s);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  static constexpr const char* kEnv[] = {"PSX_FRAME_INTERPOLATION_FPS", "PSX_FRAME_INTERPOLATION",
                                         "PSX_VSYNC"};
  std::string out, err;
};

TEST_F(Settings, BrokenFileIsRenamedOverTheOldBadCopyAndTheRunGoesOn) {
  const fs::path settings = exe_dir / "settings.toml";
  const fs::path bad = exe_dir / "settings.toml.bad";
  write_text(settings, "[video]\nrenderer = \"software\"\nsupersampling = = 3\n");
  write_text(bad, "older broken copy");
  StartupValues s;
  apply(s);
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_EQ(read_text(bad), "[video]\nrenderer = \"software\"\nsupersampling = = 3\n");
  EXPECT_THAT(err, HasSubstr("Settings file ignored: settings.toml has a TOML syntax error, so ALL "
                             "settings in it were ignored this run"));
  EXPECT_THAT(err, HasSubstr("The broken file was preserved as:\n" + bad.string() + "\n\n"));
  EXPECT_EQ(g_video_renderer, 1);  // nothing of the broken file applied
  EXPECT_EQ(s.bios_path, "bios/SCPH1001.BIN");
}

TEST_F(Settings, WhenTheMoveFailsTheMessageNamesWhereTheFileStillIs) {
  const fs::path settings = exe_dir / "settings.toml";
  write_text(settings, "not toml = = =");
  // A folder with something in it cannot be replaced by a file.
  write_text(exe_dir / "settings.toml.bad" / "keep", "x");
  StartupValues s;
  apply(s);
  EXPECT_TRUE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(exe_dir / "settings.toml.bad" / "keep"));
  EXPECT_THAT(err, HasSubstr("The broken file was left at:\n" + settings.string()));
}

// The older ".bad" copy is only ever replaced by the move itself: when the
// move fails, both the broken file and the older copy are still there.
TEST_F(Settings, AFailedMoveNeverCostsTheOlderBadCopy) {
  const fs::path settings = exe_dir / "settings.toml";
  const fs::path bad = exe_dir / "settings.toml.bad";
  write_text(settings, "broken = = =");
  write_text(bad, "older broken copy");
  g_fail_settings_rename = true;
  StartupValues s;
  apply(s);
  g_fail_settings_rename = false;
  EXPECT_EQ(read_text(settings), "broken = = =");
  EXPECT_EQ(read_text(bad), "older broken copy");
  EXPECT_THAT(err, HasSubstr("The broken file was left at:\n" + settings.string()));
}

// A settings file that cannot be read is not a broken one: it is named with
// what went wrong, left where it is (an older ".bad" too), and the run goes
// on with the defaults.
TEST_F(Settings, UnreadableFileIsLeftAloneAndSaysWhy) {
  const fs::path settings = exe_dir / "settings.toml";
  const fs::path bad = exe_dir / "settings.toml.bad";
  struct Row {
    const char* what;
    std::function<void()> make;
    fs::file_type type;
  };
  const Row rows[] = {
      {"over the size cap",
       [&] {
         write_text(settings, "[video]\nrenderer = \"software\"\n");
         ASSERT_EQ(::truncate(settings.c_str(), (16 << 20) + 1), 0);
       },
       fs::file_type::regular},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings); },
       fs::file_type::character},
      {"folder", [&] { fs::create_directories(settings / "inside"); }, fs::file_type::directory},
      {"no read permission",
       [&] {
         write_text(settings, "[video]\nrenderer = \"software\"\n");
         fs::permissions(settings, fs::perms::none);
       },
       fs::file_type::regular},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Root reads a file of mode 000 all the same.
    if (std::string(r.what) == "no read permission" && ::geteuid() == 0) continue;
    std::error_code ec;
    fs::remove_all(settings, ec);
    write_text(bad, "older broken copy");
    r.make();
    g_video_renderer = 1;
    StartupValues s;
    apply(s);
    EXPECT_EQ(fs::status(settings).type(), r.type);
    EXPECT_EQ(read_text(bad), "older broken copy");
    EXPECT_THAT(err, HasSubstr("Settings file not read: settings.toml could not be read ("));
    EXPECT_THAT(err, HasSubstr(settings.string()));
    EXPECT_THAT(err, testing::Not(HasSubstr("syntax error")));
    EXPECT_EQ(g_video_renderer, 1);
    fs::permissions(settings, fs::perms::owner_all, ec);
  }
  std::error_code ec;
  fs::remove_all(settings, ec);
}

TEST_F(Settings, ModOwnedFeaturesAreClampedAndTheEnvironmentComesBack) {
  write_text(exe_dir / "settings.toml",
             "[video]\naspect_ratio = \"16:9\"\nframe_interpolation = true\n"
             "frame_interpolation_fps = 120\nauto_skip_fmv = true\n");
  StartupValues s;
  apply(s);
  EXPECT_THAT(out, HasSubstr("korvalith: Skip FMVs is mod-owned on PSX; ignoring the legacy "
                             "Settings value\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: Frame interpolation is mod-owned for this title; "
                             "ignoring the legacy Settings value\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: widescreen is mod-owned on PSX; clamping display aspect "
                             "16:9 -> 4:3\n"));
  EXPECT_EQ(g_video_aspect_num * 3, g_video_aspect_den * 4);
  EXPECT_EQ(g_frame_interpolation, 0);
  EXPECT_EQ(g_frame_interpolation_fps, 0);
  EXPECT_EQ(g_auto_skip_fmv, 0);

  struct Row {
    const char* fps;
    int expected;
  } rows[] = {{"90", 90}, {"60", 0}, {"89", 0}, {"0", 0}, {"144", 144}};
  for (const Row& r : rows) {
    ::setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    ::setenv("PSX_FRAME_INTERPOLATION_FPS", r.fps, 1);
    StartupValues again;
    apply(again);
    EXPECT_EQ(g_frame_interpolation, 1) << r.fps;
    EXPECT_EQ(g_frame_interpolation_fps, r.expected) << r.fps;
  }
}

TEST_F(Settings, RendererHotkeysAndPaths) {
  write_text(exe_dir / "settings.toml",
             "[video]\nrenderer = \"vulkan\"\nsupersampling = 3\n[hotkeys]\nrewind_pad = 22\n"
             "save_state_menu_pad = 105\n[bios]\npath = \"mine.bin\"\n[memcard]\ndir = \"cards\"\n"
             "enable2 = false\n[controller]\np1_device = \"gamepad\"\np2_mode = \"digital\"\n");
  StartupValues s;
  apply(s);
  EXPECT_THAT(out, HasSubstr("korvalith: settings requested Vulkan, but this game does not offer "
                             "Vulkan in the launcher; using OpenGL.\n"));
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(g_video_scale, 3);
  EXPECT_EQ(g_hotkey_pad_rewind, 1272);
  EXPECT_EQ(g_hotkey_pad_save_state_menu, 105);
  EXPECT_EQ(s.bios_path, "mine.bin");
  EXPECT_TRUE(s.bios_explicit);
  EXPECT_EQ(s.state_dir, "cards");
  EXPECT_TRUE(s.card_enabled[0]);
  EXPECT_FALSE(s.card_enabled[1]);
  EXPECT_EQ(s.player_device[0], "gamepad");
  EXPECT_EQ(s.player_mode[1], 2);

  // A BIOS from the command line wins over [bios] path.
  StartupValues cli;
  cli.bios_path = "cli.bin";
  cli.bios_explicit = true;
  apply(cli);
  EXPECT_EQ(cli.bios_path, "cli.bin");
}

TEST(HotkeyPad, OutOfRangeCodesTakeTheDefault) {
  struct Row {
    int in, out;
  } rows[] = {{22, 1272}, {105, 105}, {1000, 1272}, {1001, 1001}, {-5, 1272},
              {0, 0},     {21, 21},   {100, 100},   {111, 111},   {112, 1272}};
  for (const Row& r : rows) EXPECT_EQ(normalize_hotkey_pad(r.in, 1272), r.out) << r.in;
}

}  // namespace
