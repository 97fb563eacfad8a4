/*
 * Turns held keys and mouse buttons into PS1 button words and stick bytes, and carries the
 * bindings to and from keybinds.ini. Everything works on two static tables, one for primary and
 * one for second bindings, with a row per player. psx_keybinds_init fills them with defaults,
 * settles the path and then loads or writes the file; psx_keybinds_save later writes to that same
 * path. The sampling calls look the tables up afresh each time, so a changed binding counts from
 * the next sample but reaches the file only through a save. Public player numbers start at 1,
 * table rows at 0.
 */
#include "input/psx_keybinds.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input/ini_text.h"
#include "platform/file_util.h"

namespace {

// Lies above SDL_NUM_SCANCODES (512), so one integer holds either a scancode or a mouse button
// without overlap.
constexpr int kMouseFirst = 513, kMouseLast = 517;
constexpr size_t kPathCap = 1024;  // the path buffer, terminator included
constexpr size_t kMaxLine = 255;

KeybindTable s_binds;
KeybindTable s_alt_binds;
// Empty before the first init and after a refused path; s_path_refused tells the two apart for
// psx_keybinds_save.
char s_ini_path[kPathCap];
bool s_path_refused = false;

// Names SDL does not know, compared lower-cased.
struct FallbackName {
  const char* name;
  int code;
};
// Spell new names in lower case: lookup_code lowers the word before comparing, so an entry with a
// capital would never match. Codes below 512 are SDL scancodes, 225 being Left Shift.
constexpr FallbackName kFallbackNames[] = {
    {"enter", 40},        {"return", 40},        {"tab", 43},          {"space", 44},
    {"lshift", 225},      {"rshift", 229},       {"lctrl", 224},       {"rctrl", 228},
    {"lalt", 226},        {"ralt", 230},         {"backslash", 49},    {"escape", 41},
    {"esc", 41},          {"backspace", 42},     {"none", 0},          {"lmb", 513},
    {"mouse left", 513},  {"mmb", 514},          {"mouse middle", 514}, {"rmb", 515},
    {"mouse right", 515}, {"mouse x1", 516},     {"mouse x2", 517},
};

constexpr const char* kHeader[] = {
    "# Korvalith Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
    "",
};

// Sets primary bindings only. A caller that wants a full reset must clear the second bindings
// itself, as reset_tables does.
void set_defaults(int p) {
  for (int i = 0; i < kPadInputCount; ++i) s_binds[p][i] = kPadInputs[i].default_key;
}

void reset_tables() {
  for (int p = 0; p < kKeybindPlayers; ++p) {
    set_defaults(p);
    for (int i = 0; i < kPadInputCount; ++i) s_alt_binds[p][i] = 0;
  }
}

// Keeps the tables filled before the first init (static initialisation).
const bool s_tables_ready = (reset_tables(), true);

// Checks the 1-based number; callers subtract 1 for the table row only after this has passed.
bool valid_player(int player) { return player >= 1 && player <= kKeybindPlayers; }
bool valid_index(int index) { return index >= 0 && index < kPadInputCount; }

// The mouse word has SDL's layout, bit 0 for left, bit 1 for middle, bit 2 for right, so code 514
// tests bit 1. The range test on scancodes is needed because the setters store any integer;
// without it a stray code would index outside the keyboard array.
bool code_held(int code, const u8* keys, u32 mouse) {
  if (code >= kMouseFirst && code <= kMouseLast) return (mouse >> (code - kMouseFirst)) & 1u;
  return code >= 1 && code < SDL_NUM_SCANCODES && keys[code] != 0;
}

bool input_held(int p, int i, const u8* keys, u32 mouse) {
  return code_held(s_binds[p][i], keys, mouse) || code_held(s_alt_binds[p][i], keys, mouse);
}

// SDL answers with the state its event pump last saw, so the buttons change only as events are
// pumped.
u32 mouse_buttons() { return SDL_GetMouseState(nullptr, nullptr); }

// Tells a file from a folder by the text alone, without asking the disk: a dot in the last
// component means a file, whose name is replaced. "cfg" and "cfg/" both give "cfg/keybinds.ini",
// "cfg/game.ini" gives the same, and "game.ini" gives plain "keybinds.ini". A folder with a dot in
// its name therefore needs a trailing separator.
std::string derive_ini_path(const char* arg) {
  if (!arg || !*arg) return "keybinds.ini";
  const std::string a = arg;
  if (a.back() == '/' || a.back() == '\\') return a + "keybinds.ini";
  const size_t sep = a.find_last_of("/\\");
  const std::string_view last = sep == std::string::npos ? std::string_view(a)
                                                         : std::string_view(a).substr(sep + 1);
  if (last.find('.') == std::string_view::npos) return a + "/keybinds.ini";
  if (sep == std::string::npos) return "keybinds.ini";
  return a.substr(0, sep + 1) + "keybinds.ini";
}

// Builds the whole file from the tables, so comments and unknown lines a user added are gone after
// a save.
std::string file_text() {
  std::string t;
  for (const char* line : kHeader) {
    t += line;
    t += '\n';
  }
  t += '\n';
  char buf[160];
  for (int p = 0; p < kKeybindPlayers; ++p) {
    std::snprintf(buf, sizeof buf, "[player%d]\n", p + 1);
    t += buf;
    for (int i = 0; i < kPadInputCount; ++i) {
      // The comma appears only with a second binding; read_binding takes its absence as unbound.
      if (s_alt_binds[p][i] != 0)
        std::snprintf(buf, sizeof buf, "%-9s = %s, %s\n", kPadInputs[i].name,
                      psx_keybinds_code_name(s_binds[p][i]),
                      psx_keybinds_code_name(s_alt_binds[p][i]));
      else
        std::snprintf(buf, sizeof buf, "%-9s = %s\n", kPadInputs[i].name,
                      psx_keybinds_code_name(s_binds[p][i]));
      t += buf;
    }
    t += '\n';
  }
  return t;
}

bool write_file(const char* path) {
  std::string err;
  if (!platform::write_file_atomic(path, file_text(), &err)) {
    std::fprintf(stderr, "[Keybinds] Not written: %s\n", err.c_str());
    return false;
  }
  std::printf("[Keybinds] Wrote %s\n", path);
  return true;
}

// A name as the file gives it: false when neither SDL nor the fallback table
// knows it ("None" and the empty name are known: unbound).
bool lookup_code(const std::string& name, int* code) {
  *code = 0;
  // SDL reports an empty name as unknown, just like a misspelt one, so it has to be settled before
  // SDL is asked.
  if (name.empty()) return true;
  const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
  if (sc != SDL_SCANCODE_UNKNOWN) {
    *code = sc;
    return true;
  }
  // SDL_SCANCODE_UNKNOWN is 0, the same number as unbound. Hence the separate bool: "None" ends up
  // in the fallback table and returns true with code 0, a misspelt name returns false with code 0.
  const std::string n = ini_text::lower(name);
  // "mouse3" gives 513 + 2 = 515, the right button. Longer forms such as "mouse left" fail the
  // length test and go on to the table.
  if (n.size() == 6 && n.compare(0, 5, "mouse") == 0 && n[5] >= '1' && n[5] <= '5') {
    *code = kMouseFirst + (n[5] - '1');
    return true;
  }
  for (const FallbackName& f : kFallbackNames)
    if (n == f.name) {
      *code = f.code;
      return true;
    }
  return false;
}

// One line on stderr naming the file, the section, the input and the word.
void say_unknown(int p, int i, const std::string& word, const char* kept) {
  // Key names such as ";" and "Keypad #" hold comment characters, so the
  // format has comments only on lines of their own.
  const bool comment = word.find_first_of(";#") != std::string::npos && word.size() > 1;
  std::fprintf(stderr, "[Keybinds] %s [player%d] %s: unknown key name \"%s\"; %s%s\n",
               s_ini_path[0] ? s_ini_path : "keybinds.ini", p + 1, kPadInputs[i].name,
               word.c_str(), kept, comment ? " (a comment needs a line of its own)" : "");
}

// One "name = first[, second]" line inside a player section. A name that is
// not known keeps the input's default rather than leaving it dead.
void read_binding(int p, std::string_view key_text, std::string_view value) {
  const int i = pad_input_index(ini_text::lower(ini_text::trim(key_text)));
  // An unknown input name is skipped without a message, unlike an unknown key name.
  if (i < 0) return;
  value = ini_text::trim(value);
  // Only the first comma splits: "X, Mouse1" gives "X" and "Mouse1", while "A, B, C" leaves "B, C"
  // as the second name, which is then reported as unknown. Without a comma, substr(0, npos) takes
  // the whole value.
  const size_t comma = value.find(',');
  const std::string first(ini_text::trim(value.substr(0, comma)));
  const std::string second(
      comma == std::string_view::npos ? std::string_view() : ini_text::trim(value.substr(comma + 1)));
  if (!lookup_code(first, &s_binds[p][i])) {
    // lookup_code has already stored 0 here by the time it fails, so the default must be put back.
    s_binds[p][i] = kPadInputs[i].default_key;
    const std::string kept = std::string("it keeps its default \"") +
                             psx_keybinds_code_name(s_binds[p][i]) + "\"";
    say_unknown(p, i, first, kept.c_str());
  }
  // Runs for a line without a second name too, and so clears a second binding the table held
  // before.
  if (!lookup_code(second, &s_alt_binds[p][i])) {
    s_alt_binds[p][i] = 0;
    say_unknown(p, i, second, "it has no second binding");
  }
}

// "[playerN]" selects player N (0-based here); anything else selects none.
int read_section(std::string_view line) {
  // For "[player2]" the bracket is at 8, so 7 characters are taken and the result is row 1.
  // Without a closing bracket the count is huge and substr stops at the end of the line. The word
  // is matched in lower case only.
  std::string_view name = line.substr(1, line.find(']') - 1);
  if (name.substr(0, 6) != "player") return -1;
  const int n = ini_text::parse_int(name.substr(6));
  return valid_player(n) ? n - 1 : -1;
}

}  // namespace

