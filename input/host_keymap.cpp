/*
 * Turns key names from settings text into a fixed table of bindings per action, then tests SDL key
 * events, held-key arrays and controller state against it. Loading clears the counts, parses the
 * text and fills actions still at zero from the built-in table, so the defaults must come last.
 * The match, down and label functions read the shared table through one bounds-checked lookup.
 * Controller codes bypass it and query the first player's controller directly.
 */
#include "input/host_keymap.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "input/ini_text.h"
#include "input/players.h"

namespace {

// Each mask covers both the left and right SDL bit of a modifier, so 0x00C0 is 0x0040 for left
// Ctrl plus 0x0080 for right Ctrl.
constexpr u32 kModShift = 0x0003, kModCtrl = 0x00C0, kModAlt = 0x0300;
constexpr int kMaxBindings = 4;
constexpr size_t kMaxLine = 511;
constexpr size_t kMaxValue = 255;

struct KeyBinding {
  s32 keycode;
  s32 scancode;
  u32 modifiers;
};

struct ActionBindings {
  KeyBinding b[kMaxBindings];
  int count;
};

struct ActionDefaults {
  const char* name;
  KeyBinding b[2];
  int count;
};

// Rows are indexed by action number, so their order must follow the HostKeyAction enum. Keys
// without a character use SDL's form of scancode plus bit 30: scancode 87 becomes 0x40000057.
constexpr ActionDefaults kActions[kHostKeyActionCount] = {
    {"Fullscreen", {{0x0D, 40, kModAlt}, {0x66, 9, kModCtrl}}, 2},
    {"Turbo", {{0x09, 43, 0}}, 1},
    {"VolumeUp", {{0x40000057, 87, 0}}, 1},
    {"VolumeDown", {{0x40000056, 86, 0}}, 1},
    {"DisplayPerf", {{0x66, 9, 0}}, 1},
    {"Rewind", {}, 0},
    {"SaveStateMenu", {{0x40000040, 64, 0}}, 1},
    {"Scanlines", {{0x4000003F, 63, 0}}, 1},
};

ActionBindings s_actions[kHostKeyActionCount];

void apply_defaults() {
  for (int a = 0; a < kHostKeyActionCount; ++a) {
    // A nonzero count means the settings already bound this action, so its keys are kept.
    if (s_actions[a].count != 0 || a == Rewind) continue;
    for (int i = 0; i < kActions[a].count; ++i) s_actions[a].b[i] = kActions[a].b[i];
    s_actions[a].count = kActions[a].count;
  }
}

// Runs during static initialization, so the hotkeys have their defaults even before a settings
// file is loaded.
const bool s_defaults_ready = (apply_defaults(), true);

// SDL reports which Shift, Ctrl or Alt key is down (left or right); a
// binding names the modifier, so either key stands for both bits.
u32 modifier_groups(u32 modifiers) {
  // Bits outside the three groups, such as Caps Lock and Num Lock, are dropped and cannot stop a
  // binding from matching.
  u32 groups = 0;
  for (u32 group : {kModShift, kModCtrl, kModAlt})
    if (modifiers & group) groups |= group;
  return groups;
}

const ActionBindings* bindings_of(int action) {
  if (action < 0 || action >= kHostKeyActionCount || s_actions[action].count == 0) return nullptr;
  return &s_actions[action];
}

// Modifier prefixes in any order and case: "Ctrl+Shift+F".
u32 strip_modifiers(std::string_view& item) {
  static constexpr struct {
    std::string_view prefix;
    u32 bits;
  } kPrefixes[] = {{"Shift+", kModShift}, {"Ctrl+", kModCtrl}, {"Alt+", kModAlt}};
  u32 mods = 0;
  // Repeats until a full pass strips nothing, because the prefixes may come in an order other than
  // the table's. "Ctrl+Shift+F" loses "Ctrl+" in the first pass and "Shift+" in the second,
  // leaving "F".
  for (bool found = true; found;) {
    found = false;
    for (const auto& p : kPrefixes) {
      if (!ini_text::istarts_with(item, p.prefix)) continue;
      mods |= p.bits;
      item.remove_prefix(p.prefix.size());
      found = true;
    }
  }
  return mods;
}

void read_items(ActionBindings& a, std::string_view value) {
  value = value.substr(0, kMaxValue);
  while (true) {
    // The comma is the separator, so that key cannot be written as a literal character here. Empty
    // items, as in "A,,B", are skipped.
    const size_t comma = value.find(',');
    std::string_view item = ini_text::trim(value.substr(0, comma), " \t");
    if (!item.empty() && !ini_text::iequals(item, "(unbound)") && !ini_text::iequals(item, "None")) {
      const u32 mods = strip_modifiers(item);
      const std::string name(ini_text::trim(item, " \t"));
      const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
      if (key == SDLK_UNKNOWN) {
        std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
      } else if (a.count < kMaxBindings) {
        // Bindings past kMaxBindings are dropped silently. The scancode is 0 when SDL knows no
        // physical key by that name; such a binding can then match only by keycode.
        a.b[a.count++] = {key, SDL_GetScancodeFromName(name.c_str()), mods};
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

void read_keymap(const char* path) {
  std::string text, err;
  if (ini_text::read_file(path, text, &err))
    host_keymap_apply_text(text);
  else if (!ini_text::is_missing(path))  // no file at all is the usual case: defaults
    std::fprintf(stderr, "host_keymap: %s; default hotkeys in use\n", err.c_str());
}

// One-character key names that would read badly in a label.
char const* punctuation_word(char c) {
  static constexpr struct {
    const char* chars;
    const char* word;
  } kWords[] = {{"'\"", "APOS"},  {"+", "PLUS"},  {",<", "COMMA"}, {"-_", "MINUS"},
                {".>", "DOT"},    {"/?", "SLASH"}, {":;", "SEMI"},  {"=", "EQUAL"},
                {"[{", "LBRK"},   {"\\|", "BSLH"}, {"]}", "RBRK"},  {"`~", "GRAVE"}};
  for (const auto& w : kWords)
    for (const char* p = w.chars; *p; ++p)
      if (*p == c) return w.word;
  return nullptr;
}

bool held(const u8* keys, s32 scancode) {
  // Scancode 0 means unknown, and the upper bound keeps the index inside SDL's keyboard array.
  return scancode >= 1 && scancode < SDL_NUM_SCANCODES && keys[scancode] != 0;
}

bool button(SDL_GameController* c, int b) {
  return SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b)) != 0;
}

}  // namespace

void host_keymap_load(const char* path) {
  (void)s_defaults_ready;
  // Resetting the count is enough, since entries at or beyond it are not read.
  for (ActionBindings& a : s_actions) a.count = 0;
  if (path && *path) read_keymap(path);
  apply_defaults();
}

void host_keymap_apply_text(std::string_view text) {
  bool in_keymap = false;
  for (std::string_view line : ini_text::split_lines(text, kMaxLine)) {
    // On a blank line the search returns npos; the min turns that into the line's length, giving
    // an empty view instead of an out-of-range substr.
    line = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // For "[Keymap]" the bracket is at 7, so 6 characters are compared. Any other section name
      // switches key reading off again.
      in_keymap = ini_text::iequals(line.substr(1, line.find(']') - 1), "Keymap");
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_keymap || eq == std::string_view::npos) continue;
    const std::string_view key = ini_text::trim(line.substr(0, eq), " \t\r\n");
    for (int a = 0; a < kHostKeyActionCount; ++a) {
      if (!ini_text::iequals(key, kActions[a].name)) continue;
      s_actions[a].count = 0;  // the last line for an action wins
      read_items(s_actions[a], ini_text::trim(line.substr(eq + 1), " \t\r\n"));
      break;
    }
  }
}

int host_keymap_match_event(int action, s32 keycode, s32 scancode, u32 modifiers) {
  const ActionBindings* a = bindings_of(action);
  if (!a) return 0;
  for (int i = 0; i < a->count; ++i) {
    const KeyBinding& b = a->b[i];
    // Modifiers must be equal, not merely included: with F and Ctrl+F bound to different actions,
    // pressing Ctrl+F triggers only the second.
    if (modifier_groups(modifiers) != b.modifiers) continue;
    if (keycode == b.keycode || (scancode > 0 && scancode == b.scancode)) return 1;
  }
  return 0;
}

int host_keymap_match(int action, s32 keycode, u32 modifiers) {
  // Scancode 0 disables the physical-key comparison in the event match.
  return host_keymap_match_event(action, keycode, 0, modifiers);
}

int host_keymap_down(int action, const u8* keyboard_state, u32 modifiers) {
  const ActionBindings* a = bindings_of(action);
  if (!a || !keyboard_state) return 0;
  for (int i = 0; i < a->count; ++i)
    if (held(keyboard_state, a->b[i].scancode) && modifier_groups(modifiers) == a->b[i].modifiers)
      return 1;
  return 0;
}

const char* host_keymap_label(int action, char* buffer, size_t size) {
  if (!buffer || size == 0) return "";
  buffer[0] = 0;
  const ActionBindings* a = bindings_of(action);
  if (!a) {
    // With nothing bound, this action still shows a key name, while others give an empty label.
    if (action == SaveStateMenu) std::snprintf(buffer, size, "F7");
    return buffer;
  }
  const KeyBinding& b = a->b[0];
  std::string label;
  if (b.modifiers & kModCtrl) label += "Ctrl+";
  if (b.modifiers & kModAlt) label += "Alt+";
  if (b.modifiers & kModShift) label += "Shift+";
  const char* name = SDL_GetKeyName(b.keycode);
  if (!name || !*name) {
    label += '?';
  } else if (const char* word = name[1] == 0 ? punctuation_word(name[0]) : nullptr) {
    label += word;
  } else {
    for (const char* p = name; *p; ++p) {
      const char c = *p;
      // Letters are raised to upper case, and anything outside space to 'Z' becomes '?', including
      // each byte of a multi-byte UTF-8 name.
      if (c >= 'a' && c <= 'z') label += static_cast<char>(c - 'a' + 'A');
      else label += (c >= ' ' && c <= 'Z') ? c : '?';
    }
  }
  std::snprintf(buffer, size, "%s", label.c_str());
  return buffer;
}

int hotkey_pad_binding_down(int code) {
  SDL_GameController* c = g_players[0].controller;
  if (!c) return 0;
  constexpr int kBack = SDL_CONTROLLER_BUTTON_BACK;
  constexpr int kButtons = SDL_CONTROLLER_BUTTON_MAX;  // 21: buttons 0..20
  // Codes 1 to 21 mean Back together with button code - 1, so code 1 is Back plus button 0.
  if (code >= 1 && code <= kButtons) return button(c, kBack) && button(c, code - 1);
  if (code >= 100 && code <= 111) {
    if (!button(c, kBack)) return 0;
    // Two codes share an axis: the even one is its negative direction, the odd one its positive.
    // Code 103 gives 103 / 2 - 50 = 1, so axis 1 must exceed 16000 while Back is held.
    const int v = SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(code / 2 - 50));
    return (code & 1) ? v > 16000 : v < -16000;
  }
  if (code <= 1000) return 0;
  // A chord naming no button at all is not "every button held".
  const u32 chord = static_cast<u32>(code - 1000) & ((1u << kButtons) - 1);
  if (chord == 0) return 0;
  for (int i = 0; i < kButtons; ++i)
    if ((chord >> i & 1) && !button(c, i)) return 0;
  return 1;
}
