/*
 * Drives the save-state menu while the guest is paused, one pass at a time: drain SDL events, poll
 * the pad, show the held frame again, sleep. Keyboard and pad input meet in select_slot,
 * savestate_menu_submit and savestate_menu_close_with_message, which change the shared open flag
 * and slot and pass both on to the panel. Held inputs are reduced to single presses, so the key or
 * button that opened the menu does not close it at once. A pass that ends with the menu closed
 * arms the input guards.
 */
#include "render_gl/savestate_menu_loop.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "diag/crash_trace.h"
#include "diag/freeze_heartbeat.h"
#include "frontend/frontend_globals.h"
#include "frontend/guest_run.h"
#include "input/host_keymap.h"
#include "input/players.h"
#include "render_gl/host_osd.h"
#include "render_gl/present_helpers.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"
#include "state/savestate_menu.h"

int savestate_menu_open = 0;
int savestate_menu_slot = 0;
int savestate_menu_open_key = 0;
int savestate_menu_ignore_toggle_release = 0;
u32 g_savestate_input_guard_min_until = 0;
u32 g_savestate_input_guard_max_until = 0;

namespace {

// savestate_menu_poll_nav's memory between passes.
struct Nav {
  // Button levels of the last pass; a press counts only when the level was 0 before.
  int prev_toggle = 0, prev_load = 0, prev_save = 0, prev_cancel = 0;
  int held_dir = 0;
  u32 last_step_ms = 0;
};
Nav s_nav;

void select_slot(int slot) {
  // C++ keeps the sign of a remainder, hence the second step: with 12 slots, -1 becomes 11, and 12
  // becomes 0.
  savestate_menu_slot = ((slot % kSavestateSlots) + kSavestateSlots) % kSavestateSlots;
  psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot);
}

// True means refused, with the message already shown. Callers ask only while netplay is active.
bool host_only_refused() {
  if (psx_netplay_is_host()) return false;
  host_osd_push("Save states are host-only in netplay", 1500);
  return true;
}

int submit_save(int slot) {
  if (psx_netplay_active()) return host_only_refused() ? 0 : psx_netplay_request_save();
  return savestate_request_save(slot);
}

void key_down(const SDL_Keysym& k) {
  // Tested first, so a menu hotkey bound to a digit or letter closes the menu instead of selecting
  // or saving.
  if (host_keymap_match_event(SaveStateMenu, k.sym, k.scancode, k.mod) || k.sym == SDLK_ESCAPE ||
      k.sym == SDLK_BACKSPACE) {
    savestate_menu_close_with_message();
    return;
  }
  const int slot = savestate_menu_slot;
  // Follows the number row: 1 to 9 pick slots 0 to 8, then 0, minus and equals pick 9, 10 and 11.
  if (k.sym >= SDLK_1 && k.sym <= SDLK_9) select_slot(k.sym - SDLK_1);
  else if (k.sym == SDLK_0) select_slot(9);
  else if (k.sym == SDLK_MINUS) select_slot(10);
  else if (k.sym == SDLK_EQUALS) select_slot(11);
  else if (k.sym == SDLK_LEFT || k.sym == SDLK_UP) select_slot(slot - 1);
  else if (k.sym == SDLK_RIGHT || k.sym == SDLK_DOWN) select_slot(slot + 1);
  else if (k.sym == SDLK_s) savestate_menu_submit(1);
  else if (k.sym == SDLK_l) savestate_menu_submit(0);
  else if (k.sym == SDLK_RETURN || k.sym == SDLK_SPACE) savestate_menu_submit((k.mod & KMOD_SHIFT) ? 1 : 0);
}

// Both players are closed, whichever pad was removed, and the refresh then assigns devices afresh.
void controller_removed() {
  close_player(g_players[0]);
  close_player(g_players[1]);
  g_players[0].instance_id = g_players[1].instance_id = -1;
  refresh_player_devices();
}

void poll_events() {
  // The menu holds the main thread: a termination signal is taken here.
  if (psx_crash_trace_soft_exit_requested()) exit_run_now("sdl_window_close");
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_QUIT:
        exit_run_now("sdl_window_close");
      case SDL_CONTROLLERDEVICEADDED:
        refresh_player_devices();
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        controller_removed();
        break;
      case SDL_KEYUP:
        // Once the opening key is released, its next press is handled like that of another key.
        if (ev.key.keysym.sym == savestate_menu_open_key) savestate_menu_open_key = 0;
        break;
      case SDL_KEYDOWN:
        // Skips auto-repeat and the press that opened the menu, which would otherwise match the
        // hotkey and close it.
        if (ev.key.repeat || (savestate_menu_open_key != 0 && ev.key.keysym.sym == savestate_menu_open_key))
          break;
        // An earlier event in the same drain may have closed the menu; key presses after it are
        // dropped.
        if (savestate_menu_open) key_down(ev.key.keysym);
        break;
      default:
        break;
    }
  }
}