// Null, an unknown name and "None" all give 0, so a caller cannot tell them apart.
int psx_keybinds_code_from_name(const char* name) {
  int code = 0;
  return name && lookup_code(name, &code) ? code : 0;
}

const char* psx_keybinds_code_name(int code) {
  static const char* const kMouse[] = {"Mouse1", "Mouse2", "Mouse3", "Mouse4", "Mouse5"};
  if (code == 0) return "None";
  if (code >= kMouseFirst && code <= kMouseLast) return kMouse[code - kMouseFirst];
  // An empty string rather than null, so the result can go straight into a %s.
  if (code < 0 || code >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
}

void psx_keybinds_init(const char* path_or_dir) {
  (void)s_tables_ready;
  // Comes before every early return, so a refused or unreadable path leaves the built-in bindings
  // and not those of an earlier init.
  reset_tables();
  const std::string path = derive_ini_path(path_or_dir);
  s_ini_path[0] = 0;
  // The terminator needs one byte, so 1023 characters is the longest path accepted.
  s_path_refused = path.size() >= kPathCap;
  if (s_path_refused) {
    // Cutting the path would read or write some other file.
    std::fprintf(stderr, "[Keybinds] Path too long (%zu characters, at most %zu), built-in "
                 "bindings in use: %s\n", path.size(), kPathCap - 1, path.c_str());
    return;
  }
  std::memcpy(s_ini_path, path.c_str(), path.size() + 1);
  // Only a missing file is created. One that exists but cannot be read is left alone, so the
  // user's bindings are not overwritten with defaults.
  if (ini_text::is_missing(path)) {
    write_file(s_ini_path);
    return;
  }
  std::string text, err;
  if (!ini_text::read_file(path, text, &err)) {
    std::fprintf(stderr, "[Keybinds] Not read, built-in bindings in use: %s\n", err.c_str());
    return;
  }
  psx_keybinds_apply_text(text);
  std::printf("[Keybinds] Loaded %s\n", s_ini_path);
}

// Lines apply in order, so the last one for an input wins, and inputs the text does not name keep
// what the tables hold. Lines ahead of the first player section are ignored.
void psx_keybinds_apply_text(std::string_view text) {
  int player = -1;
  for (std::string_view raw : ini_text::split_lines(text, kMaxLine)) {
    const std::string_view line = ini_text::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // An unrecognised section gives -1, which keeps its lines from landing in the previous
      // player's row.
      player = read_section(line);
      continue;
    }
    // The first "=" splits, so "cross = =" binds the equals key.
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && player >= 0)
      read_binding(player, line.substr(0, eq), line.substr(eq + 1));
  }
  // A player left with no primary binding at all gets the defaults back.
  for (int p = 0; p < kKeybindPlayers; ++p) {
    // Second bindings are not looked at: a player who has only those gets the default primaries
    // back and keeps the seconds. Setting every primary to "None" thus does not last past a load.
    bool any = false;
    for (int i = 0; i < kPadInputCount; ++i) any |= s_binds[p][i] != 0;
    if (!any) set_defaults(p);
  }
}

