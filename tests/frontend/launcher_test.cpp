/*
 * Checks how the launcher remembers a chosen path between runs and how it asks for a new one.
 * Remembered paths go through small text files in the fixture's executable folder. The picker is
 * tried headless, without a dialog tool and with the fake zenity, whose recorded arguments show
 * what was passed to it. Without a usable dialog it must fail and name the command line option on
 * stderr.
 */
#include "frontend/launcher.h"

#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;
using testing::HasSubstr;

namespace {

class Launcher : public FrontendTest {};

const std::vector<PickerFilter> kBiosFilter = {{"PlayStation BIOS (*.bin)", "*.bin"},
                                               {"All Files (*.*)", "*.*"}};

TEST_F(Launcher, RememberedPathReadsTheFirstLineOnly) {
  struct Row {
    const char* content;
    const char* expected;
  } rows[] = {
      {"/games/bios.bin\r\n", "/games/bios.bin"},  // written on Windows
      {"/games/bios.bin", "/games/bios.bin"},      // no line end
      {"/a/b.bin\n/c/d.bin\n", "/a/b.bin"},
      {"\n/c/d.bin\n", ""},                        // empty first line
      {"/x.bin\r\r\n", "/x.bin"},
      {"", ""},
  };
  // Each row rewrites the same file. All carriage returns at the end of the line are dropped, so
  // "/x.bin\r\r\n" gives "/x.bin", and an empty first line yields no path even if a second line
  // has one.
  for (const Row& r : rows) {
    write_text(exe_dir / "bios.cfg", r.content);
    EXPECT_EQ(read_cached_path("ignored", "bios.cfg"), fs::path(r.expected)) << r.content;
  }
  EXPECT_TRUE(read_cached_path("ignored", "disc.cfg").empty());  // missing file
}

TEST_F(Launcher, RememberedPathRoundTrips) {
  write_cached_path("ignored", "disc.cfg", "/games/with space/game.bin");
  EXPECT_EQ(read_text(exe_dir / "disc.cfg"), "/games/with space/game.bin\n");
  EXPECT_EQ(read_cached_path("ignored", "disc.cfg"), fs::path("/games/with space/game.bin"));
}

TEST_F(Launcher, HeadlessPickerNamesTheOption) {
  install_fake_zenity(root / "bin");  // present, but headless never asks
  fs::path out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pick_runtime_file("Pick it", kBiosFilter, out, "--bios"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "korvalith: headless — cannot prompt for 'Pick it'.\n"
            "  Supply it on the command line:  --bios <path>   (or set it in game.toml).\n");
  // The fake tool writes this file whenever it is asked for a file, so its absence proves the
  // dialog never ran.
  EXPECT_FALSE(fs::exists(root / "dialog_args.txt"));
}

TEST_F(Launcher, NoDialogToolActsAsHeadless) {
  // A display is announced, but the fixture's PATH points at a bin folder in which this test
  // installs nothing, so the search for a tool fails.
  g_headless = 0;
  ::setenv("DISPLAY", "korvalith-test-no-display:0", 1);
  fs::path out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pick_runtime_file("Pick it", kBiosFilter, out, "--disc"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("--disc <path>"));
}

TEST_F(Launcher, PickerRunsTheDialogWithAnArgumentVector) {
  // A title with shell metacharacters reaches the tool as one argument.
  const fs::path chosen = root / "my bios; $(x).bin";
  write_text(chosen, "x");
  use_fake_dialog(chosen);
  fs::path out;
  // A shell would expand $HOME and run the part in backquotes. The recorded title shows both
  // unchanged, so the arguments were passed on directly.
  ASSERT_TRUE(pick_runtime_file("Game — Step 1 `x` $HOME", kBiosFilter, out, "--bios"));
  EXPECT_EQ(out, chosen);
  // The tool writes one argument per line. The pattern "*.*" arrives as "*", because the former
  // would hide files without a dot in their name.
  EXPECT_EQ(dialog_args(),
            "--file-selection\n"
            "--title=Game — Step 1 `x` $HOME\n"
            "--file-filter=PlayStation BIOS (*.bin) | *.bin\n"
            "--file-filter=All Files (*.*) | *\n");
}

TEST_F(Launcher, PickerCancelOrMissingFileIsNoChoice) {
  // An empty pick makes the tool exit with 1, as a cancel does. The second attempt exits with 0
  // but names a file that does not exist; both must leave the output path empty.
  use_fake_dialog("");
  fs::path out;
  EXPECT_FALSE(pick_runtime_file("t", kBiosFilter, out, "--bios"));
  ::setenv("FAKE_PICK", (root / "gone.bin").c_str(), 1);
  EXPECT_FALSE(pick_runtime_file("t", kBiosFilter, out, "--bios"));
  EXPECT_TRUE(out.empty());
}

TEST_F(Launcher, WarningGoesToStderr) {
  testing::internal::CaptureStderr();
  // The fixture leaves the test headless, so the warning is written as "title: text" with its
  // inner line break kept and one added at the end.
  launcher_warning("Settings file ignored", "line one\nline two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Settings file ignored: line one\nline two\n");
}

}  // namespace
