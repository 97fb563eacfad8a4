// No pads or cards are attached yet: the port reads 0 and never interrupts.
#include "input/sio.h"

void sio_advance(u32) {}
u32 sio_cycles_to_irq(u32) { return 0xFFFFFFFFu; }
u32 sio_read(u32) { return 0; }
void sio_write(u32, u32) {}
void sio_tick(u32) {}
s32 sio_get_seq() { return 0; }
s32 sio_card_protocol_active() { return 0; }
int sio_card_should_hold_imask_bit7() { return 0; }
void sio_card_handoff_on_imask(u32, u32) {}
void sio_vusk_card_unstick_pump() {}
