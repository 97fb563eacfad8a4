// The program installed in a folder nobody may write (a system-wide install
// under /opt): it starts, runs the test bed's disc to its verdict and ends
// with exit code 0. Every file it would keep beside itself (cards, the save
// state note, settings, the mods selection) is refused by the file system;
// each refusal is said once, by file and reason, and costs the file, not
// the run. The folder is left exactly as it was.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <map>
#include <tuple>

#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// What a folder holds: per entry its kind, size, mode and change times.
using Listing = std::map<std::string, std::tuple<int, uintmax_t, unsigned, int64_t, int64_t>>;

Listing list_folder(const fs::path& root) {
  Listing l;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    l[p.lexically_relative(root).string()] = {
        int(st.st_mode & S_IFMT), S_ISREG(st.st_mode) ? uintmax_t(st.st_size) : 0u,
        unsigned(st.st_mode & 07777), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return l;
}

void set_writable(const fs::path& root, bool writable) {
  auto one = [&](const fs::path& p) {
    const fs::perms w = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(p, writable ? fs::perms::owner_write : w,
                    writable ? fs::perm_options::add : fs::perm_options::remove);
  };
  one(root);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_symlink()) one(e.path());
}

class ReadOnlyInstall : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    install = dir / "opt" / "korvalith";
    install_program_in(install);
  }
  void TearDown() override {
    std::error_code ec;
    if (fs::exists(install, ec)) set_writable(install, true);
    ProgramTest::TearDown();
  }

  // Makes the install read-only and settles how the program is started so
  // that the file system refuses its writes there: plainly for a normal
  // user; for root (whose capabilities pass over file modes) through
  // setpriv with every capability dropped, keeping uid 0 so that the
  // working folder (ours) stays writable. False when neither works here.
  bool lock_install(std::string* why) {
    set_writable(install, false);
    const fs::path probe = install / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return true;  // already refused to us: run the program directly
    ::close(fd);
    fs::remove(probe);
    if (::geteuid() != 0 || !fs::exists(kSetpriv)) {
      *why = "the read-only folder is writable to this user and setpriv is missing";
      return false;
    }
    wrapper = {kSetpriv, "--bounding-set=-all", "--inh-caps=-all", "--"};
    std::vector<std::string> touch = wrapper;
    touch.insert(touch.end(), {"/usr/bin/touch", probe.string()});
    const int code = finish(start_command(touch), 60);
    if (code != 0 && !fs::exists(probe)) return true;
    fs::remove(probe);
    *why = "dropping every capability through setpriv does not make the folder read-only here "
           "(touch exit " + std::to_string(code) + ")";
    return false;
  }

  int run_installed(const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return finish(start_command(argv, env), 300);
  }

  void expect_test_bed_passed() {
    EXPECT_THAT(out, HasSubstr("korvalith runtime: execution completed, PC=0x00000000\n"));
    const Verdict v = verdict();
    ASSERT_TRUE(v.present) << out;
    EXPECT_EQ(v.magic, static_cast<uint32_t>(TB_MAGIC));
    EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "first failing program " << v.program;
    EXPECT_GE(v.run, 10u);
    EXPECT_EQ(v.passed, v.run);
    // Nothing changed the mods selection, so nothing tried to record it.
    EXPECT_THAT(err, Not(HasSubstr("mod selection could not be recorded")));
  }

  fs::path install;
  std::vector<std::string> wrapper;
};

// A bare install: the cards default to the program's folder, where they
// cannot be created; the run goes on without them and says so by name.
TEST_F(ReadOnlyInstall, ABareInstallRunsTheTestBedAndWritesNothingBesideItself) {
  std::string why;
  if (!lock_install(&why)) GTEST_SKIP() << why;
  const Listing before = list_folder(install);

  ASSERT_EQ(run_installed({"--headless", "--disc", KORVALITH_TESTBED_DISC}), 0) << err << out;
  EXPECT_THAT(out, HasSubstr("korvalith runtime: loading BIOS from " +
                             (install / "bios" / "openbios.bin").string() + "\n"));
  expect_test_bed_passed();
  for (int card : {1, 2})
    EXPECT_THAT(err, HasSubstr("korvalith: memory card " + std::to_string(card) +
                               " could not be created: " +
                               (install / ("card" + std::to_string(card) + ".mcd")).string() +
                               ": cannot create its temporary: Permission denied\n"));
  EXPECT_THAT(err, HasSubstr("korvalith: memory cards need a folder this program can write: "
                             "start it with --memcard-dir DIR"));
  EXPECT_EQ(list_folder(install), before);
}

