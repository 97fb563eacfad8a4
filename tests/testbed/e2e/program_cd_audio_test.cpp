// CD audio through the real program from the usual one-file rip (a cue
// sheet with a data and an audio track, the BIN beside it): the CD-DA
// program plays the audio track however the disc reaches the drive, and
// from the sheets players have.
#include <gmock/gmock.h>

#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

class ProgramCdAudio : public ProgramTest {
 protected:
  static fs::path built_bin() { return fs::path(KORVALITH_TESTBED_CDDA_DISC).replace_extension(".bin"); }
  // The CD-DA disc's sheet (a data and an audio track) with its FILE line
  // naming `file` as written.
  static std::string sheet_naming(const std::string& file) {
    std::string cue = read_text(KORVALITH_TESTBED_CDDA_DISC);
    const std::string bin_name = built_bin().filename().string();
    EXPECT_NE(cue.find("\"" + bin_name + "\""), std::string::npos) << cue;
    cue.replace(cue.find(bin_name), bin_name.size(), file);
    EXPECT_THAT(cue, HasSubstr("TRACK 02 AUDIO"));
    return cue;
  }
  // The CD-DA disc as a rip named game.cue / game.bin in the working folder.
  void make_rip() {
    fs::copy_file(built_bin(), dir / "game.bin");
    std::ofstream(dir / "game.cue") << sheet_naming("game.bin");
  }
  void write_game_toml(const std::string& discs) {
    std::ofstream(dir / "game.toml") << "[game]\nname = \"Test Bed\"\nexe = \""
                                     << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [" << discs
                                     << "]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                        "[runtime]\nbios_hle = false\n";
  }
  // What the program said of the disc it mounts: its lines about cue
  // sheets and about mounting one file instead of another.
  static std::string disc_lines(const std::string& text) {
    std::string said;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      nl = nl == std::string::npos ? text.size() : nl + 1;
      const std::string line = text.substr(pos, nl - pos);
      if (line.rfind("korvalith: Mounting ", 0) == 0 || line.rfind("korvalith: The cue sheet ", 0) == 0)
        said += line;
      pos = nl;
    }
    return said;
  }
  // The program ran to the CD-DA program's own verdict, having said `said`
  // on stdout of the disc it mounts and nothing of it on stderr.
  void expect_cd_audio_played(const std::string& said) {
    EXPECT_EQ(disc_lines(out), said);
    EXPECT_EQ(disc_lines(err), "");
    const Verdict v = verdict();
    ASSERT_TRUE(v.present) << err << out;
    EXPECT_EQ(v.program, static_cast<uint32_t>(TBP_CDDA));
    EXPECT_EQ(v.checks, 5u);
    EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "CD-DA program failed";
  }
};

const std::string kGameCueInsteadOfBin =
    "korvalith: Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including "
    "CD audio) are available.\n";

// Given on the command line, as the cue sheet (mounted as chosen, so
// nothing is said) or as the BIN (traded for its cue sheet, and said).
TEST_F(ProgramCdAudio, TheCueSheetOrItsBinOnTheCommandLine) {
  make_rip();
  for (const char* given : {"game.cue", "game.bin"}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(run({"--headless", "--disc", (dir / given).string(), "--memcard-dir", cards()}), 0)
        << err << out;
    ASSERT_NO_FATAL_FAILURE(expect_cd_audio_played(given == std::string("game.bin") ? kGameCueInsteadOfBin : ""));
  }
}

