/*
 * Turns text bindings into source lists and tests them against an SDL controller to build the
 * pad's active-low button word. Loading starts from the built-in table, applies input.ini line by
 * line, then loads the keyboard bindings from the same folder. There is one default table plus
 * optional tables by device GUID, and a lookup without a match falls back to the default. The
 * file's reader, the row setter and the polling functions share these tables and the deadzone
 * without a lock.
 */
#include "input/controller_map.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "frontend/runtime_paths.h"
#include "input/ini_text.h"
#include "input/players.h"
#include "input/psx_keybinds.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

// How a source name turns into a source: a button; a trigger (positive range
// unless the '-' suffix asks for the negative one); a stick axis that needs
// its '+' or '-' suffix; or an axis direction fixed by the name itself.
enum class NameKind { kButton, kTrigger, kStickAxis, kAxisPlus, kAxisMinus };

struct SourceName {
  const char* name;
  NameKind kind;
  s32 number;  // SDL game-controller numbering
};

// Several names may share one number, so "lb" and "l1" both give button 9. Names are stored in
// lower case because the parser lowers its input before comparing.
constexpr SourceName kSourceNames[] = {
    {"a", NameKind::kButton, 0},
    {"b", NameKind::kButton, 1},
    {"x", NameKind::kButton, 2},
    {"y", NameKind::kButton, 3},
    {"back", NameKind::kButton, 4},
    {"view", NameKind::kButton, 4},
    {"select", NameKind::kButton, 4},
    {"guide", NameKind::kButton, 5},
    {"start", NameKind::kButton, 6},
    {"menu", NameKind::kButton, 6},
    {"leftstick", NameKind::kButton, 7},
    {"rightstick", NameKind::kButton, 8},
    {"leftshoulder", NameKind::kButton, 9},
    {"lb", NameKind::kButton, 9},
    {"l1", NameKind::kButton, 9},
    {"rightshoulder", NameKind::kButton, 10},
    {"rb", NameKind::kButton, 10},
    {"r1", NameKind::kButton, 10},
    {"dpup", NameKind::kButton, 11},
    {"dpadup", NameKind::kButton, 11},
    {"dpdown", NameKind::kButton, 12},
    {"dpaddown", NameKind::kButton, 12},
    {"dpleft", NameKind::kButton, 13},
    {"dpadleft", NameKind::kButton, 13},
    {"dpright", NameKind::kButton, 14},
    {"dpadright", NameKind::kButton, 14},
    {"lefttrigger", NameKind::kTrigger, 4},
    {"lt", NameKind::kTrigger, 4},
    {"l2", NameKind::kTrigger, 4},
    {"righttrigger", NameKind::kTrigger, 5},
    {"rt", NameKind::kTrigger, 5},
    {"r2", NameKind::kTrigger, 5},
    {"leftx", NameKind::kStickAxis, 0},
    {"lefty", NameKind::kStickAxis, 1},
    {"rightx", NameKind::kStickAxis, 2},
    {"righty", NameKind::kStickAxis, 3},
    {"lsright", NameKind::kAxisPlus, 0},
    {"lsleft", NameKind::kAxisMinus, 0},
    {"lsdown", NameKind::kAxisPlus, 1},
    {"lsup", NameKind::kAxisMinus, 1},
    {"rsright", NameKind::kAxisPlus, 2},
    {"rsleft", NameKind::kAxisMinus, 2},
    {"rsdown", NameKind::kAxisPlus, 3},
    {"rsup", NameKind::kAxisMinus, 3},
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Rows follow the order of kPadInputs, and the result of pad_input_index is used directly as a row
// number, so the two must agree.
ControllerMapTable default_table() {
  ControllerMapTable t;
  for (int i = 0; i < kPadInputCount; ++i) {
    const PadInput& in = kPadInputs[i];
    t[i] = PsxButtonMap{in.mask, in.name, parse_source_list(in.default_source), in.alias};
  }
  return t;
}

// The controller must not be null here; both callers of row_active check it first. Axis
// comparisons are strict: with a threshold of 3277, a reading of 3277 is inactive and 3278 is
// active.
bool source_active(const InputSource& s, SDL_GameController* c, int threshold) {
  if (s.kind == kSourceButton)
    return SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(s.number)) != 0;
  const int v = SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(s.number));
  if (s.kind == kSourceAxisPlus) return v > threshold;
  return s.kind == kSourceAxisMinus && v < -threshold;
}

// Axes 0 to 3 are the two sticks.
bool is_stick_axis(const InputSource& s) {
  // Triggers are axes 4 and 5, so they still act as buttons when the sticks are skipped.
  return s.kind != kSourceButton && s.number >= 0 && s.number <= 3;
}

