// Instruction-cache miss costs and the timed load slow paths.
#include "tests/core/core_fixture.h"

namespace {
// Checks the cycles charged for instruction fetches and for loads that take the timed paths. Each
// test makes one timed call and reads spent() straight after, so a reading covers only what ran
// since the one before. The cache tests keep state between fetches, while the load tests depend on
// whether an earlier load is still in flight. R(n) builds the one-bit register mask that the load
// and step calls take.
constexpr u32 R(int r) { return 1u << r; }

class ICache : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The reset comes first because it sets the active flag itself from PSX_ICACHE; the next line
    // then overrides it.
    psx_icache_reset();
    g_psx_icache_active = 1;
  }
  void TearDown() override {
    g_psx_icache_active = 0;
    CoreTest::TearDown();
  }
  u64 fetch(u32 pc) {
    psx_icache_fetch(&ctx, pc);
    return spent();
  }
};

TEST_F(ICache, MissCostsDependOnTheWordInTheLine) {
  struct Row {
    u32 pc;
    u64 cycles;
    const char* what;
  };
  // Rows run in order on one cache. A miss on word w costs 7 - w and fills from w to the end of
  // the line: 0x80020008 is word 2, costs 5, and leaves words 0 and 1 invalid, so 0x80020000
  // misses again for 7.
  const Row rows[] = {
      {0x80010000, 7, "first fetch of a line misses"},
      {0x80010004, 0, "rest of the line hits"},
      {0x8001000C, 0, "rest of the line hits"},
      {0x80020008, 5, "third word first: 7 - 2"},
      {0x8002000C, 0, "refilled to the end"},
      {0x80020000, 7, "words before it were not loaded"},
      {0x8003000C, 4, "last word: 7 - 3"},
      {0xBFC00000, 4, "uncached segment"},
      {0xBFC00000, 4, "uncached segment never hits"},
      {0x00010000, 7, "same slot as 80010000, other tag"},
      {0x80010000, 7, "and back again"},
  };
  for (const Row& r : rows) EXPECT_EQ(fetch(r.pc), r.cycles) << std::hex << r.pc << " " << r.what;
}

TEST_F(ICache, SwitchedOffChargesNothing) {
  ScopedEnv off("PSX_ICACHE", "0");
  // SetUp forced the flag on, so a second reset is needed to pick up the switch.
  psx_icache_reset();
  EXPECT_EQ(g_psx_icache_active, 0);
  EXPECT_EQ(fetch(0x80010000), 0u);
  EXPECT_EQ(fetch(0xBFC00000), 0u);
}

TEST_F(ICache, MissRightAfterALoadDropsItsFreeIssues) {
  psx_cyc_load_word(&ctx, 0x80001000, 2, R(4));
  psx_cyc_step(&ctx, 0);  // delay slot: credits granted to r2
  EXPECT_EQ(ctx.reg_credit[2], 5);
  fetch(0x80010000);
  // Discards the cycles of the load, the step and the miss; the next reading is then the last step
  // alone, which costs 1 because its credit is gone.
  spent();
  psx_cyc_step(&ctx, R(5));
  EXPECT_EQ(spent(), 1u);
}

TEST_F(ICache, ShadowReplaySeesTheRecordedTags) {
  fetch(0x80010000);
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
  // All three addresses share slot 0, so its tag tells whose state is current: 0x80010000
  // recorded, 0x80020000 live, 0x80030000 replayed.
  fetch(0x80020000);  // the live run takes the same slot
  ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
  EXPECT_EQ(g_psx_icache_tv[0], 0x80010000u) << "replay starts from the recorded tags";
  g_ls_replay_active = 1;
  fetch(0x80030000);
  EXPECT_EQ(g_psx_icache_tv[0], 0x80030000u) << "the replay keeps its own tags";
  g_ls_replay_active = 0;
  psx_icache_shadow_replay_end();
  EXPECT_EQ(g_psx_icache_tv[0], 0x80020000u) << "live tags back";
}

using SlowLoads = CoreTest;

