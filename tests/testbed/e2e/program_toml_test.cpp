// TOML files planted where the program reads them at start-up, each holding
// one long line of many values in an inline table beside a long comment (the
// parser reads such a line again for every value: seconds of start-up for a
// file of under a megabyte). Each is refused before the parser sees it, named
// as too large to read with the reason, and the start-up costs no more than
// it does without the file. A long line of short values, as tools write
// them, is read.
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;
using testing::Not;

namespace {

// 850 KB: after `before`, a line of 700 strings in an inline table and a
// comment to its end.
std::string stalling_text(const std::string& before) {
  std::string text = before + "x = {a = [";
  for (int i = 0; i < 700; ++i) text += "\"s\",";
  text += "]} #";
  text.resize(850'000 - 1, 'x');
  return text + "\n";
}

class TomlStall : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // settings.toml and mods/ live beside the program: a copy of its own.
    install = dir / "install";
    install_program_in(install);
  }

  // Runs the program to its end; its exit code and the CPU time it used.
  int run_counting_cpu(const std::vector<std::string>& args, double& cpu_seconds) {
    const pid_t pid = start(args);
    if (pid <= 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int status = 0;
    rusage use{};
    while (::wait4(pid, &status, WNOHANG, &use) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        platform::kill_process_group(pid, SIGKILL);
        ::wait4(pid, &status, 0, &use);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cpu_seconds = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                  double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    out = read_text(dir / "stdout.txt");
    err = read_text(dir / "stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path install;
};

TEST_F(TomlStall, APlantedFileIsRefusedByNameWithoutStallingTheStart) {
  // No disc: the BIOS runs to its end and the program stops, so a run is
  // mostly start-up.
  const std::vector<std::string> plain = {"--headless", "--disc", (dir / "none.cue").string()};
  double base_cpu = 0;
  const int base_code = run_counting_cpu(plain, base_cpu);
  ASSERT_EQ(base_code, 0) << err;

  const fs::path settings = install / "settings.toml";
  const fs::path state = install / "mods" / "state.toml";
  const fs::path game = dir / "game.toml";
  const std::string refused = ": too large to read: ";
  struct Row {
    const char* what;
    fs::path file;
    std::string before;  // lines above the long one
    std::vector<std::string> args;
    int code;
    std::string message;
    std::string also;  // what else the start-up says of it
  } rows[] = {
      // Valid TOML, not broken: it is left where it is, unread.
      {"settings.toml", settings, "[video]\nrenderer = \"software\"\n", plain, 0,
       "settings.toml could not be read (" + settings.string() + refused,
       "The file was left as it is."},
      {"game.toml", game, "[game]\nname = \"Test Bed\"\n",
       {"--headless", "--game", game.string()}, 1,
       "korvalith: failed to load --game " + game.string() + ": " + game.string() + refused,
       ""},
      {"mods/state.toml", state, "", plain, 0,
       "korvalith: mods unavailable: " + state.string() + refused, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::create_directories(r.file.parent_path());
    std::ofstream(r.file, std::ios::binary) << stalling_text(r.before);
    const int line = int(std::count(r.before.begin(), r.before.end(), '\n')) + 1;
    double cpu = 0;
    EXPECT_EQ(run_counting_cpu(r.args, cpu), r.code) << err;
    EXPECT_THAT(err, HasSubstr(r.message));
    EXPECT_THAT(err, HasSubstr(r.also));
    EXPECT_THAT(err, HasSubstr("; line " + std::to_string(line) + " holds 704 keys, values or brackets"));
    // Reading the file at all would take seconds here (ten times that under
    // the sanitizers); refusing it takes milliseconds.
    EXPECT_LT(cpu, 2 * base_cpu + 2.0) << "without the file " << base_cpu << " s";
    // A file too costly to read is still the player's: it stays as it is.
    EXPECT_TRUE(fs::exists(r.file));
    EXPECT_FALSE(fs::exists(settings.string() + ".bad"));
    std::error_code ec;
    fs::remove(r.file, ec);
    fs::remove(settings.string() + ".bad", ec);
  }
}

// A generator writes the game's hot functions as one line of a thousand
// addresses, or of twenty thousand: the game starts with them.
TEST_F(TomlStall, AToolWrittenLineOfAddressesStartsTheGame) {
  for (const int n : {1000, 20000}) {
    SCOPED_TRACE(n);
    std::string hot = "hot_funcs = [";
    for (int i = 0; i < n; ++i) {
      char item[32];
      std::snprintf(item, sizeof item, "%s\"0x%08X\"", i ? ", " : "", 0x80010000u + 0x40u * unsigned(i));
      hot += item;
    }
    const fs::path game = dir / "game.toml";
    std::ofstream(game) << "[game]\nname = \"Test Bed\"\nexe = \"" << KORVALITH_TESTBED_PROG_EXE
                        << "\"\ndiscs = [\"" << KORVALITH_TESTBED_DISC
                        << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n" << hot
                        << "]\n[runtime]\nbios_hle = false\n";
    double cpu = 0;
    ASSERT_EQ(run_counting_cpu({"--headless", "--game", game.string(), "--memcard-dir", cards()}, cpu), 0)
        << err << out;
    EXPECT_THAT(out, HasSubstr("korvalith: loaded game config " + game.string() + " (Test Bed, )\n"));
    EXPECT_THAT(err, Not(HasSubstr("too large")));
  }
}

}  // namespace
