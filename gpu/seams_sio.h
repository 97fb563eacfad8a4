// Memory-card hooks of the serial port the vblank step uses.
#pragma once

int sio_hold_present_for_card();
