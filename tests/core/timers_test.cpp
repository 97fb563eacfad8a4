// Root counters: clocks, targets, wraps, modes and their interrupts.
#include <vector>

#include "core/interrupts.h"
#include "core/timers.h"
#include "tests/core/core_fixture.h"

namespace {

constexpr u32 kCount = 0, kMode = 4, kTarget = 8;
// Registers are one word apart and counters 16 bytes apart, so port(2, kMode) is 0x1F801100 + 32 +
// 4 = 0x1F801124.
u32 port(u32 counter, u32 reg) { return 0x1F801100u + 16 * counter + reg; }

class Timers : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    timers_init();
    // Interrupt bits stay latched until cleared, so irq() must start from zero to see just what
    // the test raises.
    i_stat = 0;
  }
  // Mode write (resets count and carried cycles), then target and count.
  void program(u32 c, u32 mode, u16 target, u16 count = 0) {
    timers_write(port(c, kMode), mode);
    timers_write(port(c, kTarget), target);
    // The count has to come last, since the mode write would reset it. Placing it on the target
    // raises nothing by itself.
    timers_write(port(c, kCount), count);
  }
  // Counters 0, 1 and 2 use I_STAT bits 4, 5 and 6.
  bool irq(u32 c) const { return (i_stat >> (4 + c)) & 1u; }
};

// One row: counter, mode, target, start count, cycles to advance (in
// separate calls), expected count, carried cycles, interrupts raised.
struct AdvanceRow {
  const char* what;
  u32 counter, mode;
  u16 target, start;
  std::vector<u32> advances;
  u16 count;
  u32 carried;
  u64 fired;
};

TEST_F(Timers, AdvanceTable) {
  // With reset at target the period is the target itself: target 4 over 12 cycles fires three
  // times. Without it the count runs through the wrap: from 5, 0xFFFF cycles lead to 0x10004, seen
  // as 4, and one more cycle reaches 5 again and fires.
  const AdvanceRow rows[] = {
      {"sys/8: 7 cycles carry, no tick", 2, 0x200, 0, 0, {7}, 0, 7, 0},
      {"sys/8: the 8th cycle ticks", 2, 0x200, 0, 0, {7, 1}, 1, 0, 0},
      {"dot clock: 5 cycles a tick", 0, 0x100, 0, 0, {12}, 2, 2, 0},
      {"hblank: 2146 cycles a tick", 1, 0x100, 0, 0, {2146 * 3 + 5}, 3, 5, 0},
      {"bit 9 has no effect on counter 0", 0, 0x200, 0, 0, {7}, 7, 0, 0},
      {"target with reset: lands on 0, one interrupt", 0, 0x58, 0x10, 0x0F, {1}, 0, 0, 1},
      {"target without reset keeps counting", 0, 0x50, 0x10, 0x0F, {3}, 0x12, 0, 1},
      {"sitting on the target: a full period first", 0, 0x50, 5, 5, {0xFFFF}, 4, 0, 0},
      {"sitting on the target: reached after 0x10000", 0, 0x50, 5, 5, {0xFFFF, 1}, 5, 0, 1},
      {"wrap interrupt", 1, 0x60, 0, 0xFFF0, {0x10}, 0, 0, 1},
      {"one-shot fires once", 0, 0x18, 4, 0, {4, 4, 4}, 0, 0, 1},
      {"repeat fires every time", 0, 0x58, 4, 0, {4, 4, 4}, 0, 0, 3},
      {"one call crosses three targets", 0, 0x58, 4, 0, {12}, 0, 0, 3},
  };
  for (const AdvanceRow& r : rows) {
    timers_init();
    // The fired total is compared as a difference, so no row depends on timers_init clearing it.
    const u64 fired_before = [&] {
      u64 f;
      timers_get_debug(r.counter, nullptr, nullptr, nullptr, &f);
      return f;
    }();
    program(r.counter, r.mode, r.target, r.start);
    for (u32 n : r.advances) timers_advance(n);
    u16 count;
    u64 fired;
    timers_get_debug(r.counter, &count, nullptr, nullptr, &fired);
    EXPECT_EQ(count, r.count) << r.what;
    EXPECT_EQ(timer_frac[r.counter], r.carried) << r.what;
    EXPECT_EQ(fired - fired_before, r.fired) << r.what;
  }
}

TEST_F(Timers, TargetEventSetsBitsAndRaisesTheLineOnce) {
  program(0, 0x18, 0x10, 0x0F);
  timers_advance(1);
  EXPECT_TRUE(irq(0));
  EXPECT_EQ(timers_read(port(0, kCount)), 0u);
  // Reading the mode clears bit 11, so both bit checks share this one read; the next read then has
  // to show the bit gone.
  const u32 mode = timers_read(port(0, kMode));
  EXPECT_TRUE(mode & (1u << 11));
  EXPECT_TRUE(mode & (1u << 10)) << "pulse mode restores the active-low line";
  EXPECT_FALSE(timers_read(port(0, kMode)) & (1u << 11)) << "a mode read clears bit 11";
}

