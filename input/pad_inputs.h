// The 24 PS1 pad inputs in the one order that controller mapping tables,
// keyboard bindings and input.ini / keybinds.ini all use.
#pragma once
#include <string_view>

#include "platform/types.h"

struct PadInput {
  const char* name;            // row and key name in both ini files
  const char* label;           // shown to the player
  u16 mask;                    // button bit this input clears (0 for stick directions)
  u16 alias;                   // bits a stick direction also clears on a digital pad
  const char* default_source;  // controller source in the default mapping
  u16 default_key;             // SDL scancode of the default keyboard binding (0 unbound)
};

inline constexpr int kPadInputCount = 24;
extern const PadInput kPadInputs[kPadInputCount];

// Index of the input with this exact name, or -1.
int pad_input_index(std::string_view name);
