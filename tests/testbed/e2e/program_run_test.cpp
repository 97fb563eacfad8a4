// The real program, headless: it boots the test bed's disc through its
// translated BIOS, runs every guest program to its verdict, writes the exit
// trace and ends with the right exit code.
#include <gmock/gmock.h>

#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint32_t kNtscFrame = 564480, kPalFrame = 677376;
// Guest-side timing of a frame: two vblanks counted through the BIOS's
// handler, so a few hundred cycles of delivery latency either way.
constexpr uint32_t kFrameSlack = 2000;

class Program : public ProgramTest {};

TEST_F(Program, BootsTheDiscHeadlessAndRunsEveryProgramToItsVerdict) {
  const int code = run({"--headless", "--disc", KORVALITH_TESTBED_DISC, "--memcard-dir", cards()});
  ASSERT_EQ(code, 0) << err << out;
  EXPECT_EQ(err.rfind("korvalith: main() entered\n", 0), 0u) << err;
  EXPECT_THAT(out, HasSubstr("korvalith: headless frontend enabled\n"));
  EXPECT_THAT(out, HasSubstr("korvalith runtime: executing from PC=0xBFC00000\n"));
  EXPECT_THAT(out, HasSubstr("korvalith runtime: execution completed, PC=0x00000000\n"));

  const nlohmann::json t = exit_trace();
  EXPECT_EQ(hex(t["final_pc"]), 0u);
  EXPECT_EQ(hex(t["final_sp"]), static_cast<uint32_t>(TB_EXIT_SP));
  EXPECT_EQ(t["stack"].size(), 40u);
  const Verdict v = verdict();
  ASSERT_TRUE(v.present) << t.dump(1);
  EXPECT_EQ(v.magic, static_cast<uint32_t>(TB_MAGIC));
  EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "first failing program " << v.program;
  EXPECT_GE(v.run, 10u);
  EXPECT_EQ(v.passed, v.run);
  EXPECT_GT(v.checks, 100u);
  EXPECT_NEAR(v.frame_cycles, kNtscFrame, kFrameSlack);
  EXPECT_TRUE(fs::is_directory(cards()));
}

TEST_F(Program, ExitHaltTurnsTheGuestReturnIntoAFatalStop) {
  ASSERT_EQ(run({"--headless", "--disc", KORVALITH_TESTBED_DISC, "--memcard-dir", cards()},
                {{"PSX_EXIT_HALT", "1"}}),
            1)
      << err;
  EXPECT_THAT(err, HasSubstr("FATAL: top-level dispatch returned PC=0 (abnormal boot exit "
                             "\xE2\x80\x94 inspect live)"));
  EXPECT_THAT(out, Not(HasSubstr("execution completed")));
  EXPECT_EQ(hex(exit_trace()["final_pc"]), 0u);  // written before the stop

  EXPECT_EQ(run({"--headless", "--disc", KORVALITH_TESTBED_DISC, "--memcard-dir", cards()},
                {{"PSX_EXIT_HALT", "0"}}),
            0)
      << err;
}

TEST_F(Program, APalDiscRunsFiftyHertzFrames) {
  ASSERT_EQ(run({"--headless", "--disc", KORVALITH_TESTBED_PAL_DISC, "--memcard-dir", cards()}), 0)
      << err;
  EXPECT_THAT(out, HasSubstr("korvalith: disc region PAL (serial SLES-00001)\n"));
  const Verdict v = verdict();
  ASSERT_TRUE(v.present);
  EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS));
  EXPECT_NEAR(v.frame_cycles, kPalFrame, kFrameSlack);
}

// With a game.toml the start-up reads the game, arms the text image guard
// from the executable, and the game's code runs translated. (The real
// intro is kept: one program checks that the BIOS shell ran.)
TEST_F(Program, AGameTomlNamesTheDiscAndTheExecutable) {
  std::ofstream(dir / "game.toml") << "[game]\nname = \"Test Bed\"\nexe = \""
                                   << KORVALITH_TESTBED_PROG_EXE << "\"\ndiscs = [\""
                                   << KORVALITH_TESTBED_DISC
                                   << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n"
                                      "[runtime]\nbios_hle = false\n";
  ASSERT_EQ(run({"--headless", "--game", (dir / "game.toml").string(), "--memcard-dir", cards()}), 0)
      << err << out;
  EXPECT_THAT(out, HasSubstr("korvalith: loaded game config " + (dir / "game.toml").string() +
                             " (Test Bed, )\n"));
  EXPECT_THAT(out, HasSubstr("korvalith: text image guard armed (0x80010000.."));
  EXPECT_THAT(out, HasSubstr("bios_boot=LLE (real intro)"));
  const Verdict v = verdict();
  ASSERT_TRUE(v.present);
  EXPECT_EQ(v.verdict, static_cast<uint32_t>(TB_PASS)) << "first failing program " << v.program;
  EXPECT_EQ(v.passed, v.run);
}

TEST_F(Program, StartUpFailuresEndWithExitCodeOne) {
  std::ofstream(dir / "game.toml") << "[game]\nname = \"broken\"\n";  // no exe
  EXPECT_EQ(run({"--headless", "--game", (dir / "game.toml").string()}), 1);
  EXPECT_THAT(err, HasSubstr("korvalith: failed to load --game " + (dir / "game.toml").string() +
                             ": "));
  EXPECT_FALSE(fs::exists(dir / "psx_cps_exit_trace.json"));
  fs::remove(dir / "game.toml");  // found in the working folder otherwise

  fs::create_directories(dir / "taken");
  std::ofstream(dir / "taken" / "file") << "x";
  EXPECT_EQ(run({"--headless", "--memcard-dir", (dir / "taken" / "file" / "sub").string()}), 1);
  EXPECT_THAT(err, HasSubstr("korvalith: cannot create --memcard-dir "));

  EXPECT_EQ(run({"--headless", "--netplay", "--disc", KORVALITH_TESTBED_DISC, "--memcard-dir",
                 cards()}),
            1);
  EXPECT_THAT(err, HasSubstr("korvalith: netplay start failed (-1)"));
}

}  // namespace