bool row_active(const PsxButtonMap& row, SDL_GameController* c, int threshold, bool skip_sticks) {
  for (const InputSource& s : row.sources) {
    if (skip_sticks && is_stick_axis(s)) continue;
    if (source_active(s, c, threshold)) return true;
  }
  return false;
}

// Which table the lines of input.ini go to.
enum class Section { kNone, kController, kTable };

// The section and table carry over from one line to the next. Entries before the first header are
// dropped, because the section is still kNone.
struct IniReader {
  Section section = Section::kNone;
  ControllerMapTable* table = nullptr;
  bool enabled = true;

  void header(std::string_view inner) {
    const std::string name = ini_text::lower(inner);
    // Clearing both first means that entries under an unknown header are ignored instead of
    // landing in the previous table.
    section = Section::kNone;
    table = nullptr;
    if (name == "controller") {
      section = Section::kController;
    } else if (name == "mapping") {
      section = Section::kTable;
      table = &controller_map;
    } else if (name.size() > 8 && name.compare(0, 8, "mapping.") == 0) {
      // A device table starts as a copy of the default table as it stands
      // at its first header, so its place in the file matters.
      section = Section::kTable;
      // A repeated header finds the existing table and goes on editing it, without a fresh copy.
      // The pointer stays valid while other devices are added, since map insertions don't move
      // existing elements.
      table = &controller_maps_by_guid.try_emplace(name.substr(8), controller_map).first->second;
    }
  }

  void entry(std::string_view key_text, std::string_view value) {
    const std::string key = ini_text::lower(ini_text::trim(key_text));
    value = ini_text::trim(value);
    if (section == Section::kController) {
      if (key == "enabled") {
        // Any other value leaves the flag as it was.
        if (value == "1" || value == "true" || value == "yes" || value == "on") enabled = true;
        if (value == "0" || value == "false" || value == "no" || value == "off") enabled = false;
      } else if (key == "deadzone") {
        const int dz = ini_text::parse_int(value);
        // The limit is the highest value an SDL axis reports; a negative number becomes 0.
        controller_deadzone = dz < 0 ? 0 : dz > 32767 ? 32767 : dz;
      }
      // "device" is read by the original format but selects nothing.
    } else if (section == Section::kTable) {
      const int row = pad_input_index(key);
      // The new list replaces the row's old one, so "none" or an empty value unbinds the button.
      // Unknown keys are skipped.
      if (row >= 0) (*table)[row].sources = parse_source_list(value);
    }
  }

  void line(std::string_view raw) {
    // A comment mark cuts the line wherever it stands, even inside a value. With no mark,
    // find_first_of gives npos and the whole line is kept.
    const size_t cut = raw.find_first_of(";#");
    const std::string_view text = ini_text::trim(raw.substr(0, cut));
    if (text.empty()) return;
    if (text.front() == '[' && text.back() == ']') {
      header(text.substr(1, text.size() - 2));
      return;
    }
    const size_t eq = text.find('=');
    if (eq != std::string_view::npos) entry(text.substr(0, eq), text.substr(eq + 1));
  }
};

// Only the sources go. Masks and names stay, so a connected controller still yields 0xFFFF,
// nothing pressed, and not -1.
void clear_sources(ControllerMapTable& t) {
  for (PsxButtonMap& row : t) row.sources.clear();
}

// keybinds.ini lives beside input.ini: the folder is passed with its
// trailing separator, which the keyboard module takes as a folder.
void load_keybinds_beside(const fs::path& dir) {
  std::string folder = dir.string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  psx_keybinds_init(folder.c_str());
}

}  // namespace

ControllerMapTable controller_map = default_table();
// Keys made from file headers are lower case, and lookups compare exactly. The transparent
// comparator lets a string_view be looked up without building a string.
std::map<std::string, ControllerMapTable, std::less<>> controller_maps_by_guid;
int controller_deadzone = 3277;

