// What pad sampling needs of modules that are not built yet: the determinism
// self-check and the netplay interface. seams_input.cpp holds weak
// placeholders with their initial values or "off" answers; the real
// definitions win once their modules land. (The start-up values, the mods'
// controller policies and the input hold after a load come through
// frontend/frontend_globals.h and render_gl/seams_vblank.h.)
#pragma once
#include "frontend/frontend_globals.h"
#include "input/players.h"
#include "platform/types.h"
#include "render_gl/seams_vblank.h"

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
