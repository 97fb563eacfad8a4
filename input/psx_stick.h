// One SDL stick (-32768..32767 per axis) to the two DualShock stick bytes.
#pragma once
#include "platform/types.h"

// Radial deadzone; outside it the deflection is rescaled so that the
// smallest one reaches the anti-deadzone. Bytes: 0 full left/up, 0xFF full
// right/down, 0x80 centred.
void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone, u8* out_x, u8* out_y);