TEST_F(SlowLoads, RegionLatencies) {
  struct Row {
    const char* what;
    u32 (*load)(CPUState*, u32, u8, u32);
    u32 address;
    u64 first;   // no load in flight: 1 + L + 2
    u64 behind;  // right behind a load to another register: 1 + L
  };
  const Row rows[] = {
      {"SPU word", psx_cyc_load_word_slow, 0x1F801C00, 1 + 38 + 2, 1 + 38},
      {"SPU half", psx_cyc_load_half_slow, 0x1F801C00, 1 + 18 + 2, 1 + 18},
      {"CD-ROM byte", psx_cyc_load_byte, 0x1F801800, 1 + 8 + 2, 1 + 8},
      {"CD-ROM half", psx_cyc_load_half_slow, 0x1F801800, 1 + 14 + 2, 1 + 14},
      {"GPUSTAT", psx_cyc_load_word_slow, 0x1F801814, 1 + 3 + 2, 1 + 3},
      {"I_STAT", psx_cyc_load_word_slow, 0x1F801070, 1 + 3 + 2, 1 + 3},
      {"unassigned port", psx_cyc_load_word_slow, 0x1F801200, 1 + 2 + 2, 1 + 2},
      {"BIOS ROM", psx_cyc_load_word_slow, 0xBFC00000, 1 + 2 + 2, 1 + 2},
      {"RAM byte", psx_cyc_load_byte, 0x80001000, 1 + 5 + 2, 1 + 5},
  };
  for (const Row& r : rows) {
    // Starting over removes the load that the previous row left in flight, which would make the
    // first reading 2 cycles short.
    SetUp();
    r.load(&ctx, r.address, 2, R(4));
    EXPECT_EQ(spent(), r.first) << r.what;
    r.load(&ctx, r.address, 3, R(4));
    EXPECT_EQ(spent(), r.behind) << r.what;
  }
}

TEST_F(SlowLoads, ScratchpadChargesOnlyTheIssue) {
  psx_cyc_load_word_slow(&ctx, 0x1F800010, 2, R(4));
  EXPECT_EQ(spent(), 1u);
  EXPECT_EQ(ctx.load_latency, 0);
  EXPECT_EQ(ctx.pending_load_target, 2);
}

TEST_F(SlowLoads, MmioWaitOffTreatsEveryPortAlike) {
  ScopedEnv off("PSX_MMIO_WAIT", "0");
  psx_cyc_load_word_slow(&ctx, 0x1F801C00, 2, R(4));
  EXPECT_EQ(spent(), 1u + 2 + 2);
}

TEST_F(SlowLoads, LoadDelayOffChargesNothing) {
  ScopedEnv off("PSX_LOAD_DELAY", "0");
  // -1 makes the next query read the environment again instead of using the cached answer.
  g_psx_load_delay = -1;
  EXPECT_EQ(psx_load_delay_enabled(), 0);
  psx_cyc_load_word_slow(&ctx, 0x1F801C00, 2, R(4));
  EXPECT_EQ(psx_cyc_load_word_timing_only(&ctx, 0x1F801C00, 2, R(4)), 0u);
  EXPECT_EQ(spent(), 0u);
  EXPECT_EQ(ctx.pending_load_target, 32);
}

TEST_F(SlowLoads, PollProofAddsToRamLoadsOnly) {
  ScopedEnv pp("PSX_POLL_PROOF", "100");
  psx_cyc_load_word_slow(&ctx, 0x80001000, 2, R(4));
  EXPECT_EQ(spent(), 1u + 5 + 2 + 100);
  // This load comes right behind the first, so it lacks the extra 2 as well as the 100.
  psx_cyc_load_word_slow(&ctx, 0x1F801814, 3, R(4));
  EXPECT_EQ(spent(), 1u + 3);
}

TEST_F(SlowLoads, Lwc2ReadHasItsOwnColumnAndNoIssue) {
  put_ram_word(0x1000, 0xDEADBEEF);
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx, 0x80001000), 0xDEADBEEFu);
  EXPECT_EQ(spent(), 4u + 2);
  EXPECT_EQ(ctx.pending_load_target, 32);
  // The target stayed at 32, no load pending, so this read pays the extra 2 again.
  psx_cyc_lwc2_read(&ctx, 0x1F801C00);
  EXPECT_EQ(spent(), 37u + 2);
}

TEST_F(SlowLoads, RecordingSendsInlineRamLoadsToTheSlowPath) {
  put_ram_word(0x1000, 0x12345678);
  g_ds_recording = 1;
  EXPECT_EQ(psx_cyc_load_word(&ctx, 0x80001000, 2, R(4)), 0x12345678u);
  EXPECT_EQ(spent(), 8u);
  g_ds_recording = 0;
}
}  // namespace
