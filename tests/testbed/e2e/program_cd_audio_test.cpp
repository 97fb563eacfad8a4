// CD audio through the real program from the usual one-file rip (a cue
// sheet with a data and an audio track, the BIN beside it): the CD-DA
// program plays the audio track however the disc reaches the drive.
#include <gmock/gmock.h>

#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

class ProgramCdAudio : public ProgramTest {
 protected:
  // The CD-DA disc as a rip named game.cue / game.bin in the working folder.
  void make_rip() {
    const fs::path built(KORVALITH_TESTBED_CDDA_DISC);
    fs::copy_file(fs::path(built).replace_extension(".bin"), dir / "game.bin");
    std::string cue = read_text(built);
    const std::string bin_name = fs::path(built).replace_extension(".bin").filename().string();
    ASSERT_NE(cue.find("\"" + bin_name + "\""), std::string::npos) << cue;
    cue.replace(cue.find(bin_name), bin_name.size(), "game.bin");
    ASSERT_THAT(cue, HasSubstr("TRACK 02 AUDIO"));
    std::ofstream(dir / "game.cue") << cue;
  }
  void write_game_toml(const std::string& discs) {
    std::ofstream(dir / "game.toml") << "[game]\nname = \"Test Bed\"\nexe = \""
                                     << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [" << discs
                                     << "]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                        "[runtime]\nbios_hle = false\n";
  }
  // The program ran to the CD-DA program's own verdict, from the disc's
  // cue sheet.
  void expect_cd_audio_played() {
    EXPECT_THAT(out, HasSubstr("korvalith: Mounting \"game.cue\" instead of \"game.bin\" so the "
                               "disc's 2 tracks (including CD audio) are available.\n"));
    const Verdict v = verdict();
    ASSERT_TRUE(v.present) << err << out;
    EXPECT_EQ(v.program, static_cast<uint32_t>(TBP_CDDA));
    EXPECT_EQ(v.checks, 5u);
    EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "CD-DA program failed";
  }
};

// Given on the command line, as the cue sheet (which start-up trades for
// its BIN) or as the BIN itself.
TEST_F(ProgramCdAudio, TheCueSheetOrItsBinOnTheCommandLine) {
  make_rip();
  for (const char* given : {"game.cue", "game.bin"}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(run({"--headless", "--disc", (dir / given).string(), "--memcard-dir", cards()}), 0)
        << err << out;
    expect_cd_audio_played();
  }
}

// Named by game.toml, and remembered in disc.cfg beside the executable.
TEST_F(ProgramCdAudio, TheConfiguredAndTheRememberedDisc) {
  make_rip();
  write_game_toml("\"" + (dir / "game.cue").string() + "\"");
  const std::vector<std::string> args = {"--headless", "--game", (dir / "game.toml").string(),
                                         "--memcard-dir", cards()};
  {
    SCOPED_TRACE("game.toml");
    ASSERT_EQ(run(args), 0) << err << out;
    expect_cd_audio_played();
  }
  // disc.cfg is read beside the executable: run a link to it from here.
  fs::create_hard_link(KORVALITH_TESTBED_PROGRAM, dir / "korvalith");
  program = (dir / "korvalith").string();
  write_game_toml("");
  std::ofstream(dir / "disc.cfg") << (dir / "game.bin").string() << "\n";
  {
    SCOPED_TRACE("disc.cfg");
    ASSERT_EQ(run(args), 0) << err << out;
    expect_cd_audio_played();
  }
}

}  // namespace
