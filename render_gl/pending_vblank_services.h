// Services the vblank step calls that other engineers are building right
// now (start-up, host input, SPU, save states with the inert
// netplay interface). Their definitions here are temporary stand-ins in
// pending_vblank_services.cpp; once the real modules are on main this header
// gives way to theirs.
#pragma once
#include "core/cpu_state.h"
#include "input/sio.h"
#include "platform/types.h"

#include <SDL.h>

// Start-up and shutdown.
void shutdown_runtime();


// Host input: players, hotkeys, pad sampling, rumble.
struct PlayerInput {
  int kind;       // 0 none, 1 keyboard, 2 game controller
  char guid[40];  // the one controller to bind; empty: any
  int mode;       // 1 analog, 2 digital
  int deadzone;
  SDL_GameController* controller;
  int instance_id;
  u8 rumble_small, rumble_large, rumble_valid, rumble_refusal_logged;
};
extern PlayerInput g_players[2];
enum HostHotkey : int {
  kHotkeyFullscreen = 0,
  kHotkeyTurbo = 1,
  kHotkeyVolumeUp = 2,
  kHotkeyVolumeDown = 3,
  kHotkeyDisplayPerf = 4,
  kHotkeyRewind = 5,
  kHotkeySaveStateMenu = 6,
  kHotkeyScanlines = 7,
};
int host_keymap_match_event(int action, s32 keycode, s32 scancode, u32 modifiers);
int host_keymap_down(int action, const u8* keyboard_state, u32 modifiers);
void refresh_player_devices();
void close_player(PlayerInput& player);
void sample_pad_into_sio();
void apply_input_override_to_sio(u16 word);
int hotkey_pad_binding_down(int code);
// The once-per-frame rumble update of one player (slot = player index).
void rumble_update_player(int player);

// Netplay, rollback and rewind interface (inert: no session ever runs).
int psx_netplay_is_resimulating();
int psx_netplay_in_load_barrier();
int psx_netplay_catchup_budget();
void psx_netplay_catchup_consume_frame();
void psx_netplay_finish_frame();
void psx_netplay_shutdown();
int psx_netplay_rb_tip_holding();
void psx_netplay_rb_flush_resume();
int psx_rewind_is_open();
int psx_rewind_toggle();
void psx_rewind_note_frame();
void psx_rewind_present_tick(u64 now_ms);
void psx_rewind_nav_held(int left, int right, int confirm, int cancel, u64 now_ms);
