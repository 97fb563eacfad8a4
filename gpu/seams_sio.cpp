// Placeholders until the serial port lands: no card exchange to wait for.
#include "gpu/seams_sio.h"

__attribute__((weak)) int sio_hold_present_for_card() { return 0; }
