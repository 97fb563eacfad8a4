// The shared core fixture: whatever a test leaves armed, the next one
// starts from a machine at power-on.
#include "core/interrupts.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "tests/core/core_fixture.h"

namespace {

constexpr u32 kNoEvent = 0xFFFFFFFFu;
constexpr u32 kTimerLines = 0x70;

class FreshMachine : public CoreTest {};

TEST_F(FreshMachine, SetUpForgetsWhatTheTestBeforeLeftArmed) {
  // What earlier tests leave behind: a repeating root-counter interrupt, a
  // drive command in flight, lines pending and unmasked, a PAL frame.
  timers_write(0x1F801104, 0x58);  // counter 0: interrupt at target, repeat
  timers_write(0x1F801108, 4);
  cdrom_write(0x1F801800, 0);
  cdrom_write(0x1F801801, 0x01);  // Getstat, answered later
  i_stat = 0x10;
  i_mask = 0x7FF;
  vblank_cycles = 677376;
  ASSERT_NE(timers_cycles_to_irq(kTimerLines), kNoEvent);
  ASSERT_NE(cdrom_cycles_to_irq(kNoEvent), kNoEvent);

  TearDown();
  SetUp();
  EXPECT_EQ(i_stat, 0u);
  EXPECT_EQ(i_mask, 0u);
  EXPECT_EQ(vblank_cycles, 564480u);
  EXPECT_EQ(timers_cycles_to_irq(kTimerLines), kNoEvent);
  EXPECT_EQ(cdrom_cycles_to_irq(kNoEvent), kNoEvent);
  // The machine's own devices, run for most of a frame, raise nothing.
  psx_cycles_set_devices_for_tests(nullptr, 0);
  psx_cycle_count += 500000;
  psx_devices_service_to_now();
  EXPECT_EQ(i_stat, 0u);
}

}  // namespace
