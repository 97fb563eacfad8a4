// Interrupt lines and the timed events: vblank, SPU sample grid, switches.
#include "audio/spu.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "tests/core/core_fixture.h"

namespace {

int g_pumps = 0;
void pump() { ++g_pumps; }

// The interrupt state and the pump hook are global, so SetUp resets them and TearDown unhooks the
// pump again. The vblank period is pinned to 564480 cycles.
class Events : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    psx_cycles_set_devices_for_tests(nullptr, 0);
    interrupts_init();
    vblank_cycles = 564480;
    g_pumps = 0;
    psx_set_midframe_audio_pump(nullptr);
  }
  void TearDown() override {
    psx_set_midframe_audio_pump(nullptr);
    CoreTest::TearDown();
  }
};

TEST_F(Events, TwoFramesOfCyclesRaiseTwoVblanks) {
  psx_set_midframe_audio_pump(pump);
  const u64 raised = g_vblank_raise_count;
  // A single call crosses two vblank boundaries: 1128965 cycles is two periods of 564480 with 5
  // left over. Each crossing must raise and pump once, and the 5 must carry into the next frame.
  interrupts_advance_cycles(2 * vblank_cycles + 5);
  EXPECT_EQ(g_vblank_raise_count, raised + 2);
  EXPECT_EQ(g_pumps, 2);
  EXPECT_EQ(i_stat & 1, 1u);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
  EXPECT_EQ(interrupts_cycles_to_vblank(), vblank_cycles - 5);
}

TEST_F(Events, CauseFollowsIStatAndIMask) {
  u32 cause = 0;
  psx_irq_set_cause_ptr(&cause);
  psx_irq_raise(2, 0x55);
  EXPECT_EQ(cause & 0x400, 0u) << "line 2 masked";
  // This plain assignment bypasses the register store path, so the refresh call has to recompute
  // Cause bit 10.
  i_mask = 4;
  psx_irq_refresh_cause_ip2();
  EXPECT_EQ(cause & 0x400, 0x400u);
  // cause is a local, so its address must be withdrawn before the test returns.
  psx_irq_set_cause_ptr(nullptr);
}

TEST_F(Events, SpuSampleGridQueries) {
  psx_set_midframe_audio_pump(pump);
  spu_init();  // SPUCNT bit 6 (the SPU interrupt enable) clear: no grid
  psx_cycle_count = 1536;
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
  spu_write(0x1F801DA4, 0x100);
  spu_write(0x1F801DAA, 0x8040);
  // Samples fall every 768 cycles: from 1636 the next multiple is 2304, which is 668 away.
  psx_cycle_count = 1536 + 100;
  EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 668u);
  {
    ScopedEnv off("PSX_SPU_SAMPLE_EVENTS", "0");
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
  }
  spu_init();
}

TEST(SpuSampleSwitch, OnlyExactlyZeroTurnsItOff) {
  struct Row {
    const char* value;
    bool on;
  };
  // "00" stays on because the text is compared, not its numeric value.
  for (const Row& r : {Row{nullptr, true}, Row{"", true}, Row{"00", true}, Row{"0", false},
                       Row{"1", true}})
    EXPECT_EQ(platform::env_rule_applies(r.value, platform::EnvRule::kOnUnlessExactlyZero), r.on)
        << (r.value ? r.value : "(unset)");
}

TEST_F(Events, CyclesToNextEventOnlyCountsEnabledVblank) {
  EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
  i_mask = 1;
  EXPECT_EQ(cycles_to_next_event(), vblank_cycles);
}

TEST_F(Events, GameStartGuardsRamWordZeroAgainstKnownStores) {
  fntrace_set_game_range(0x80010000, 0);
  CPUState cpu{};
  fntrace_mark_game_started(&cpu);
  // The guard goes by the storing pc, so the test sets it by hand and clears it at the end.
  g_debug_last_store_pc = 0x800125AC;
  psx_write_word(0x80000000, 0x12345678);
  EXPECT_EQ(ram_word(0), 0u) << "word store from a guarded pc is dropped";
  psx_write_byte(0x80000000, 0x12);
  EXPECT_EQ(ram_word(0), 0x12u) << "byte store is performed";
  g_debug_last_store_pc = 0;
  fntrace_set_game_range(0, 0);
}
}  // namespace

namespace {
TEST(FnTraceArm, DuplicatesAndTheThirtyThirdAreIgnored) {
  fntrace_arm_clear();
  // i % 33 yields 33 distinct addresses, then repeats the first seven. The last one, 0x80010080,
  // finds all 32 slots taken, so slot 31 keeps 0x80010000 + 4 * 31 = 0x8001007C.
  for (u32 i = 0; i < 40; ++i) fntrace_arm(0x80010000 + 4 * (i % 33));
  EXPECT_EQ(fntrace_arm_count(), 32u);
  EXPECT_EQ(fntrace_arm_get(31), 0x8001007Cu);
  EXPECT_EQ(fntrace_arm_get(32), 0u);
  // Arming address 0 empties the list.
  fntrace_arm(0);
  EXPECT_EQ(fntrace_arm_count(), 0u);
}

TEST(FnTraceArm, FromEnvironment) {
  fntrace_arm_clear();
  // Comma, semicolon and space all separate entries. "all" takes no slot, and "junk" is skipped.
  ScopedEnv env("PSX_FNTRACE_ARM", "0x80012340,all; junk 020");
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  ASSERT_EQ(fntrace_arm_count(), 2u);
  EXPECT_EQ(fntrace_arm_get(0), 0x80012340u);
  EXPECT_EQ(fntrace_arm_get(1), 16u) << "leading 0: octal";
  // Trace-all is on: any dispatch is recorded.
  CPUState cpu{};
  const u64 seq = g_fntrace_seq;
  fntrace_record(&cpu, 0x80055550);
  EXPECT_EQ(g_fntrace_seq, seq + 1);
  fntrace_arm_clear();
}
}  // namespace
