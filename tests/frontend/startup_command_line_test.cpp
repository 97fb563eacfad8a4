// The command line: options by exact name, path options joined over
// several words when only the joined text exists, positional BIOS paths.
#include "frontend/startup.h"

#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;

namespace {

class CommandLine : public FrontendTest {
 protected:
  // Parses args (after the program name); "{R}" in a word stands for the
  // scratch folder. Returns what was written on stderr.
  std::string parse(std::vector<std::string> args, StartupValues& s) {
    for (std::string& a : args)
      for (size_t at; (at = a.find("{R}")) != std::string::npos;) a.replace(at, 3, root.string());
    words = {"korvalith"};
    words.insert(words.end(), args.begin(), args.end());
    argv.clear();
    for (std::string& w : words) argv.push_back(w.data());
    s.argc = static_cast<int>(argv.size());
    s.argv = argv.data();
    g_headless = 0;
    testing::internal::CaptureStderr();
    startup_read_command_line(s);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

TEST_F(CommandLine, OptionsAndPositionalWords) {
  write_text(root / "My Game.cue", "");
  fs::create_directories(root / "Card Dir");
  struct Row {
    std::vector<std::string> args;
    std::string bios;
    bool bios_explicit;
    std::string disc;  // "" = none
    int renderer;
    std::string err;
  };
  const std::string def = "bios/SCPH1001.BIN";
  const std::string after = "korvalith: ignoring unexpected positional argument after BIOS "
                            "selection: ";
  const Row rows[] = {
      {{}, def, false, "", -1, ""},
      {{"--bios", "b.bin"}, "b.bin", true, "", -1, ""},
      {{"pos.bin"}, "pos.bin", true, "", -1, ""},
      {{"pos.bin", "--bios", "b.bin"}, "b.bin", true, "", -1, ""},
      {{"--bios", "b.bin", "extra"}, "b.bin", true, "", -1, after + "extra\n"},
      {{"--bios"}, def, false, "", -1, ""},  // no word follows: skipped
      // The joined words name a file, the first alone does not.
      {{"--disc", "{R}/My", "Game.cue"}, def, false, "{R}/My Game.cue", -1, ""},
      {{"--disc", "{R}/My", "Game.cue", "b.bin"}, "b.bin", true, "{R}/My Game.cue", -1, ""},
      // Nothing exists: the first word, and the next is read again.
      {{"--disc", "{R}/Nope", "Other.cue"}, "Other.cue", true, "{R}/Nope", -1, ""},
      // A word starting with "--" ends the joining.
      {{"--disc", "{R}/My", "--bios", "b.bin"}, "b.bin", true, "{R}/My", -1, ""},
      {{"--renderer", "junk"}, def, false, "", -1, ""},  // consumed, not a BIOS path
      {{"--renderer", "software"}, def, false, "", 0, ""},
      {{"--renderer", "opengl"}, def, false, "", 1, ""},
      {{"--renderer", "vulkan"}, def, false, "", 2, ""},
      {{"--renderer", "software", "--renderer", "junk"}, def, false, "", 0, ""},
      {{"--unknown-flag", "x.bin"}, "x.bin", true, "", -1, ""},
      {{"-v", "--debug-port", "4444"}, def, false, "", -1, ""},
      {{"--launcher", "--no-launcher", "--debug-port"}, def, false, "", -1, ""},
  };
  for (const Row& r : rows) {
    StartupValues s;
    const std::string err = parse(r.args, s);
    std::string where;
    for (const auto& a : r.args) where += a + " ";
    std::string disc = r.disc;
    if (size_t at = disc.find("{R}"); at != std::string::npos) disc.replace(at, 3, root.string());
    EXPECT_EQ(s.bios_path, r.bios) << where;
    EXPECT_EQ(s.bios_explicit, r.bios_explicit) << where;
    EXPECT_EQ(s.disc_argument ? std::string(s.disc_argument) : "", disc) << where;
    EXPECT_EQ(s.renderer_argument, r.renderer) << where;
    EXPECT_EQ(err, r.err) << where;
    EXPECT_EQ(g_headless, 0) << where;
  }
}

TEST_F(CommandLine, PathsTitleHeadlessAndNetplay) {
  fs::create_directories(root / "Card Dir");
  StartupValues s;
  const std::string long_text(80, 'p');
  parse({"--memcard-dir", "{R}/Card", "Dir", "--game", "g.toml", "--window-title", "My Title",
         "--headless", "--net-bind", long_text, "--net-slot", "1", "--net-session-id", "77"},
        s);
  EXPECT_EQ(std::string(s.memcard_dir_argument), (root / "Card Dir").string());
  EXPECT_EQ(std::string(s.game_argument), "g.toml");
  EXPECT_EQ(std::string(s.window_title_argument), "My Title");
  EXPECT_EQ(g_headless, 1);
  EXPECT_EQ(s.netplay.enabled, 1);
  EXPECT_EQ(std::string(s.netplay.bind), long_text.substr(0, 63));
  EXPECT_EQ(s.netplay.slot, 1);
  EXPECT_EQ(s.netplay.session_id, 77u);
  EXPECT_EQ(s.netplay.slots, 2);  // defaults stand where no option says otherwise
  EXPECT_EQ(s.netplay.input_player, -1);
  EXPECT_FALSE(s.bios_explicit);

  StartupValues plain;
  parse({"--net-peer"}, plain);  // no value: not netplay
  EXPECT_EQ(plain.netplay.enabled, 0);
}

TEST(StartupText, TrimAndUppercase) {
  EXPECT_EQ(trim_copy(" \t Keyboard \n"), "Keyboard");
  EXPECT_EQ(trim_copy("   "), "");
  EXPECT_EQ(uppercase_ascii("Slus_123.45"), "SLUS_123.45");
}

}  // namespace
