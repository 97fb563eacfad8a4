// The save-state menu's panel: a 640x480 ARGB8888 picture of three slot
// cards with thumbnails and dates, rendered on the CPU when the menu state
// or the slots changed, and drawn over the game picture by the presenters.
// Main thread only.
#pragma once
#include "platform/types.h"

constexpr int kMenuPanelWidth = 640;
constexpr int kMenuPanelHeight = 480;
// Without save states: where the panel says so (double size) and why.
constexpr int kMenuUnavailableX = 48;
constexpr int kMenuUnavailableY = 170;
constexpr int kMenuUnavailableReasonY = 210;

// Slot clamped to 0..11; a change marks the panel for redrawing.
void psx_savestate_menu_set_state(int open, int slot);
// After a save or load result: dates and thumbnails are read again.
void psx_savestate_menu_note_slots_changed();
int psx_savestate_menu_needs_present();
// Closed: null, 0, 0 and 0. Open: the panel (redrawn when needed), 640, 480, 1.
int psx_savestate_menu_overlay_image(const u32** pixels, int* width, int* height);

// The 8x8 font (space to 'Z'; lower case drawn in capitals, anything else
// as '?') at a whole-number scale into any ARGB picture, clipped to it.
void osd_draw_text(u32* pixels, int width, int height, int x, int y, const char* text, u32 colour,
                   int scale);
// One-pixel outline, clipped.
void osd_stroke_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour);
void osd_fill_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour);

void savestate_menu_reset_for_tests();