// Unknown names are dropped silently and the rest of the list is kept. For example, "A, lefty-,
// leftx" gives button 0 and the negative side of axis 1; "leftx" adds nothing because it has no
// sign.
std::vector<InputSource> parse_source_list(std::string_view text) {
  std::vector<InputSource> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string item = ini_text::lower(ini_text::trim(text.substr(0, comma)));
    if (!item.empty() && item != "none" && item != "disabled") {
      int sign = 0;
      // One sign is taken off, and only after a name character. "leftx--" therefore keeps both
      // signs and matches no name.
      if (item.size() >= 2 && (item.back() == '+' || item.back() == '-') &&
          is_name_char(item[item.size() - 2])) {
        sign = item.back() == '+' ? 1 : -1;
        item.pop_back();
      }
      for (const SourceName& n : kSourceNames) {
        if (item != n.name) continue;
        switch (n.kind) {
          case NameKind::kButton: out.push_back({kSourceButton, n.number}); break;
          case NameKind::kTrigger:
            out.push_back({sign < 0 ? kSourceAxisMinus : kSourceAxisPlus, n.number});
            break;
          case NameKind::kStickAxis:
            if (sign != 0) out.push_back({sign > 0 ? kSourceAxisPlus : kSourceAxisMinus, n.number});
            break;
          case NameKind::kAxisPlus: out.push_back({kSourceAxisPlus, n.number}); break;
          case NameKind::kAxisMinus: out.push_back({kSourceAxisMinus, n.number}); break;
        }
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Changes the default table only; device tables already copied from it keep their own bindings.
void apply_sources_to_map(std::string_view row_name, std::string_view text) {
  const int row = pad_input_index(row_name);
  if (row >= 0) controller_map[row].sources = parse_source_list(text);
}

// The reference may point into the device map, so it must not be kept across load_input_config,
// which clears that map.
const ControllerMapTable& controller_map_for_guid(std::string_view guid) {
  if (guid.empty()) return controller_map;
  const auto it = controller_maps_by_guid.find(guid);
  return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

const ControllerMapTable& controller_map_for(const PlayerInput& player) {
  // strnlen stops at the array's size, so a GUID that fills it without a terminator is not read
  // past its end.
  return controller_map_for_guid(std::string_view(player.guid, strnlen(player.guid, sizeof player.guid)));
}

bool controller_row_active(const PsxButtonMap& row, SDL_GameController* controller,
                           int threshold) {
  if (threshold <= 0) threshold = controller_deadzone;
  return controller && row_active(row, controller, threshold, false);
}

// Returns -1 without a controller, which callers can tell from 0xFFFF, a controller with nothing
// pressed. In analog mode stick sources don't press buttons.
int controller_pad_buttons(const ControllerMapTable& table, SDL_GameController* controller,
                           bool analog, int threshold) {
  if (!controller) return -1;
  if (threshold <= 0) threshold = controller_deadzone;
  u16 word = 0xFFFF;
  for (const PsxButtonMap& row : table) {
    if (!row_active(row, controller, threshold, analog)) continue;
    // A pressed row clears its bits: a mask of 0x4000 alone turns 0xFFFF into 0xBFFF. Alias bits
    // are cleared only in digital mode.
    word &= static_cast<u16>(~(analog ? row.mask : (row.mask | row.alias)));
  }
  return word;
}

std::string_view input_ini_default_text() {
  // Built once and kept for the life of the program, so the returned view stays valid.
  static const std::string text = [] {
    std::string t =
        "; Korvalith input mapping. PSX buttons are active when any listed source is pressed.\n"
        "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
        "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
        "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
        "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
        "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
        "\n[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n"
        "\n[mapping]\n";
    for (const PadInput& in : kPadInputs) {
      t += in.name;
      t += " = ";
      t += in.default_source;
      t += '\n';
    }
    return t;
  }();
  return text;
}

// Works on top of the tables as they stand; resetting them is left to load_input_config.
void input_config_apply_text(std::string_view text) {
  IniReader reader;
  for (std::string_view l : ini_text::split_lines(text, std::string_view::npos)) reader.line(l);
  // Tested after the last line, so "enabled = false" also empties tables whose sections come later
  // in the file.
  if (!reader.enabled) {
    clear_sources(controller_map);
    for (auto& [guid, table] : controller_maps_by_guid) clear_sources(table);
  }
}

void load_input_config(const char* argv0) {
  // Back to the defaults first, so bindings from an earlier load don't survive when the new file
  // omits them.
  controller_map = default_table();
  controller_maps_by_guid.clear();
  const fs::path dir = exe_dir_from_argv(argv0);
  const fs::path path = dir / "input.ini";
  if (ini_text::is_missing(path)) {
    std::string err;
    // A failed write is only reported: the defaults set above match the text that would have been
    // written.
    if (!platform::write_file_atomic(path, input_ini_default_text(), &err))
      std::fprintf(stderr, "korvalith: input.ini not written, built-in mapping in use: %s\n",
                   err.c_str());
    load_keybinds_beside(dir);
    return;
  }
  std::string text, err;
  if (ini_text::read_file(path, text, &err))
    input_config_apply_text(text);
  else
    std::fprintf(stderr, "korvalith: input.ini not read, built-in mapping in use: %s\n",
                 err.c_str());
  load_keybinds_beside(dir);
}
