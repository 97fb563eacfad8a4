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

// ---- Pads (host side; slot 0 or 1, other slots ignored) ----
// Button words are active-low (0xFFFF = nothing pressed).
void sio_set_pad_state_slot(int slot, u16 word);
void sio_set_pad_sticks(int slot, u8 lx, u8 ly, u8 rx, u8 ry);
// Analog mode at once, drops any type request, stores the sticks.
void sio_set_pad_analog(int slot, int analog, int lx, int ly, int rx, int ry);
// A request that waits until the pad is idle, out of configuration mode and
// unlocked; cleared when the pad already is in that mode.
void sio_request_pad_type(int slot, int analog);
void sio_set_pad_connected(int slot, int on);
// DualShock (1) or plain digital pad (0).
void sio_set_pad_config_capable(int slot, int on);
// Motor bytes as the guest last set them; returns the large one.
int sio_get_pad_rumble(int slot, u8* small_motor, u8* large_motor);
int sio_get_pad_buttons_slot(int slot);  // -1 for a bad slot
int sio_get_pad_connected(int slot);
int sio_get_pad_analog(int slot);
void sio_get_pad_sticks(int slot, u8* out4);