int psx_keybinds_pad_word(const u8* keyboard_state, int player) {
  if (!keyboard_state || !valid_player(player)) return -1;
  const u32 mouse = mouse_buttons();
  // All bits set means nothing pressed, and each held input clears its own: a mask of 0x4000 turns
  // 0xFFFF into 0xBFFF. Rows with a zero mask have no button bit and are skipped. The int return
  // keeps -1 distinct from every 16-bit word.
  u16 word = 0xFFFF;
  for (int i = 0; i < kPadInputCount; ++i)
    if (kPadInputs[i].mask && input_held(player - 1, i, keyboard_state, mouse))
      word &= static_cast<u16>(~kPadInputs[i].mask);
  return word;
}

void psx_keybinds_sticks(const u8* keyboard_state, int player, u8* lx, u8* ly, u8* rx, u8* ry) {
  if (!keyboard_state || !valid_player(player) || !lx || !ly || !rx || !ry) return;
  const u32 mouse = mouse_buttons();
  // Rows 16..23 in table order; a later direction wins on the same axis.
  u8* const axis[] = {ly, ly, lx, lx, ry, ry, rx, rx};
  const u8 value[] = {0, 255, 0, 255, 0, 255, 0, 255};
  // With left and right both held, left writes 0 first and right then overwrites it with 255; down
  // beats up in the same way. An axis with no held direction keeps the caller's byte.
  constexpr int kOrder[] = {2, 3, 0, 1, 6, 7, 4, 5};  // left, right, up, down per stick
  for (int k : kOrder)
    if (input_held(player - 1, 16 + k, keyboard_state, mouse)) *axis[k] = value[k];
}

