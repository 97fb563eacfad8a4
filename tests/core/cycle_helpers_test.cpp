// The inline charge, batch and load-delay helpers of translated code.
#include "tests/core/core_fixture.h"

namespace {
// Register masks have one bit per register number, so R(5) | R(6) is 0x60 and names both registers
// in one step.
constexpr u32 R(int r) { return 1u << r; }

using ChargeRule = CoreTest;

// The gap between the two loads is two cycles: the first pays 1 + 7, the one right behind it 1 +
// 5. spent() returns the change since its last call, so each figure stands for one load alone.
TEST_F(ChargeRule, BackToBackRamLoadsCostOnePlusSevenThenOnePlusFive) {
  psx_cyc_load_word(&ctx, 0x80001000, 2, R(4));
  EXPECT_EQ(spent(), 8u);
  psx_cyc_load_word(&ctx, 0x80001004, 3, R(4));
  EXPECT_EQ(spent(), 6u);
  // The first load's credits were dropped when the second one settled it.
  EXPECT_EQ(ctx.reg_credit[2], 0);
}

TEST_F(ChargeRule, FiveIndependentInstructionsAfterTheDelaySlotIssueFree) {
  psx_cyc_load_word(&ctx, 0x80001000, 2, R(4));
  // Discards the load's own 8 cycles so that the next figure is the delay slot alone.
  spent();
  psx_cyc_step(&ctx, R(2));  // delay slot naming the loaded register
  EXPECT_EQ(spent(), 1u) << "the delay slot is always charged";
  for (int i = 0; i < 5; ++i) {
    psx_cyc_step(&ctx, R(5) | R(6));
    EXPECT_EQ(spent(), 0u) << "independent instruction " << i;
  }
  // The load gave five free issues and the loop has used them all, so the sixth instruction pays
  // its cycle again.
  psx_cyc_step(&ctx, R(5));
  EXPECT_EQ(spent(), 1u);
}

TEST_F(ChargeRule, NamingTheLoadedRegisterEndsTheFreeIssues) {
  psx_cyc_load_word(&ctx, 0x80001000, 2, R(4));
  // An empty mask fills the delay slot without naming a register, which leaves the free issues
  // untouched.
  psx_cyc_step(&ctx, 0);
  spent();
  psx_cyc_step(&ctx, R(7));
  EXPECT_EQ(spent(), 0u);
  // Only two of the five free issues are used here, one by register 7 and one by this step. Naming
  // register 2 drops the other three, so the next step costs 1.
  psx_cyc_step(&ctx, R(2));  // paid by a credit, then cancels the rest
  EXPECT_EQ(spent(), 0u);
  psx_cyc_step(&ctx, R(7));
  EXPECT_EQ(spent(), 1u);
}

// The device table holds plain function pointers, so what the device saw has to live in static
// members.
struct FakeDevice {
  static inline u64 advanced = 0;
  static inline u32 services = 0;
  static void advance(u32 n) {
    advanced += n;
    ++services;
  }
  // Reports no event at all, so the deadline in these tests is the one each test writes by hand.
  static u32 distance() { return 0xFFFFFFFFu; }
};

class BatchBound : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Static storage keeps the row alive after SetUp returns, for as long as the scheduler may
    // still use the pointer.
    static const PsxDeviceRow kRow[] = {{FakeDevice::advance, FakeDevice::distance}};
    psx_cycles_set_devices_for_tests(kRow, 1);
    // Static counters survive from test to test, so they start from zero here.
    FakeDevice::advanced = 0;
    FakeDevice::services = 0;
  }
};

// The bound is taken from the distance to the deadline when the batch opens: 10. Charges of 4 and
// 4 stay below it; the last 2 reach it exactly, so the whole 10 goes to the clock and the device
// in one piece.
TEST_F(BatchBound, OpenedTenCyclesBeforeTheDeadlineServicesAtTheTenth) {
  psx_next_service_cycle = psx_cycle_count + 10;
  psx_cyc_charge(4);
  EXPECT_EQ(g_psx_cyc_batch_limit, 10u);
  psx_cyc_charge(4);
  EXPECT_EQ(g_psx_cyc_batch, 8u);
  EXPECT_EQ(FakeDevice::advanced, 0u);
  psx_cyc_charge(2);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 10u);
  EXPECT_EQ(FakeDevice::advanced, 10u);
}

// With no distance left the bound is 1, not 0, and a charge of 3 already exceeds it. Nothing may
// wait in the batch once the deadline has come.
TEST_F(BatchBound, ChargeWithTheDeadlinePassedAdvancesAtOnce) {
  psx_next_service_cycle = psx_cycle_count;
  psx_cyc_charge(3);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 1u);
  EXPECT_EQ(psx_cycle_count, 3u);
  EXPECT_EQ(FakeDevice::advanced, 3u);
}

