/*
 * Remaps the length of one stick's push and scales both axes by the same factor, which keeps the
 * direction.
 */
#include "input/psx_stick.h"

#include <algorithm>
#include <cmath>

static u8 stick_byte(double v) {
  // Halves away from zero, then into the signed 16-bit range.
  const double r = std::clamp(std::round(v), -32768.0, 32767.0);
  // Centre 0 gives 32768 >> 8 = 0x80.
  return static_cast<u8>((static_cast<int>(r) + 32768) >> 8);
}

void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone, u8* out_x, u8* out_y) {
  *out_x = 0x80;
  *out_y = 0x80;
  if (deadzone > 32766) return;
  deadzone = std::max(deadzone, 0);
  const double sx = static_cast<s16>(x), sy = static_cast<s16>(y);
  const double m = std::sqrt(sx * sx + sy * sy);
  // Also ends the case of a centred stick without deadzone, where m is 0 and scale would divide by
  // it.
  if (deadzone >= m) return;
  const double t = std::clamp((std::min(m, 32767.0) - deadzone) / (32767.0 - deadzone), 0.0, 1.0);
  const double a = std::clamp(anti_deadzone, 0, 32767);
  const double scale = (a + (32767.0 - a) * t) / m;
  *out_x = stick_byte(sx * scale);
  *out_y = stick_byte(sy * scale);
}
