// One SDL stick to two DualShock bytes: radial deadzone, rescaling,
// anti-deadzone, rounding and the byte mapping.
#include <gtest/gtest.h>

#include "input/psx_stick.h"

namespace {

TEST(PsxStick, ConversionTable) {
  // The first row worked through: (16384 - 3277) / (32767 - 3277) is 0.444, times 32767 is about
  // 14563. Adding 32768 and dividing by 256 gives 184.9, cut to 184 or 0xB8. With an anti-deadzone
  // of 8000, the smallest push gives 40768 / 256, cut to 159 or 0x9F.
  const struct {
    int x, y, deadzone, anti;
    u8 bx, by;
    const char* what;
  } kCases[] = {
      {16384, 0, 3277, 0, 0xB8, 0x80, "half deflection: about 44 % of full scale"},
      {3000, 0, 3277, 0, 0x80, 0x80, "inside the deadzone"},
      {3277, 0, 3277, 0, 0x80, 0x80, "on the deadzone"},
      {0, -32768, 3277, 0, 0x80, 0x00, "full up"},
      {32767, 0, 3277, 0, 0xFF, 0x80, "full right"},
      {-32768, 0, 0, 0, 0x00, 0x80, "full left, no deadzone"},
      {0, 0, 0, 0, 0x80, 0x80, "centred with no deadzone"},
      {23170, 23170, 3277, 0, 0xDA, 0xDA, "diagonal beyond full scale is cut to the circle"},
      {3278, 0, 3277, 8000, 0x9F, 0x80, "just outside: the anti-deadzone at once"},
      {16384, 0, 40000, 0, 0x80, 0x80, "a deadzone above 32766 centres"},
      {16384, 0, -100, 0, 0xC0, 0x80, "a negative deadzone is 0"},
      {16384, 0, 0, 99999, 0xFF, 0x80, "anti-deadzone clamped to 32767"},
  };
  for (const auto& c : kCases) {
    // No row expects 1, so an output the function failed to write shows up as a mismatch.
    u8 x = 1, y = 1;
    psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.anti, &x, &y);
    EXPECT_EQ(c.bx, x) << c.what;
    EXPECT_EQ(c.by, y) << c.what;
  }
}

}  // namespace
