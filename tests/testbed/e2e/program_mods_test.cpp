// A mod package with a derived disc, installed from a ZIP and enabled, makes
// the real program build the derived image with xdelta3, mount it in place
// of the stock disc and boot the program the derived disc names.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "tests/mods/zip_builder.h"
#include "tests/testbed/e2e/damaged_disc.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

// Every occurrence of `from` in `bytes` becomes `to` (same length).
int replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++n)
    bytes.replace(at, to.size(), to);
  return n;
}

class ProgramMods : public ProgramTest {
 protected:
  void run_encoder(const fs::path& source, const fs::path& target, const fs::path& patch) {
    platform::SpawnOptions o;
    o.env = platform::environment_with({});
    pid_t pid = -1;
    std::string why;
    ASSERT_TRUE(platform::spawn_process({"/usr/bin/xdelta3", "-e", "-f", "-s", source.string(),
                                         target.string(), patch.string()},
                                        o, &pid, &why))
        << why;
    ASSERT_EQ(platform::wait_process(pid), 0);
  }

  // A one-file rip of a built test-bed disc (stock.cue / stock.bin here)
  // whose BOOT line names <boot>Z.EXE, a file it does not hold, so it cannot
  // boot by itself (the BIOS refuses it: disc_boot_test); and a package
  // "tb.rename", installed and enabled beside a link to the program, whose
  // derived disc also renames the program file, so a program that runs came
  // off the derived image. A game.toml names the stock cue sheet; `args`
  // start the program on it.
  void install_rename_mod(const char* built_cue, const std::string& boot) {
    std::string stock = read_text(fs::path(built_cue).replace_extension(".bin"));
    ASSERT_FALSE(stock.empty());
    const std::string renamed = boot.substr(0, boot.size() - 1) + "Z";
    ASSERT_EQ(replace_all(stock, "cdrom:\\" + boot + ".EXE", "cdrom:\\" + renamed + ".EXE"), 1);
    std::string derived = stock;
    ASSERT_EQ(replace_all(derived, boot + ".EXE", renamed + ".EXE"), 1);  // the directory record
    std::ofstream(dir / "stock.bin", std::ios::binary) << stock;
    std::string cue = read_text(built_cue);
    const std::string bin_line =
        "FILE \"" + fs::path(built_cue).replace_extension(".bin").filename().string() + "\"";
    ASSERT_EQ(cue.rfind(bin_line, 0), 0u) << cue;
    std::ofstream(dir / "stock.cue") << "FILE \"stock.bin\"" << cue.substr(bin_line.size());
    std::ofstream(dir / "derived.bin", std::ios::binary) << derived;
    run_encoder(dir / "stock.bin", dir / "derived.bin", dir / "disc.vcdiff");
    const std::string patch = read_text(dir / "disc.vcdiff");
    fs::remove(dir / "derived.bin");

    const std::string manifest =
        "format_version = 1\nid = \"tb.rename\"\nversion = \"1.0.0\"\nname = \"Rename\"\n"
        "[[target]]\ngame_id = \"TBGAME\"\ndisc_sha256 = \"" +
        KorvalithV4::fingerprint_text(stock) +
        "\"\n[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
        KorvalithV4::fingerprint_text(patch) + "\"\noutput_size = " +
        std::to_string(derived.size()) + "\noutput_sha256 = \"" +
        KorvalithV4::fingerprint_text(derived) + "\"\n";
    const std::vector<uint8_t> zip =
        mod_test::make_zip({{"manifest.toml", manifest}, {"disc.vcdiff", patch}});
    std::ofstream(dir / "rename.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));

    // The mods folder sits beside the executable: run a link to it from here.
    fs::create_hard_link(KORVALITH_TESTBED_PROGRAM, dir / "korvalith");
    program = (dir / "korvalith").string();
    KorvalithV4::ModPackageManager manager(dir / "mods");
    std::string id, version, error;
    ASSERT_TRUE(manager.install_archive(dir / "rename.zip", &id, &version, &error)) << error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.set_enabled("tb.rename", true, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;

    write_game_toml({dir / "stock.cue"});
    args = {"--headless", "--game", (dir / "game.toml").string(), "--memcard-dir", cards()};
  }
  // The test bed game's game.toml, listing `discs`.
  void write_game_toml(const std::vector<fs::path>& discs) {
    std::string list;
    for (const fs::path& d : discs) list += (list.empty() ? "\"" : ", \"") + d.string() + "\"";
    std::ofstream(dir / "game.toml") << "[game]\nid = \"TBGAME\"\nname = \"Test Bed\"\nexe = \""
                                     << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [" << list
                                     << "]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                        "[runtime]\nbios_hle = false\n";
  }
  std::vector<std::string> args;
};

TEST_F(ProgramMods, AnEnabledDerivedDiscPackageBootsTheDerivedImage) {
  install_rename_mod(KORVALITH_TESTBED_DISC, "TBPROGS");
  ASSERT_FALSE(HasFatalFailure());
  const Env env = {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}};
  ASSERT_EQ(run(args, env), 0) << err << out;
  EXPECT_THAT(out, HasSubstr("korvalith: building derived disc for tb.rename...\n"));
  // game.toml names the stock cue sheet, which is kept as named.
  EXPECT_THAT(out, HasSubstr("korvalith: stock disc remains " + (dir / "stock.cue").string() +
                             "; mounting private mod cache " + (dir / "mods" / "cache").string()));
  const Verdict v = verdict();
  ASSERT_TRUE(v.present) << out;
  EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "first failing program " << v.program;

  // The second start reuses the cache, even with the decoder gone.
  ASSERT_EQ(run(args, {{"KORVALITH_XDELTA3", (dir / "no-decoder").string()}}), 0) << err << out;
  EXPECT_THAT(out, testing::Not(HasSubstr("building derived disc")));
  EXPECT_THAT(out, HasSubstr("; mounting private mod cache "));
  EXPECT_EQ(verdict().verdict, static_cast<uint32_t>(TB_PASS));

  // Without the cache and the decoder the start refuses by name.
  fs::remove_all(dir / "mods" / "cache");
  EXPECT_EQ(run(args, {{"KORVALITH_XDELTA3", (dir / "no-decoder").string()}}), 1);
  EXPECT_THAT(err, HasSubstr("korvalith: cannot launch with selected mods: this mod needs the "
                             "trusted xdelta3 decoder, but it is missing: " +
                             (dir / "no-decoder").string() + "\n"));
}

// The package is judged against the disc the drive will open, however that
// disc arrives: --disc over game.toml's disc, disc.cfg when game.toml names
// none. A disc the package does not target is refused by name, never
// swapped for the derived image made from game.toml's disc.
TEST_F(ProgramMods, ThePackageIsJudgedAgainstTheDiscThatIsMounted) {
  install_rename_mod(KORVALITH_TESTBED_DISC, "TBPROGS");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path other = KORVALITH_TESTBED_DISC;  // boots by itself; not the package's disc
  const fs::path stock = dir / "stock.cue";
  struct Row {
    const char* what;
    std::vector<fs::path> listed;  // game.toml's discs
    fs::path remembered;           // disc.cfg, when not empty
    fs::path given;                // --disc, when not empty
    bool derived;                  // else refused
  } rows[] = {
      {"--disc the package's disc, game.toml another", {other}, {}, stock, true},
      {"disc.cfg the package's disc, game.toml none", {}, dir / "stock.bin", {}, true},
      {"--disc another, game.toml the package's disc", {stock}, {}, other, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write_game_toml(r.listed);
    fs::remove(dir / "disc.cfg");
    if (!r.remembered.empty()) std::ofstream(dir / "disc.cfg") << r.remembered.string() << "\n";
    std::vector<std::string> a = args;
    if (!r.given.empty()) a.insert(a.end(), {"--disc", r.given.string()});
    const int code = run(a, {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}});
    if (!r.derived) {
      EXPECT_EQ(code, 1) << err << out;
      EXPECT_THAT(err, HasSubstr("korvalith: cannot launch with selected mods: package does not "
                                 "target this game/image: tb.rename\n"));
      EXPECT_THAT(out, testing::Not(HasSubstr("mounting private mod cache")));
      continue;
    }
    EXPECT_EQ(code, 0) << err << out;
    if (code != 0) continue;
    const fs::path chosen = r.given.empty() ? r.remembered : r.given;
    EXPECT_THAT(out, HasSubstr("korvalith: stock disc remains " + chosen.string() +
                               "; mounting private mod cache "));
    const Verdict v = verdict();
    EXPECT_TRUE(v.present) << err << out;
    EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "first failing program " << v.program;
  }
}

// A Windows rip whose sheet names its image in another letter case, or in a
// sub-folder with backslashes, starts with the mod as it plays without: the
// derived disc is built from the file the drive reads, and keeps the rip's
// audio track (the CD-DA program's disc, the quickest to run).
TEST_F(ProgramMods, ARipWhoseSheetNamesItsImageOtherwiseStartsWithTheMod) {
  install_rename_mod(KORVALITH_TESTBED_CDDA_DISC, "TBCDDA");
  ASSERT_FALSE(HasFatalFailure());
  const std::string cue = read_text(dir / "stock.cue");
  const std::string as_made = "FILE \"stock.bin\"";
  ASSERT_EQ(cue.rfind(as_made, 0), 0u) << cue;
  struct Row {
    const char* what;
    const char* file_line;
    fs::path image;
  } rows[] = {
      {"another letter case", "FILE \"Stock.BIN\"", dir / "stock.bin"},
      {"a backslash sub-folder", "FILE \"rip\\Stock.BIN\"", dir / "rip" / "stock.bin"},
  };
  fs::path at = dir / "stock.bin";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::create_directories(r.image.parent_path());
    fs::rename(at, r.image);
    at = r.image;
    std::ofstream(dir / "stock.cue") << r.file_line << cue.substr(as_made.size());
    fs::remove_all(dir / "mods" / "cache");
    ASSERT_EQ(run(args, {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}}), 0) << err << out;
    ASSERT_THAT(out, HasSubstr("korvalith: building derived disc for tb.rename...\n"));
    ASSERT_THAT(out, HasSubstr("korvalith: stock disc remains " + (dir / "stock.cue").string() +
                               "; mounting private mod cache "));
    const Verdict v = verdict();
    ASSERT_TRUE(v.present) << err << out;
    ASSERT_EQ(v.program, static_cast<uint32_t>(TBP_CDDA));
    ASSERT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "CD-DA program failed";
  }
}