// Cue sheets as players have them: each folder holds the CD-DA disc's BIN
// and the sheets of the row, written in the row's order (so the folder's
// listing order cannot pick the right sheet by luck), and the disc is
// given on the command line.
TEST_F(ProgramCdAudio, SheetsAsPlayersHaveThem) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string full = sheet_naming("disc.bin");
  const std::string data_only = full.substr(0, full.find("  TRACK 02"));
  // More tracks than the real sheet, but its track 2 is the data track
  // played as audio: were it chosen over the same-named sheet, no tone
  // would be heard.
  const std::string wrong =
      data_only + "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n" + full.substr(full.find("  TRACK 02"))
          .replace(9, 1, "3");
  ASSERT_THAT(wrong, HasSubstr("TRACK 03 AUDIO"));
  const std::string kBin = "<the CD-DA BIN>";
  const std::string kRawCopy = "<the CD-DA BIN, unrelated to the sheet>";
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // in creation order
    const char* given;
    std::string said;
  } rows[] = {
      {"byte-order mark, its BIN beside it",
       {{"disc.bin", kBin}, {"disc.cue", bom + full}}, "disc.cue", ""},
      {"byte-order mark, naming a BIN of another name",
       {{"track 1.bin", kBin}, {"disc.cue", bom + sheet_naming("track 1.bin")}}, "disc.cue", ""},
      {"Windows absolute FILE path",
       {{"disc.bin", kBin}, {"disc.cue", sheet_naming("C:\\Games\\Rips\\disc.bin")}}, "disc.cue",
       "korvalith: The cue sheet \"disc.cue\" names \"C:\\Games\\Rips\\disc.bin\", which is not at "
       "that path; using \"disc.bin\" beside the sheet.\n"},
      {"Windows absolute FILE path, its BIN chosen",
       {{"disc.bin", kBin}, {"disc.cue", sheet_naming("C:\\Games\\Rips\\disc.bin")}}, "disc.bin",
       "korvalith: The cue sheet \"disc.cue\" names \"C:\\Games\\Rips\\disc.bin\", which is not at "
       "that path; using \"disc.bin\" beside the sheet.\n"
       "korvalith: Mounting \"disc.cue\" instead of \"disc.bin\" so the disc's 2 tracks (including "
       "CD audio) are available.\n"},
      {"relative FILE path with backslashes",
       {{"rip.bin", kBin}, {"disc.cue", sheet_naming("Rips\\rip.bin")}}, "disc.cue",
       "korvalith: The cue sheet \"disc.cue\" names \"Rips\\rip.bin\", which is not at that path; "
       "using \"rip.bin\" beside the sheet.\n"},
      {"chosen sheet naming other.bin beside an unrelated same-named BIN",
       {{"disc.bin", kRawCopy}, {"other.bin", kBin}, {"disc.cue", sheet_naming("other.bin")}},
       "disc.cue", ""},
      {"BIN listed by a full and a data-only sheet (full one first, first by name)",
       {{"disc.bin", kBin}, {"a.cue", full}, {"b.cue", data_only}}, "disc.bin",
       "korvalith: Mounting \"a.cue\" instead of \"disc.bin\" so the disc's 2 tracks (including CD "
       "audio) are available. Other cue sheets list it too: \"b.cue\"; the one with the most tracks "
       "is used (the first by name on a tie).\n"},
      {"BIN listed by a data-only and a full sheet (full one last, last by name)",
       {{"disc.bin", kBin}, {"a.cue", data_only}, {"b.cue", full}}, "disc.bin",
       "korvalith: Mounting \"b.cue\" instead of \"disc.bin\" so the disc's 2 tracks (including CD "
       "audio) are available. Other cue sheets list it too: \"a.cue\"; the one with the most tracks "
       "is used (the first by name on a tie).\n"},
      {"the same-named sheet wins over one with more tracks",
       {{"disc.bin", kBin}, {"a.cue", wrong}, {"disc.cue", full}}, "disc.bin",
       "korvalith: Mounting \"disc.cue\" instead of \"disc.bin\" so the disc's 2 tracks (including "
       "CD audio) are available. Other cue sheets list it too: \"a.cue\"; the one of the same name "
       "is used.\n"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path folder = dir / std::to_string(++n);
    fs::create_directories(folder);
    for (const auto& [name, content] : r.files) {
      if (content == kBin || content == kRawCopy) fs::copy_file(built_bin(), folder / name);
      else std::ofstream(folder / name, std::ios::binary) << content;
    }
    const int code = run({"--headless", "--disc", (folder / r.given).string(), "--memcard-dir", cards()});
    ASSERT_EQ(code, 0) << err << out;
    ASSERT_NO_FATAL_FAILURE(expect_cd_audio_played(r.said));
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
    expect_cd_audio_played("");
  }
  // disc.cfg is read beside the executable: run a link to it from here.
  fs::create_hard_link(KORVALITH_TESTBED_PROGRAM, dir / "korvalith");
  program = (dir / "korvalith").string();
  write_game_toml("");
  std::ofstream(dir / "disc.cfg") << (dir / "game.bin").string() << "\n";
  {
    SCOPED_TRACE("disc.cfg");
    ASSERT_EQ(run(args), 0) << err << out;
    expect_cd_audio_played(kGameCueInsteadOfBin);
  }
}

}  // namespace