int psx_keybinds_dpad_active(const u8* keyboard_state, int player) {
  if (!keyboard_state || !valid_player(player)) return 0;
  const u32 mouse = mouse_buttons();
  // Relies on the first four rows of kPadInputs being the d-pad directions.
  for (int i = 0; i < 4; ++i)
    if (input_held(player - 1, i, keyboard_state, mouse)) return 1;
  return 0;
}

// Hands out the live primary table, so the reference follows later loads and edits; second
// bindings are not in it.
const KeybindTable& psx_keybinds_get() { return s_binds; }
int psx_keybinds_button_count() { return kPadInputCount; }
const char* psx_keybinds_button_name(int index) {
  return valid_index(index) ? kPadInputs[index].name : "?";
}
const char* psx_keybinds_button_label(int index) {
  return valid_index(index) ? kPadInputs[index].label : "?";
}

int psx_keybinds_get_button(int player, int index) {
  return valid_player(player) && valid_index(index) ? s_binds[player - 1][index] : 0;
}
// Stores the code unchecked; code_held does the range test when the binding is used.
void psx_keybinds_set_button(int player, int index, int code) {
  if (valid_player(player) && valid_index(index)) s_binds[player - 1][index] = code;
}
// The second-binding calls treat any other player number as player 1.
int psx_keybinds_get_button_alt(int player, int index) {
  if (!valid_index(index)) return 0;
  return s_alt_binds[valid_player(player) ? player - 1 : 0][index];
}
void psx_keybinds_set_button_alt(int player, int index, int code) {
  if (valid_index(index)) s_alt_binds[valid_player(player) ? player - 1 : 0][index] = code;
}

// Changes memory only; the file keeps the old bindings until a save.
void psx_keybinds_reset_player(int player) {
  if (!valid_player(player)) return;
  set_defaults(player - 1);
  for (int i = 0; i < kPadInputCount; ++i) s_alt_binds[player - 1][i] = 0;
}

bool psx_keybinds_save() {
  // Without this test the empty s_ini_path would send the save to keybinds.ini in the working
  // directory, as it does when init has not run.
  if (s_path_refused) {
    std::fprintf(stderr, "[Keybinds] Not written: the keybinds.ini path is too long\n");
    return false;
  }
  return write_file(s_ini_path[0] ? s_ini_path : "keybinds.ini");
}
