// Serial port 0 (controllers and memory cards): the five registers at
// 0x1F801040-0x1F80104E, the byte timing with its acknowledge and
// interrupt 7, the pad and memory-card protocols, the save-state section
// and the card-exchange pacing. Main thread only.
#pragma once
#include "platform/types.h"

// 1 while a byte shift or an acknowledge is outstanding.
extern int g_sio_timing_active;

// ---- Device module shape ----
// Registers reset, pads unplugged with their defaults, both card slots idle
// with FLAG 0x08. Called once at start-up.
void sio_init();
u32 sio_read(u32 address);
void sio_write(u32 address, u32 value);
// Device service: advances the byte engine while timing is active.
void sio_advance(u32 cycles);
// Advances by `cycles` when positive, steps the delayed interrupt and runs
// the card workaround check; the memory map calls it with 0 on I_STAT reads.
void sio_tick(u32 cycles);
void sio_tick_quantum();
// Cycles to the next port event; 0xFFFFFFFF when I_MASK bit 7 is clear or
// nothing is pending.
u32 sio_cycles_to_irq(u32 i_mask);
u16 sio_peek_stat();
u16 sio_peek_ctrl();
u8 sio_peek_rx_data();
// Trace sequence: one step per routed byte (a progress counter).
s32 sio_get_seq();

// ---- Save-state section (557 bytes; 541 from before the rumble block) ----
struct SioSnapshotSectionEnds {
  u32 header, pads, card, pacing, section;
};
u32 sio_snapshot_bytes();
// Null buffer: only counts. Returns non-zero on success.
int sio_snapshot_write(u8* buf);
// 1 on success; 0 leaves the port exactly as it was.
int sio_snapshot_read(const u8* buf, u32 size);
void sio_snapshot_section_ends(SioSnapshotSectionEnds* out);

// ---- Pads (host side; slot 0 or 1, other slots ignored) ----
// Button words are active-low (0xFFFF = nothing pressed).
void sio_set_pad_state_slot(int slot, u16 word);
void sio_set_pad_state(u16 word);
void sio_set_pad_sticks(int slot, u8 lx, u8 ly, u8 rx, u8 ry);
// Analog mode at once, drops any type request, stores the sticks.
void sio_set_pad_analog(int slot, int analog, int lx, int ly, int rx, int ry);
// A request that waits until the pad is idle, out of configuration mode and
// unlocked; cleared when the pad already is in that mode.
void sio_request_pad_type(int slot, int analog);
void sio_set_pad_connected(int slot, int on);
void sio_connect_pad(int slot);
// DualShock (1) or plain digital pad (0).
void sio_set_pad_config_capable(int slot, int on);
// Motor bytes as the guest last set them; returns the large one.
int sio_get_pad_rumble(int slot, u8* small_motor, u8* large_motor);
u16 sio_get_pad_buttons();
int sio_get_pad_buttons_slot(int slot);  // -1 for a bad slot
int sio_get_pad_connected(int slot);
int sio_get_pad_analog(int slot);
void sio_get_pad_sticks(int slot, u8* out4);
void sio_set_legacy_cfg(int on);
int sio_get_legacy_cfg();
// Both pads into the canonical start state of a netplay session.
void sio_netplay_canonicalize_session_pads(int count = 2);
// There is no multitap: these are inert.
void sio_set_multitap(int on);
void sio_set_multitap_port(int on);
int sio_get_multitap();
int sio_get_multitap_port();
int sio_pad_on_multitap(int slot);
void sio_set_multitap_analog(int on);
int sio_get_multitap_analog();

// ---- Card exchanges and the hand-off workaround ----
// Non-zero while the working card engine or either slot copy is mid-command.
s32 sio_card_protocol_active();
// 1 while presentation should wait for a card exchange that makes progress.
int sio_hold_present_for_card();
void sio_card_handoff_on_imask(u32 old_mask, u32 new_mask);
int sio_card_should_hold_imask_bit7();
void sio_vusk_card_unstick_pump();
int sio_should_defer_thread_switch();
