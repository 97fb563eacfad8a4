// Serial port (controllers and memory cards): the services the machine core
// uses. Inert until the controller subsystem is built.
#pragma once
#include "platform/types.h"

void sio_advance(u32 n);
u32 sio_cycles_to_irq(u32 i_mask);
u32 sio_read(u32 address);
void sio_write(u32 address, u32 value);
void sio_tick(u32 elapsed);
s32 sio_get_seq();
s32 sio_card_protocol_active();
int sio_card_should_hold_imask_bit7();
void sio_card_handoff_on_imask(u32 old_mask, u32 new_mask);
void sio_vusk_card_unstick_pump();

// Save-state section 13 (557 bytes, or 541 from before the rumble block); a
// read returns 1 restored, 0 refused.
u32 sio_snapshot_bytes();
int sio_snapshot_write(u8* buffer);
int sio_snapshot_read(const u8* buffer, u32 size);
