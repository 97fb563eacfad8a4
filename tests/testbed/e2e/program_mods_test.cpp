// A mod package with a derived disc, installed from a ZIP and enabled, makes
// the real program build the derived image with xdelta3, mount it in place
// of the stock disc and boot the program the derived disc names.
#include <gmock/gmock.h>

#include <string>

#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "tests/mods/zip_builder.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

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
};

// Every occurrence of `from` in `bytes` becomes `to` (same length).
int replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++n)
    bytes.replace(at, to.size(), to);
  return n;
}

TEST_F(ProgramMods, AnEnabledDerivedDiscPackageBootsTheDerivedImage) {
  // The stock disc here is the test bed's with its BOOT line naming
  // TBPROGZ.EXE, a file it does not hold, so it cannot boot by itself (the
  // BIOS refuses it: disc_boot_test). The derived disc also renames the
  // program file, so a program that runs came off the derived image.
  const fs::path stock_bin = fs::path(KORVALITH_TESTBED_DISC).replace_extension(".bin");
  std::string stock = read_text(stock_bin);
  ASSERT_FALSE(stock.empty());
  ASSERT_EQ(replace_all(stock, "cdrom:\\TBPROGS.EXE", "cdrom:\\TBPROGZ.EXE"), 1);
  std::string derived = stock;
  ASSERT_EQ(replace_all(derived, "TBPROGS.EXE", "TBPROGZ.EXE"), 1);  // the directory record
  std::ofstream(dir / "stock.bin", std::ios::binary) << stock;
  std::ofstream(dir / "stock.cue") << "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                      "    INDEX 01 00:00:00\n";
  std::ofstream(dir / "derived.bin", std::ios::binary) << derived;
  run_encoder(dir / "stock.bin", dir / "derived.bin", dir / "disc.vcdiff");
  const std::string patch = read_text(dir / "disc.vcdiff");
  fs::remove(dir / "derived.bin");

  const std::string manifest =
      "format_version = 1\nid = \"tb.rename\"\nversion = \"1.0.0\"\nname = \"Rename\"\n"
      "[[target]]\ngame_id = \"TBGAME\"\ndisc_sha256 = \"" +
      KorvalithV4::fingerprint_text(stock) +
      "\"\n[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
      KorvalithV4::fingerprint_text(patch) + "\"\noutput_size = " + std::to_string(derived.size()) +
      "\noutput_sha256 = \"" + KorvalithV4::fingerprint_text(derived) + "\"\n";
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

  std::ofstream(dir / "game.toml") << "[game]\nid = \"TBGAME\"\nname = \"Test Bed\"\nexe = \""
                                   << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [\""
                                   << (dir / "stock.cue").string()
                                   << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                      "[runtime]\nbios_hle = false\n";
  const std::vector<std::string> args = {"--headless", "--game", (dir / "game.toml").string(),
                                         "--memcard-dir", cards()};
  const Env env = {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}};
  ASSERT_EQ(run(args, env), 0) << err << out;
  EXPECT_THAT(out, HasSubstr("korvalith: building derived disc for tb.rename...\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: stock disc remains " + (dir / "stock.bin").string() +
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

}  // namespace
