// Memory-card hooks of the serial port the vblank step uses.
#pragma once

void sio_vusk_card_unstick_pump();
int sio_hold_present_for_card();