void poll_nav() {
  int prev = 0, next = 0, load = 0, save = 0, cancel = 0;
  // Without a controller the levels stay 0, but the toggle binding below is still read.
  if (SDL_GameController* c = g_players[0].controller) {
    const int lx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    // The stick counts as a direction past roughly half of its travel.
    prev = SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_LEFT) |
           SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_UP) | (lx < -16000);
    next = SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) |
           SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN) | (lx > 16000);
    load = SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_A);
    save = SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_X);
    cancel = SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_B);
  }
  const int toggle = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) ? 1 : 0;
  int toggle_cancel = 0;
  // While the flag is set the toggle cannot cancel; seeing it released once clears the flag, and
  // the next press closes the menu.
  if (savestate_menu_ignore_toggle_release) {
    if (!toggle) savestate_menu_ignore_toggle_release = 0;
  } else {
    toggle_cancel = toggle && !s_nav.prev_toggle;
  }
  if (load && !s_nav.prev_load) savestate_menu_submit(0);
  if (save && !s_nav.prev_save) savestate_menu_submit(1);
  // The open test matters because a submit just above may already have closed the menu, and the
  // closing message would then be wrong.
  if ((toggle_cancel || (cancel && !s_nav.prev_cancel)) && savestate_menu_open)
    savestate_menu_close_with_message();
  // Stored before the early return, so a button that closed the menu is remembered as held.
  s_nav.prev_toggle = toggle;
  s_nav.prev_load = load;
  s_nav.prev_save = save;
  s_nav.prev_cancel = cancel;
  if (!savestate_menu_open) return;
  // Next wins when both directions are held.
  const int dir = next ? 1 : prev ? -1 : 0;
  if (dir == 0) {
    s_nav.held_dir = 0;
    return;
  }
  const u32 now = SDL_GetTicks();
  // A new direction steps at once, a held one every 160 ms or so: right from slot 3 at 1000 ms
  // gives 4, then 5 from 1160 ms. The unsigned difference survives a wrap of the tick counter.
  if (dir != s_nav.held_dir || now - s_nav.last_step_ms > 159) {
    select_slot(savestate_menu_slot + dir);
    s_nav.held_dir = dir;
    s_nav.last_step_ms = now;
  }
}

}  // namespace

// At tick 10000 the limits become 10090 and 10700. A later call restarts both.
void savestate_menu_set_input_guards() {
  const u32 now = SDL_GetTicks();
  g_savestate_input_guard_min_until = now + 90;
  g_savestate_input_guard_max_until = now + 700;
}

// The slot is kept, so the next opening starts on it.
void savestate_menu_close_with_message() {
  savestate_menu_open = 0;
  psx_savestate_menu_set_state(0, savestate_menu_slot);
  host_osd_push("Save states closed", 800);
}

int savestate_menu_submit(int save) {
  // Neither a save nor a load can happen in this run: say why, rather than
  // queue nothing silently or call a slot empty.
  if (!savestate_configured()) {
    host_osd_push(savestate_unavailable_reason(), 2000);
    return 0;
  }
  const int slot = savestate_menu_slot;
  int accepted = 0;
  if (save) {
    accepted = submit_save(slot);
  } else {
    // An empty slot leaves the menu open and the guards unset. Slots count from 0 inside and from
    // 1 in the message.
    if (!savestate_slot_exists(slot)) {
      char msg[32];
      std::snprintf(msg, sizeof msg, "Slot %d is empty", slot + 1);
      host_osd_push(msg, 1200);
      return 0;
    }
    // Set before the request and kept even if it is refused, so the button that asked for the load
    // is held back.
    savestate_menu_set_input_guards();
    if (psx_netplay_active()) accepted = host_only_refused() ? 0 : psx_netplay_request_load();
    else accepted = savestate_request_load(slot);
  }
  // A refused request leaves the menu open for another try.
  if (accepted && savestate_menu_open) {
    savestate_menu_open = 0;
    psx_savestate_menu_set_state(0, slot);
  }
  return accepted;
}

void savestate_menu_run_modal() {
  poll_events();
  poll_nav();
  // Comes after input, so the panel shows a slot change in the same pass.
  rewind_pause_present();
  starvation_watchdog_heartbeat();
  freeze_heartbeat_modal_pass();  // no guest frames while the menu is open
  SDL_Delay(8);
  // Covers each way of closing during the pass. Being last, it counts the guard time from after
  // the sleep.
  if (!savestate_menu_open) savestate_menu_set_input_guards();
}

void savestate_menu_loop_reset_for_tests() {
  savestate_menu_open = savestate_menu_slot = savestate_menu_open_key = 0;
  savestate_menu_ignore_toggle_release = 0;
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  // Also forgets held buttons, so no press carries over from one test to the next.
  s_nav = Nav{};
}