// With a package switched on that checks the disc, a CHD with a damaged
// hunk stops the start naming the image and where it is damaged, not the
// package.
TEST_F(ProgramMods, ADamagedDiscIsNamedNotBlamedOnThePackage) {
  const fs::path chd = damaged_disc::make(dir, KORVALITH_TESTBED_IDLE_DISC);
  ASSERT_FALSE(chd.empty()) << "no damaged CHD could be made (chdman?)";
  fs::create_directories(dir / "mods/packages/tb.check/1.0.0");
  std::ofstream(dir / "mods/packages/tb.check/1.0.0/manifest.toml")
      << "format_version = 1\nid = \"tb.check\"\nversion = \"1.0.0\"\nname = \"Check\"\n"
         "[[target]]\ngame_id = \"TBGAME\"\ndisc_sha256 = \""
      << std::string(64, 'd') << "\"\n";
  std::ofstream(dir / "mods/state.toml")
      << "format_version = 2\n[[package]]\nid = \"tb.check\"\nenabled = true\n";
  fs::create_hard_link(KORVALITH_TESTBED_PROGRAM, dir / "korvalith");
  program = (dir / "korvalith").string();
  write_game_toml({chd});
  EXPECT_EQ(run({"--headless", "--game", (dir / "game.toml").string(), "--memcard-dir", cards()}), 1);
  EXPECT_THAT(err, HasSubstr("korvalith: cannot launch with selected mods: the disc image " +
                             chd.string() + " cannot be read: sector 16 (track 1) is damaged\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("does not target")));
}

// The derived disc of a one-file rip with an audio track keeps that track:
// the CD-DA program plays it from the derived image.
TEST_F(ProgramMods, ADerivedDiscKeepsTheStockDiscsAudioTrack) {
  install_rename_mod(KORVALITH_TESTBED_CDDA_DISC, "TBCDDA");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(run(args, {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}}), 0) << err << out;
  EXPECT_THAT(out, HasSubstr("; mounting private mod cache " + (dir / "mods" / "cache").string()));
  // The cache holds the image and the stock disc's tracks laid over it.
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(dir / "mods" / "cache"))
    cached.push_back(e.path().filename().string());
  std::sort(cached.begin(), cached.end());
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_THAT(out, HasSubstr("korvalith: Mounting \"" + cached[1] + "\" instead of \"" + cached[0] +
                             "\" so the disc's 2 tracks (including CD audio) are available.\n"));
  const Verdict v = verdict();
  ASSERT_TRUE(v.present) << err << out;
  EXPECT_EQ(v.program, static_cast<uint32_t>(TBP_CDDA));
  EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "CD-DA program failed";
}

}  // namespace
