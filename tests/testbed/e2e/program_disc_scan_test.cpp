// The real program on a disc whose boot line names no serial (as the test
// bed's own do): the identity reads its whole 16 MiB scan area, and the
// start-up does that once, not once for the launch check and again for the
// disc's region. A disc the mods derive is identified itself.
#include <gmock/gmock.h>

#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "tests/mods/zip_builder.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;

namespace {

constexpr const char* kOneTrack = " BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";

class DiscScan : public ProgramTest {
 protected:
  // Starts the program and waits until it runs the guest; false when it
  // never does.
  bool start_to_guest(const std::vector<std::string>& args, pid_t& pid) {
    pid = start(args);
    for (int i = 0; pid > 0 && i < 6000; ++i) {
      if (read_text(dir / "stdout.txt").find("executing from PC=0xBFC00000") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop(pid_t pid) {
    platform::kill_process_group(pid, SIGKILL);
    finish(pid, 60);
  }
  // The test bed game's game.toml with its id and one disc; `more` is added
  // to the [game] table.
  fs::path game_toml(const std::string& id, const fs::path& disc, const std::string& more = "") {
    std::ofstream(dir / "game.toml") << "[game]\nid = \"" << id << "\"\nname = \"Test Bed\"\nexe = \""
                                     << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [\"" << disc.string()
                                     << "\"]\n" << more
                                     << "[recompiler]\nseeds = \"seeds.txt\"\n[runtime]\nbios_hle = false\n";
    return dir / "game.toml";
  }
  // Installs and enables a package, beside a link to the program, whose
  // derived disc turns `stock` into `derived`.
  void install_derived_disc(const std::string& stock, const std::string& derived) {
    std::ofstream(dir / "stock.bin", std::ios::binary) << stock;
    std::ofstream(dir / "derived.bin", std::ios::binary) << derived;
    platform::SpawnOptions o;
    o.env = platform::environment_with({});
    pid_t encoder = -1;
    ASSERT_TRUE(platform::spawn_process({"/usr/bin/xdelta3", "-e", "-f", "-s", (dir / "stock.bin").string(),
                                         (dir / "derived.bin").string(), (dir / "disc.vcdiff").string()},
                                        o, &encoder));
    ASSERT_EQ(platform::wait_process(encoder), 0);
    const std::string patch = read_text(dir / "disc.vcdiff");
    const std::string manifest =
        "format_version = 1\nid = \"tb.derived\"\nversion = \"1.0.0\"\nname = \"Derived\"\n"
        "[[target]]\ngame_id = \"TBGAME\"\ndisc_sha256 = \"" +
        KorvalithV4::fingerprint_text(stock) +
        "\"\n[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
        KorvalithV4::fingerprint_text(patch) + "\"\noutput_size = " + std::to_string(derived.size()) +
        "\noutput_sha256 = \"" + KorvalithV4::fingerprint_text(derived) + "\"\n";
    const std::vector<uint8_t> zip =
        mod_test::make_zip({{"manifest.toml", manifest}, {"disc.vcdiff", patch}});
    std::ofstream(dir / "derived.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
    // The mods folder sits beside the executable: run a link to it from here.
    fs::create_hard_link(KORVALITH_TESTBED_PROGRAM, dir / "korvalith");
    program = (dir / "korvalith").string();
    KorvalithV4::ModPackageManager manager(dir / "mods");
    std::string id, version, error;
    ASSERT_TRUE(manager.install_archive(dir / "derived.zip", &id, &version, &error)) << error;
    ASSERT_TRUE(manager.scan(&error) && manager.set_enabled("tb.derived", true, &error) &&
                manager.save_state(&error))
        << error;
  }
};

// Bytes the process has read through read-like calls so far; -1 when its
// counters cannot be read.
long long bytes_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace

TEST_F(DiscScan, TheStartUpReadsTheScanAreaOnce) {
  constexpr long long kArea = 16ll << 20;
  // The boot disc padded past the scan area with a hole: zeros, never written.
  const fs::path bin = dir / "padded.bin", cue = dir / "padded.cue";
  fs::copy_file(fs::path(KORVALITH_TESTBED_IDLE_DISC).replace_extension(".bin"), bin);
  fs::resize_file(bin, uint64_t(kArea) / 2352 * 2352 + 64 * 2352);
  std::ofstream(cue) << "FILE \"padded.bin\"" << kOneTrack;

  pid_t pid = -1;
  const bool started = start_to_guest({"--headless", "--disc", cue.string(), "--memcard-dir", cards()}, pid);
  // Read before the guest has read much of the disc itself (its boot
  // files are a few sectors).
  const long long read = bytes_read(pid);
  stop(pid);
  ASSERT_TRUE(started) << err;
  ASSERT_GE(read, 0) << "no /proc counters";
  EXPECT_GE(read, kArea);
  EXPECT_LT(read, kArea + kArea / 2) << "the scan area was read more than once";
}

// The launch check expects the disc list's serial for the disc; the region
// follows the game's id, as identifying the disc anew for it would.
TEST_F(DiscScan, TheRegionFollowsTheGamesIdNotTheSerialTheCheckExpected) {
  const fs::path toml = game_toml("SLUS-00001", KORVALITH_TESTBED_IDLE_DISC, "disc_serials = [\"SCPS-00001\"]\n");
  pid_t pid = -1;
  const bool started = start_to_guest({"--headless", "--game", toml.string(), "--memcard-dir", cards()}, pid);
  stop(pid);
  ASSERT_TRUE(started) << err << out;
  EXPECT_THAT(err, HasSubstr("expected game ID SCPS-00001"));  // the check's serial
  EXPECT_THAT(out, HasSubstr("korvalith: disc region NTSC-U (serial )\n"));
}

// The stock disc is the PAL test disc with a boot line that names no serial
// (nor a file on it); the package's derived disc is the PAL disc itself. The
// region comes from the disc the drive opens, not from the stock disc the
// launch check saw.
TEST_F(DiscScan, ADerivedDiscIsIdentifiedItself) {
  const std::string derived = read_text(fs::path(KORVALITH_TESTBED_PAL_DISC).replace_extension(".bin"));
  std::string stock = derived;
  const std::string line = "cdrom:\\SLES_000.01";
  const size_t at = stock.find(line);
  ASSERT_NE(at, std::string::npos);
  stock[at + line.size() - 1] = 'Z';
  install_derived_disc(stock, derived);
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(dir / "stock.cue") << "FILE \"stock.bin\"" << kOneTrack;
  const fs::path toml = game_toml("TBGAME", dir / "stock.cue");

  ASSERT_EQ(run({"--headless", "--game", toml.string(), "--memcard-dir", cards()},
                {{"KORVALITH_XDELTA3", "/usr/bin/xdelta3"}}),
            0)
      << err << out;
  EXPECT_THAT(out, HasSubstr("; mounting private mod cache "));
  EXPECT_THAT(out, HasSubstr("korvalith: disc region PAL (serial SLES-00001)\n"));
}