// An install that ships settings, a mods folder with a package and the
// selection that enables it, started for a game from a game.toml in the
// user's own folder. The selection did not change, so it is not written
// again (and nothing says it could not be); the save-state root beside the
// program cannot take its note and says so.
TEST_F(ReadOnlyInstall, SettingsAndAnUnchangedModSelectionAreReadNotWritten) {
  std::ofstream(install / "settings.toml") << "[video]\nrenderer = \"software\"\n";
  const fs::path package = install / "mods" / "packages" / "tb.plain" / "1.0.0";
  fs::create_directories(package);
  // One patch at the program's entry that puts back the bytes it finds:
  // the plan shows it was applied and the program runs as it is.
  const std::string exe = read_text(KORVALITH_TESTBED_PROG_EXE);
  ASSERT_GE(exe.size(), 0x800u + 4);
  auto word = [&](size_t at) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | uint8_t(exe[at + size_t(i)]);
    return w;
  };
  const uint32_t entry = word(0x10), text = word(0x18);
  ASSERT_LE(uint64_t(entry - text) + 0x800 + 4, exe.size());
  std::string bytes;
  for (size_t i = 0; i < 4; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", uint8_t(exe[0x800 + (entry - text) + i]));
    bytes += two;
  }
  std::ofstream(package / "manifest.toml")
      << "format_version = 1\nid = \"tb.plain\"\nversion = \"1.0.0\"\nname = \"Plain\"\n"
         "[[target]]\ngame_id = \"TBGAME\"\n[[patch]]\ntarget = \"main_exe\"\naddress = "
      << entry << "\nexpected = \"" << bytes << "\"\nreplace = \"" << bytes << "\"\n";
  // Written by hand, not as the program would write it: a rewrite would show.
  std::ofstream(install / "mods" / "state.toml")
      << "# chosen when the folder was made\nformat_version = 1\n\n[[package]]\n"
         "id = \"tb.plain\"\nenabled = true\n";
  std::ofstream(dir / "game.toml") << "[game]\nid = \"TBGAME\"\nname = \"Test Bed\"\nexe = \""
                                   << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [\""
                                   << KORVALITH_TESTBED_DISC
                                   << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                      "[runtime]\nbios_hle = false\n";
  std::string why;
  if (!lock_install(&why)) GTEST_SKIP() << why;
  const Listing before = list_folder(install);

  ASSERT_EQ(run_installed({"--headless", "--game", (dir / "game.toml").string()}), 0) << err << out;
  expect_test_bed_passed();
  EXPECT_THAT(out, HasSubstr("korvalith: loaded game config " + (dir / "game.toml").string() +
                             " (Test Bed, TBGAME)\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: renderer backend requested: software\n"));  // settings read
  EXPECT_THAT(out, HasSubstr("korvalith: applied mod plan "));
  EXPECT_THAT(err, Not(HasSubstr("mods unavailable")));
  EXPECT_THAT(err, Not(HasSubstr("skipped")));
  EXPECT_THAT(err, HasSubstr("savestate: migration note not written: " +
                             (install / ".pst_bios_isolated").string() +
                             ": cannot create its temporary: Permission denied\n"));
  EXPECT_EQ(list_folder(install), before);
}

// A settings.toml that is not TOML is normally moved aside; in a folder
// that refuses the move it stays where it is, the message says so, and the
// run goes on with the default settings.
TEST_F(ReadOnlyInstall, BrokenSettingsThatCannotBeMovedAsideAreLeftAndSaidSo) {
  std::ofstream(install / "settings.toml") << "[video\nrenderer = \n";
  std::string why;
  if (!lock_install(&why)) GTEST_SKIP() << why;
  const Listing before = list_folder(install);

  ASSERT_EQ(run_installed({"--headless", "--disc", KORVALITH_TESTBED_DISC}), 0) << err << out;
  expect_test_bed_passed();
  EXPECT_THAT(err, HasSubstr("The broken file was left at:\n" +
                             (install / "settings.toml").string() + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("preserved as")));
  EXPECT_EQ(list_folder(install), before);
}

// With a window the start also reads the pad and key maps beside the
// program, and writes their default texts when they are missing: here it
// cannot, says so by file, and plays with the built-in maps.
TEST_F(ReadOnlyInstall, AWindowedRunUsesTheBuiltInMapsWhenTheirFilesCannotBeWritten) {
  testsupport::XvfbDisplay x{1280, 1024};
  ASSERT_TRUE(x.ok()) << x.error();
  std::string why;
  if (!lock_install(&why)) GTEST_SKIP() << why;
  const Listing before = list_folder(install);

  ASSERT_EQ(run_installed({"--disc", KORVALITH_TESTBED_DISC},
                          {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}}),
            0)
      << err << out;
  EXPECT_THAT(out, Not(HasSubstr("headless")));
  expect_test_bed_passed();
  EXPECT_THAT(err, HasSubstr("korvalith: input.ini not written, built-in mapping in use: " +
                             (install / "input.ini").string() +
                             ": cannot create its temporary: Permission denied\n"));
  EXPECT_THAT(err, HasSubstr((install / "keybinds.ini").string() +
                             ": cannot create its temporary: Permission denied\n"));
  EXPECT_EQ(list_folder(install), before);
}

}  // namespace
