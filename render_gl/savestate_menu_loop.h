// The save-state menu's frontend side: its state, the actions it submits
// and the modal loop the vblank step runs while it is open (the guest stays
// paused). Main thread only.
#pragma once
#include "platform/types.h"

extern int savestate_menu_open;
extern int savestate_menu_slot;  // 0..11, kept between openings
extern int savestate_menu_open_key;  // SDL keycode that opened it (0 = none)
extern int savestate_menu_ignore_toggle_release;
// After the menu closes, pad input is held back until these SDL ticks.
extern u32 g_savestate_input_guard_min_until, g_savestate_input_guard_max_until;

// Saves (1) or loads (0) the selected slot; an accepted request closes the
// menu. Returns the request's answer (0 when refused).
int savestate_menu_submit(int save);
// One pass of the modal loop: events, player 1's controller, a re-present
// of the held frame with the panel, an 8 ms sleep.
void savestate_menu_run_modal();
// Holds pad input back for 90 to 700 ms from now, so the key or button
// that closed a modal loop does not reach the guest.
void savestate_menu_set_input_guards();
// Closes with "Save states closed".
void savestate_menu_close_with_message();

void savestate_menu_loop_reset_for_tests();
