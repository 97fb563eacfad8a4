// A guest program saved in the middle of its run and loaded into a fresh
// machine finishes exactly as a run that was never interrupted: same
// verdict, registers, RAM and cycle count, translated and interpreted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "guest/include/testbed.h"
#include "platform/file_util.h"
#include "state/boot_state.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

class TestbedSavestate : public ::testing::TestWithParam<bool> {};

TEST_P(TestbedSavestate, ResumedRunFinishesLikeAnUninterruptedOne) {
  const bool interpreted = GetParam();
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) /
                       ((interpreted ? "states_interp_" : "states_translated_") +
                        std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  TestbedRequest rq;
  rq.program = TBP_BENCH;  // a compute loop well past the boot
  rq.force_interpreter = interpreted;
  rq.keep_ram = true;
  const TestbedRun whole = testbed_run(rq);
  ASSERT_EQ("", whole.missing) << "runtime pieces the test bed needs are missing";
  ASSERT_TRUE(whole.passed()) << whole.describe();
  ASSERT_GT(whole.cycles, 16'000'000u) << "the program must run well past the save point";

  rq.state_dir = dir.c_str();
  rq.save_at_cycle = 15'000'000;  // after the boot (about 12M cycles), mid-loop
  const TestbedRun saving = testbed_run(rq);
  ASSERT_TRUE(saving.passed()) << saving.describe();
  ASSERT_NE(saving.saved_pc, 0u) << "no save was taken";
  EXPECT_EQ("", testbed_first_difference(whole, saving)) << "taking the save changed the run";
  EXPECT_EQ(whole.cycles, saving.cycles);

  rq.save_at_cycle = 0;
  rq.load_state = true;
  const TestbedRun resumed = testbed_run(rq);
  ASSERT_TRUE(resumed.loaded) << resumed.describe();
  ASSERT_TRUE(resumed.passed()) << resumed.describe();
  EXPECT_EQ(whole.verdict, resumed.verdict);
  EXPECT_EQ(whole.checks, resumed.checks);
  EXPECT_EQ("", testbed_first_difference(whole, resumed)) << "first difference (whole vs resumed)";
  EXPECT_EQ(whole.cycles, resumed.cycles);
  std::printf("testbed savestate %s: saved at pc 0x%08X, %llu cycles in both runs\n",
              interpreted ? "interpreted" : "translated", saving.saved_pc,
              static_cast<unsigned long long>(resumed.cycles));
  fs::remove_all(dir);
}

// A state records which translated code made it; one made by other
// translated code (here: its recorded identity changed) is refused, and the
// run starts fresh instead of resuming it.
TEST(TestbedSavestateIdentity, AStateOfOtherTranslatedCodeIsRefused) {
  namespace fs = std::filesystem;
  const u32 ours = boot_state_codegen_hash();
  ASSERT_NE(ours, 0u) << "the translated code of the test bed names no identity";
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / ("states_identity_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  TestbedRequest rq;
  rq.program = TBP_BENCH;
  rq.state_dir = dir.c_str();
  rq.save_at_cycle = 15'000'000;
  const TestbedRun saving = testbed_run(rq);
  ASSERT_EQ("", saving.missing) << "runtime pieces the test bed needs are missing";
  ASSERT_NE(saving.saved_pc, 0u) << saving.describe();
  fs::path state;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".pst") state = e.path();
  ASSERT_FALSE(state.empty()) << "no state file in " << dir;
  std::vector<u8> bytes;
  ASSERT_TRUE(platform::read_file_capped(state, kBootStateMaxBytes, bytes));
  ASSERT_GE(bytes.size(), 36u);
  auto recorded = [&] { return u32(bytes[16]) | u32(bytes[17]) << 8 | u32(bytes[18]) << 16 | u32(bytes[19]) << 24; };
  EXPECT_EQ(recorded(), ours) << "the state does not record the build's translated code";

  rq.save_at_cycle = 0;
  rq.load_state = true;
  bytes[16] ^= 0x01;  // made by other translated code
  ASSERT_TRUE(platform::write_file_atomic(state, bytes.data(), bytes.size()));
  const TestbedRun refused = testbed_run(rq);
  EXPECT_FALSE(refused.loaded) << "a state of other translated code was loaded";
  EXPECT_TRUE(refused.passed()) << refused.describe();

  bytes[16] ^= 0x01;  // the same state with its own identity loads
  ASSERT_TRUE(platform::write_file_atomic(state, bytes.data(), bytes.size()));
  const TestbedRun resumed = testbed_run(rq);
  EXPECT_TRUE(resumed.loaded) << resumed.describe();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Guest, TestbedSavestate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "translated"; });

}  // namespace
