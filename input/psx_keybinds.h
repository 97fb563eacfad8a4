// Keyboard and mouse bindings of up to five players: a primary and an
// optional second binding for each of the 24 PS1 inputs, kept in
// keybinds.ini (written with defaults when missing).
//
// A binding code is 0 (unbound), 1..511 (an SDL scancode) or 513..517 (mouse
// buttons 1..5: left, middle, right, first side, second side).
#pragma once
#include <string_view>

#include "input/pad_inputs.h"
#include "platform/types.h"

inline constexpr int kKeybindPlayers = 5;
using KeybindTable = s32[kKeybindPlayers][kPadInputCount];

// Derives the file path from a file or folder path, then loads the file or
// writes the defaults when it is missing.
void psx_keybinds_init(const char* path_or_dir);
// Active-low PS1 button word of the held bindings; -1 for a player outside
// 1..5 or a null keyboard state.
int psx_keybinds_pad_word(const u8* keyboard_state, int player);
// Overwrites the stick bytes of held stick directions (callers fill 0x80
// first); nothing for bad arguments.
void psx_keybinds_sticks(const u8* keyboard_state, int player, u8* lx, u8* ly, u8* rx, u8* ry);
// 1 while up, down, left or right is held.
int psx_keybinds_dpad_active(const u8* keyboard_state, int player);

// Binding editor interface (no caller in the runtime itself).
const KeybindTable& psx_keybinds_get();
int psx_keybinds_button_count();
const char* psx_keybinds_button_name(int index);
const char* psx_keybinds_button_label(int index);
int psx_keybinds_get_button(int player, int index);
void psx_keybinds_set_button(int player, int index, int code);
int psx_keybinds_get_button_alt(int player, int index);
void psx_keybinds_set_button_alt(int player, int index, int code);
void psx_keybinds_reset_player(int player);
// Writes the file atomically; false when it could not be written.
bool psx_keybinds_save();

// Applies the text of a keybinds.ini to the tables as they stand (init
// resets them first).
void psx_keybinds_apply_text(std::string_view text);
// Name <-> code as the file writes and reads them.
int psx_keybinds_code_from_name(const char* name);
const char* psx_keybinds_code_name(int code);
