// A guest program saved in the middle of its run and loaded into a fresh
// machine finishes exactly as a run that was never interrupted: same
// verdict, registers, RAM and cycle count, translated and interpreted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "guest/include/testbed.h"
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

INSTANTIATE_TEST_SUITE_P(Guest, TestbedSavestate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "translated"; });

}  // namespace
