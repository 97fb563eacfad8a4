// Host hotkeys: keys (config.ini [Keymap]) and controller chords that steer
// the runtime itself rather than the game.
#pragma once
#include <cstddef>
#include <string_view>

#include "platform/types.h"

// Hotkey actions, numbered as the vblank step and the file use them.
enum HostKeyAction : int {
  Fullscreen = 0,
  Turbo = 1,
  VolumeUp = 2,
  VolumeDown = 3,
  DisplayPerf = 4,
  Rewind = 5,
  SaveStateMenu = 6,
  Scanlines = 7,
};
inline constexpr int kHostKeyActionCount = 8;

// Clears every action, reads the [Keymap] section of the file (when the path
// is non-empty and opens), then gives unbound actions their defaults.
void host_keymap_load(const char* path);
// Reads the [Keymap] section of a config.ini text into the actions (the
// loader clears them before and fills in defaults after).
void host_keymap_apply_text(std::string_view text);
// 1 when a key event matches a binding of the action: equal Shift/Ctrl/Alt
// bits, and equal keycode or (scancode > 0) equal scancode.
int host_keymap_match_event(int action, s32 keycode, s32 scancode, u32 modifiers);
// The keycode-only form of the event match.
int host_keymap_match(int action, s32 keycode, u32 modifiers);
// 1 when a binding's key is held in the keyboard state with equal modifiers.
int host_keymap_down(int action, const u8* keyboard_state, u32 modifiers);
// Label of the action's first binding ("Alt+RETURN"), cut to the buffer.
const char* host_keymap_label(int action, char* buffer, size_t size);
// 1 while the controller hotkey code is held on player 1's controller.
int hotkey_pad_binding_down(int code);