TEST_F(Timers, ModeWritesAndReadsDuringCounting) {
  program(2, 0, 0);
  timers_advance(300);
  EXPECT_EQ(timers_read(port(2, kCount)), 300u);
  timers_write(port(2, kMode), 0xFFFF);
  EXPECT_EQ(timers_read(port(2, kMode)), 0x07FFu) << "bits above 9 replaced, bit 10 set";
  EXPECT_EQ(timers_read(port(2, kCount)), 0u) << "a mode write resets the count";
  // The 0xFFFF mode left the sys/8 select bit on, where three cycles give no tick. Mode 0 returns
  // to a tick per cycle, so 0xFFFE plus 3 wraps to 1.
  timers_write(port(2, kMode), 0);
  timers_write(port(2, kCount), 0xFFFE);
  timers_advance(3);
  EXPECT_EQ(timers_read(port(2, kCount)), 1u);
  EXPECT_TRUE(timers_read(port(2, kMode)) & (1u << 12)) << "wrap seen";
  EXPECT_FALSE(timers_read(port(2, kMode)) & (1u << 12)) << "cleared by the read";
  // Outside the three registers: reads 0, writes ignored.
  EXPECT_EQ(timers_read(port(0, 0xC)), 0u);
  EXPECT_EQ(timers_read(0x1F801130), 0u);
  // The two writes aim at the unused word after counter 1's target and at the word just below the
  // register block.
  const u32 before = timers_read(port(1, kCount));
  timers_write(port(1, 0xC), 0x1234);
  timers_write(0x1F8010FC, 0x1234);
  EXPECT_EQ(timers_read(port(1, kCount)), before);
}

TEST_F(Timers, ToggleModeRaisesOnFirstAndThirdEvent) {
  // Without bit 8 counter 1 counts system cycles, so each advance of 10 is exactly one target
  // event. The events flip bit 10, which starts high, and the interrupt comes on the falling flips
  // alone.
  program(1, 0x10 | 0x40 | 0x80 | 0x08, 10);
  std::vector<bool> raised;
  for (int i = 0; i < 4; ++i) {
    i_stat = 0;
    timers_advance(10);
    raised.push_back(irq(1));
  }
  EXPECT_EQ(raised, (std::vector<bool>{true, false, true, false}));
}

// One long advance over a small reset target ends where event-by-event
// stepping ends: count, toggle phase, status bits and interrupts fired.
TEST_F(Timers, LongAdvanceMatchesSteppingEventByEvent) {
  struct Row {
    u32 mode;
    u16 target;
    u32 cycles;
  };
  // The first two rows end on opposite toggle phases: 1000003 cycles at target 3 make 333334
  // events and 1000006 make 333335, both leaving a count of 1.
  for (const Row r : {Row{0xD8, 3, 1000003}, Row{0xD8, 3, 1000006}, Row{0x78, 0, 0x7FFFF},
                      Row{0x58, 1, 99999}, Row{0x18, 7, 100000}}) {
    u16 counts[2][3], targets[2][3];
    u32 modes[2][3], toggles[2][3], carried[2][3];
    u64 fired[2];
    for (int pass = 0; pass < 2; ++pass) {
      timers_init();
      program(0, r.mode, r.target);
      // This slot first holds the total before the run and becomes the difference afterwards.
      timers_get_debug(0, nullptr, nullptr, nullptr, &fired[pass]);
      if (pass == 0) {
        timers_advance(r.cycles);
      } else {
        for (u32 left = r.cycles; left;) {
          // From count 0, a step of one target lands on the event, so no step spans two. Target 0
          // steps by a full 0x10000, because a step of 0 would never finish the loop.
          const u32 n = std::min<u32>(left, r.target ? r.target : 0x10000);
          timers_advance(n);
          left -= n;
        }
      }
      u64 after;
      timers_get_debug(0, nullptr, nullptr, nullptr, &after);
      fired[pass] = after - fired[pass];
      timers_get_snapshot(counts[pass], modes[pass], targets[pass], toggles[pass], carried[pass]);
    }
    EXPECT_EQ(fired[0], fired[1]) << std::hex << r.mode << " " << r.cycles;
    EXPECT_EQ(counts[0][0], counts[1][0]);
    EXPECT_EQ(modes[0][0], modes[1][0]);
    EXPECT_EQ(toggles[0][0], toggles[1][0]);
  }
}