// The first 80 cycles are kept although the bound is 64, since the deadline is still 100 away. The
// next charge folds the batch, but 81 is short of 100, so the clock moves and no device is called.
TEST_F(BatchBound, FarDeadlineTakesTheFirstChargeUnconditionally) {
  psx_next_service_cycle = psx_cycle_count + 100;
  psx_cyc_charge(80);
  EXPECT_EQ(g_psx_cyc_batch, 80u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 64u);
  psx_cyc_charge(1);  // now over the bound of 64: folded into the clock
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 81u);
  EXPECT_EQ(FakeDevice::services, 0u);
}

// With a deferral depth of 1 the charges run past the deadline at 5 without a service. Ending the
// deferral settles the debt, and the device receives all 20 cycles.
TEST_F(BatchBound, InsideTranslatedCodeTheBatchIsNotBounded) {
  psx_next_service_cycle = psx_cycle_count + 5;
  g_psx_cyc_bb_defer = 1;
  for (int i = 0; i < 20; ++i) psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 20u);
  EXPECT_EQ(FakeDevice::services, 0u);
  psx_cyc_bb_defer_end();
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(psx_cycle_count, 20u);
  EXPECT_EQ(FakeDevice::advanced, 20u);
}

// 0xFFFFFFF0 + 0x20 is 0x100000010, which does not fit in 32 bits. The cycles already waiting must
// reach the 64-bit clock before the new ones are added, or 2^32 cycles would vanish.
TEST_F(ChargeRule, BatchOverflowLosesNoCycle) {
  g_psx_cyc_bb_defer = 1;
  psx_cyc_charge(0xFFFFFFF0u);
  psx_cyc_charge(0x20);
  EXPECT_EQ(psx_get_cycle_count(), 0x100000010ull);
}

// Here the sum would be 0x10000010. The old 0x0FFFFFF0 is moved out first, so the accumulator
// holds just the new 0x20 while the total stays whole.
TEST_F(ChargeRule, AccumulatorOverflowLosesNoCycle) {
  u32 acc = 0x0FFFFFF0u;
  // The accumulator is a local variable, so the pointer must not outlive the test; the fixture's
  // TearDown clears it.
  g_psx_cyc_local_acc = &acc;
  psx_cyc_charge(0x20);
  EXPECT_EQ(acc, 0x20u);
  EXPECT_EQ(psx_get_cycle_count(), 0x10000010ull);
  psx_cyc_batch_flush();
  EXPECT_EQ(acc, 0u);
  // A flush empties the accumulator but leaves it installed for later charges.
  EXPECT_EQ(g_psx_cyc_local_acc, &acc);
  EXPECT_EQ(psx_cycle_count, 0x10000010ull);
}

// A depth of 0 stays 0 instead of going negative and still flushes; 2 falls to 1, so the outer
// block keeps its batch.
TEST_F(ChargeRule, DeferEndFlushesAtZeroAndOnlyThere) {
  struct Row {
    s32 depth;
    s32 after;
    bool flushed;
  };
  for (const Row& r : {Row{0, 0, true}, Row{1, 0, true}, Row{2, 1, false}}) {
    // Deferral is on while charging so that the 3 cycles surely sit in the batch before the row's
    // depth is set.
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(3);
    g_psx_cyc_bb_defer = r.depth;
    psx_cyc_bb_defer_end();
    EXPECT_EQ(g_psx_cyc_bb_defer, r.after) << r.depth;
    EXPECT_EQ(g_psx_cyc_batch == 0, r.flushed) << r.depth;
    // The row that ends at depth 1 leaves 3 cycles behind, which would spoil the next row.
    psx_cyc_batch_flush();
  }
}

TEST_F(ChargeRule, ConservativeSteppingTakesTheExactPath) {
  g_event_step_conservative = 1;
  psx_cyc_charge(5);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 5u);
  g_event_step_conservative = 0;
}

TEST_F(ChargeRule, LoadDelayOffChargesNothingForRamLoads) {
  g_psx_load_delay = 0;
  put_ram_word(0x100, 0x12345678);
  EXPECT_EQ(psx_cyc_load_word(&ctx, 0x80000100, 2, R(4)), 0x12345678u);
  // 0xA0000102 is the uncached view of the same RAM, and the upper half of a little-endian word
  // lies at offset 2.
  EXPECT_EQ(psx_cyc_load_half(&ctx, 0xA0000102, 2, R(4)), 0x1234u);
  EXPECT_EQ(spent(), 0u);
  // Registers run from 0 to 31, so 32 matches none of them and means that no load is pending.
  EXPECT_EQ(ctx.pending_load_target, 32);
}

