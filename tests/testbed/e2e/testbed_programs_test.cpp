// The guest test programs booted end to end: test BIOS from 0xBFC00000,
// translated kernel and shell, vblanks through the BIOS's own handler, then
// each program through psx_scheduler_run with a cycle limit.
#include <gtest/gtest.h>

#include <cstdio>

#include "guest/include/testbed.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

struct Program {
  u32 id;
  const char* name;
  const char* needs;
};

const Program kPrograms[] = {
    {TBP_ARITH, "arith", ""},
    {TBP_BRANCH, "branch", ""},
    {TBP_LOADS, "loads", ""},
    {TBP_MULDIV, "muldiv", ""},
    {TBP_EXCEPTIONS, "exceptions", ""},
    {TBP_CRITICAL, "critical", ""},
    {TBP_THREADS, "threads", ""},
    {TBP_VBLANK, "vblank", ""},
    {TBP_ROOT_COUNTERS, "root_counters", "timers"},
    {TBP_DMA, "dma", "dma"},
    {TBP_BENCH, "compute_loop", ""},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class TestbedProgram : public ::testing::TestWithParam<Program> {};

TEST_P(TestbedProgram, PassesTranslated) {
  TestbedRequest rq;
  rq.program = GetParam().id;
  rq.needs = GetParam().needs;
  const TestbedRun r = testbed_run(rq);
  if (!r.missing.empty()) GTEST_SKIP() << "waits for runtime pieces: " << r.missing;
  EXPECT_TRUE(r.passed()) << r.describe();
}

TEST_P(TestbedProgram, InterpretedRunAgreesWithTranslated) {
  TestbedRequest rq;
  rq.program = GetParam().id;
  rq.needs = GetParam().needs;
  rq.keep_ram = true;
  const TestbedRun t = testbed_run(rq);
  rq.force_interpreter = true;
  const TestbedRun i = testbed_run(rq);
  if (!t.missing.empty() || !i.missing.empty())
    GTEST_SKIP() << "waits for runtime pieces: " << (i.missing.empty() ? t.missing : i.missing);
  ASSERT_TRUE(t.passed()) << "translated: " << t.describe();
  ASSERT_TRUE(i.passed()) << "interpreted: " << i.describe();
  std::printf("testbed %-14s cycles translated %llu, interpreted %llu"
              " (instructions interpreted %llu vs %llu)\n",
              GetParam().name, static_cast<unsigned long long>(t.cycles),
              static_cast<unsigned long long>(i.cycles),
              static_cast<unsigned long long>(t.interp_insns),
              static_cast<unsigned long long>(i.interp_insns));
  EXPECT_GT(i.interp_insns, t.interp_insns + 100) << "the forced run ran translated game code";
  EXPECT_EQ("", testbed_first_difference(t, i)) << "first difference (translated vs interpreted)";
  // Both ways charge the same guest time: batching cycles inside a block
  // must not change what the latency and device rules see.
  EXPECT_EQ(t.cycles, i.cycles) << "guest cycles translated vs interpreted";
}

INSTANTIATE_TEST_SUITE_P(Guest, TestbedProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// The BIOS alone: reset at 0xBFC00000 through translated ROM code, kernel
// and shell copied to RAM, two vblanks taken through its own handler, the
// program loaded from the boot disc, then the jump to its entry.
TEST(Testbed, BiosBootsThroughItsVblankHandlerToTheProgram) {
  TestbedRequest rq;
  rq.program = 0;
  const TestbedRun r = testbed_run(rq);
  if (!r.missing.empty()) GTEST_SKIP() << "waits for runtime pieces: " << r.missing;
  EXPECT_EQ(3, r.scheduler_kind) << r.describe();
  EXPECT_EQ(0u, r.console.find("bios: vblank ok\nbios: boot cdrom:\\TBPROGS.EXE;1\nbios: start\n"))
      << r.describe();
  EXPECT_GT(r.bios_table_hits, 0u);
  EXPECT_GT(r.cycles, 2u * 564480u) << "two vblanks at least";
}

// The harness must be able to fail: a program whose expected value is wrong
// yields a FAIL verdict that names the check and both values.
TEST(Testbed, DeliberatelyWrongProgramFailsReadably) {
  TestbedRequest rq;
  rq.program = TBP_WRONG;
  const TestbedRun r = testbed_run(rq);
  if (!r.missing.empty()) GTEST_SKIP() << "waits for runtime pieces: " << r.missing;
  EXPECT_FALSE(r.passed());
  const std::string text = r.describe();
  EXPECT_NE(std::string::npos, text.find("check 1: expected 0x00000005, got 0x00000004")) << text;
  EXPECT_NE(std::string::npos, text.find("tb: FAIL")) << text;
}

// A run that cannot finish ends at the cycle limit and says so.
TEST(Testbed, CycleLimitEndsARunThatDoesNotFinish) {
  TestbedRequest rq;
  rq.program = TBP_VBLANK;
  rq.cycle_limit = 100'000;  // far less than the BIOS's two boot vblanks
  const TestbedRun r = testbed_run(rq);
  if (!r.missing.empty()) GTEST_SKIP() << "waits for runtime pieces: " << r.missing;
  EXPECT_EQ(4, r.scheduler_kind) << r.describe();
  EXPECT_FALSE(r.passed());
  EXPECT_NE(std::string::npos, r.describe().find("cycle limit reached")) << r.describe();
}

}  // namespace