TEST_F(Timers, CyclesToIrq) {
  const u32 all = 0x70;
  program(1, 0x110, 1);
  // The carry is set after program(), whose mode write would clear it: 2146 - 100 leaves 2046.
  timer_frac[1] = 100;
  EXPECT_EQ(timers_cycles_to_irq(1u << 5), 2046u) << "one hblank less the carried cycles";
  EXPECT_EQ(timers_cycles_to_irq(1u << 4), 0xFFFFFFFFu) << "counter 1 masked";

  timers_init();
  program(0, 0x10, 100);
  EXPECT_EQ(timers_cycles_to_irq(0), 0xFFFFFFFFu) << "no I_MASK bits, no answer";
  EXPECT_EQ(timers_cycles_to_irq(all), 100u);
  program(0, 0x30, 0xFFFF, 0xFFF0);
  EXPECT_EQ(timers_cycles_to_irq(all), 15u) << "target before wrap";
  // From 0xFFF0 the wrap is 16 cycles away and target 5 is 21, so the nearer event is the answer.
  program(0, 0x30, 0x0005, 0xFFF0);
  EXPECT_EQ(timers_cycles_to_irq(all), 16u) << "wrap before target";
  program(2, 0x210, 10);
  timers_advance(3);
  // The mask leaves out counter 0, which still has its wrap interrupt enabled and would answer 13.
  EXPECT_EQ(timers_cycles_to_irq(1u << 6), 77u) << "10 ticks of 8 less 3 carried";

  timers_init();
  program(0, 0x10, 4);  // one-shot
  timers_advance(4);
  EXPECT_EQ(timers_cycles_to_irq(all), 0xFFFFFFFFu) << "one-shot spent: bits 4 and 5 cleared";
}

TEST_F(Timers, InterruptLandsOnTheExactCycle) {
  // With the timers as the sole device, the next deadline can come from nowhere else. The all-ones
  // mask keeps it independent of I_MASK.
  static const PsxDeviceRow kTimerOnly[] = {
      {timers_advance, [] { return timers_cycles_to_irq(0xFFFFFFFFu); }}};
  psx_cycles_set_devices_for_tests(kTimerOnly, 1);
  psx_cycles_reset_for_boot();
  program(2, 0x210, 125);  // 125 ticks of 8 cycles
  // This first service computes the deadline from the newly programmed registers.
  psx_devices_service_to_now();
  EXPECT_EQ(psx_next_service_cycle - psx_cycle_count, 1000u) << "the deadline sits on the interrupt";
  psx_cycle_count += 999;
  psx_devices_service_to_now();
  EXPECT_FALSE(irq(2)) << "cycle 999";
  psx_cycle_count += 1;
  psx_devices_service_to_now();
  EXPECT_TRUE(irq(2)) << "cycle 1000";
}

TEST_F(Timers, PerFrameTick) {
  program(0, 0, 0);
  program(1, 0x100, 0);
  program(2, 0x200, 0);
  // 20 cycles are far short of one 2146-cycle line, so the 263 comes from the frame tick itself.
  // Counter 2 gets 20 / 8 = 2 ticks.
  timers_tick(20);
  EXPECT_EQ(timers_read(port(0, kCount)), 20u);
  EXPECT_EQ(timers_read(port(1, kCount)), 263u) << "hblank counter: one frame of lines";
  EXPECT_EQ(timers_read(port(2, kCount)), 2u);
}

TEST_F(Timers, SectionRoundTripsAndRefusesBadInput) {
  program(0, 0x158, 0x1234, 0x0100);
  program(1, 0x1D0, 0x0042, 0x0007);
  program(2, 0x200, 0x0FFF, 0x0AAA);
  // 2159 cycles leave a carry in every counter: 4 on the dot clock, 13 on hblank and 7 on sys/8,
  // so the round trip covers nonzero carries.
  timers_advance(2146 + 13);
  ASSERT_EQ(timers_snapshot_bytes(), 48u);
  u8 saved[48];
  timers_snapshot_write(saved);

  // Wiping the state first means the second snapshot can match only if the read restored it.
  timers_init();
  ASSERT_EQ(timers_snapshot_read(saved, 48), 1);
  u8 again[48];
  timers_snapshot_write(again);
  EXPECT_EQ(std::memcmp(saved, again, 48), 0);

  struct Bad {
    const char* what;
    u32 offset;
    u8 value;
  };
  // Offsets follow the section layout: 4-byte modes from 6, toggles from 24 and carried cycles
  // from 36, low byte first. Byte 7 thus holds mode bits 8 to 15, and 0x20 there is bit 13.
  const Bad bad[] = {
      {"mode bit 13", 6 + 1, 0x20},       // mode 0 high byte
      {"toggle 2", 24, 2},                // toggle 0
      {"carried >= 5 on the dot clock", 36, 5},
      {"carried on the system clock", 40 + 0, 0},  // patched below
  };
  for (const Bad& b : bad) {
    // Starting from the good section each time leaves the row's own defect as the sole reason for
    // refusal.
    u8 buf[48];
    std::memcpy(buf, saved, 48);
    buf[b.offset] = b.value;
    if (b.offset == 40) {  // counter 1 off the hblank clock with carried cycles
      // Clearing both low mode bytes puts counter 1 on the system clock, where each cycle is a
      // whole tick and even a carry of 1 is out of range.
      buf[10] = 0;
      buf[11] = 0;
      buf[40] = 1;
    }
    u8 before[48];
    timers_snapshot_write(before);
    EXPECT_EQ(timers_snapshot_read(buf, 48), 0) << b.what;
    u8 after[48];
    timers_snapshot_write(after);
    EXPECT_EQ(std::memcmp(before, after, 48), 0) << b.what << ": nothing changed";
  }
  // A section one byte short and a null pointer are both refused with 0.
  EXPECT_EQ(timers_snapshot_read(saved, 47), 0);
  EXPECT_EQ(timers_snapshot_read(nullptr, 48), 0);
}

}  // namespace