// At offset 1, lwl puts the two low bytes 0x2211 on top and keeps 0xCCDD, while lwr puts 0x443322
// at the bottom and keeps 0xAA.
TEST_F(ChargeRule, UnalignedWordPiecesMergeForAllFourOffsets) {
  put_ram_word(0x1000, 0x44332211);
  const u32 old = 0xAABBCCDD;
  const u32 lwl[4] = {0x11BBCCDD, 0x2211CCDD, 0x332211DD, 0x44332211};
  const u32 lwr[4] = {0x44332211, 0xAA443322, 0xAABB4433, 0xAABBCC44};
  const u32 swl[4] = {0x443322AA, 0x4433AABB, 0x44AABBCC, 0xAABBCCDD};
  const u32 swr[4] = {0xAABBCCDD, 0xBBCCDD11, 0xCCDD2211, 0xDD332211};
  for (u32 k = 0; k < 4; ++k) {
    EXPECT_EQ(psx_lwl(&ctx, 0x80001000 + k, old, 2, R(4)), lwl[k]) << k;
    EXPECT_EQ(psx_lwr(&ctx, 0x80001000 + k, old, 2, R(4)), lwr[k]) << k;
    // Each store changes the word, so it is put back before every store and again before the next
    // round's loads.
    put_ram_word(0x1000, 0x44332211);
    psx_swl(&ctx, 0x80001000 + k, old);
    EXPECT_EQ(ram_word(0x1000), swl[k]) << k;
    put_ram_word(0x1000, 0x44332211);
    psx_swr(&ctx, 0x80001000 + k, old);
    EXPECT_EQ(ram_word(0x1000), swr[k]) << k;
    put_ram_word(0x1000, 0x44332211);
  }
}

// The word starts two bytes before the end of the 2 MiB RAM, so its upper half comes from offsets
// 0 and 1. The bytes 11 22 33 44 read as 0x44332211.
TEST_F(ChargeRule, MisalignedLoadsAtTheEndOfRamWrapInsideRam) {
  u8* ram = memory_get_ram_ptr();
  ram[0x1FFFFE] = 0x11;
  ram[0x1FFFFF] = 0x22;
  ram[0] = 0x33;
  ram[1] = 0x44;
  EXPECT_EQ(psx_cyc_load_word(&ctx, 0x801FFFFE, 2, R(4)), 0x44332211u);
  EXPECT_EQ(psx_cyc_load_half(&ctx, 0x801FFFFF, 2, R(4)), 0x3322u);
}

// Values below 0x800 cost 7, below 0x100000 they cost 10, and above that 14. A negative operand is
// measured by its complement: -0x100000 becomes 0xFFFFF and costs 10. Unsigned, all ones is simply
// a large number and costs 14.
TEST(MultiplyLatency, OperandWidthPicksTheCost) {
  struct Row {
    s32 x;
    u32 cycles;
  };
  for (const Row& r : {Row{-1, 7}, Row{0x00100000, 14}, Row{0x000FFFFF, 10}, Row{0, 7},
                       Row{0x7FF, 7}, Row{0x800, 10}, Row{-0x100000, 10}, Row{INT32_MIN, 14}})
    EXPECT_EQ(psx_mult_latency_s(r.x), r.cycles) << r.x;
  EXPECT_EQ(psx_mult_latency_u(0xFFFFFFFFu), 14u);
  EXPECT_EQ(psx_mult_latency_u(0x7FF), 7u);
}

TEST_F(ChargeRule, MfloStallsUntilTheProductIsReady) {
  psx_muldiv_set(&ctx, 14);
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(spent(), 14u);
  psx_muldiv_set(&ctx, 1);  // one cycle early: absorbed
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(spent(), 0u);
}

// Inside a translated block the issue cycles wait in the batch; they are
// still time that has passed for the multiplier and the GTE.
TEST_F(ChargeRule, LatencyCountsCyclesStillWaitingInTheBatch) {
  g_psx_cyc_bb_defer = 1;
  psx_muldiv_set(&ctx, 14);
  for (int i = 0; i < 10; ++i) psx_cyc_step(&ctx, 0);
  ASSERT_GT(g_psx_cyc_batch, 0u) << "the steps are batched";
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(spent(), 14u) << "10 issues, then a 4-cycle wait";
  // 20 steps leave 2 of the 22 cycles, so the stall adds just those 2.
  psx_gte_set(&ctx, 22);
  for (int i = 0; i < 20; ++i) psx_cyc_step(&ctx, 0);
  psx_gte_stall(&ctx);
  EXPECT_EQ(spent(), 22u);
  psx_gte_set(&ctx, 5);
  for (int i = 0; i < 3; ++i) psx_cyc_step(&ctx, 0);
  // After 3 steps 2 of the 5 cycles remain. The read charges them and also notes them as the
  // latency of the load.
  psx_gte_read(&ctx, 8);
  EXPECT_EQ(ctx.load_latency, 2);
  EXPECT_EQ(spent(), 5u);
}

TEST_F(ChargeRule, GteReadBehavesAsALoadOfTheRemainingTime) {
  psx_gte_set(&ctx, psx_gte_cmd_latency(0x30));  // RTPT
  EXPECT_EQ(psx_gte_cmd_latency(0x30), 22u);
  psx_gte_read(&ctx, 8);
  EXPECT_EQ(spent(), 22u);
  EXPECT_EQ(ctx.load_latency, 22);
  EXPECT_EQ(ctx.pending_load_target, 8);
  // The first read has already waited out the command, so the second finds nothing left.
  psx_gte_read(&ctx, 9);
  EXPECT_EQ(ctx.load_latency, 0);
}
}  // namespace
