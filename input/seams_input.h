// What pad sampling needs of modules that are not built yet: the start-up
// values and service interface of the frontend, the determinism self-check
// and the netplay interface. seams_input.cpp holds weak placeholders with
// their initial values or "off" answers; the real definitions win once their
// modules land.
#pragma once
#include "input/players.h"
#include "platform/types.h"

// Frontend start-up values.
extern int g_offline_pad_count;            // local pads (2)
extern int g_hotkey_pad_save_state_menu;   // controller hotkey codes (2040, 1272)
extern int g_hotkey_pad_rewind;
// Frontend service interface: the input hold after a load (SDL ticks, 0 =
// none) and the mods' controller policies.
extern u32 g_savestate_input_guard_min_until;
extern u32 g_savestate_input_guard_max_until;
extern ModControllerPolicy g_mod_controller_policy[2];

// Determinism self-check: every pad sample handed to the serial port.
void psx_selfcheck_note_pad(int slot, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, int analog);

// Netplay interface and its Start-button diagnostics.
struct PsxNetPad {
  u16 buttons;  // active-low
  u8 lx, ly, rx, ry;
  u8 analog;
  u8 valid;
};
int psx_netplay_active();
int psx_start_bisect_enabled();
void psx_start_bisect_log(const char* path, u32 sim, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resim);
int psx_start_consumer_enabled();
u32 psx_start_consumer_offline_frame();
void psx_start_consumer_note(int slot, u32 sim, u16 buttons);
