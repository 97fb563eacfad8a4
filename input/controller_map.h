// Game-controller mappings: which SDL game-controller buttons and axes press
// each PS1 pad input. One default table for every controller, per-device
// tables keyed by the SDL joystick GUID text, both read from input.ini
// beside the executable (written with commented defaults when missing).
#pragma once
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "input/pad_inputs.h"
#include "platform/types.h"

typedef struct _SDL_GameController SDL_GameController;
struct PlayerInput;

// kind 1: button down; 2: axis above +threshold; 3: axis below -threshold.
struct InputSource {
  s32 kind;
  s32 number;  // SDL game-controller button or axis
};
inline constexpr s32 kSourceButton = 1, kSourceAxisPlus = 2, kSourceAxisMinus = 3;

// One row of a mapping table: the sources that press one PS1 input.
struct PsxButtonMap {
  u16 mask;
  const char* name;
  std::vector<InputSource> sources;
  u16 alias;
};
using ControllerMapTable = std::array<PsxButtonMap, kPadInputCount>;

extern ControllerMapTable controller_map;
extern std::map<std::string, ControllerMapTable, std::less<>> controller_maps_by_guid;
// Axis threshold of players without their own deadzone (0..32767).
extern int controller_deadzone;

// Rebuilds the tables from input.ini beside the executable (writing the
// default text when the file is missing), then loads the keyboard bindings.
void load_input_config(const char* argv0);
std::vector<InputSource> parse_source_list(std::string_view text);
// Replaces the sources of the named row of controller_map.
void apply_sources_to_map(std::string_view row_name, std::string_view text);
// The per-device table whose key is the player's GUID text, else controller_map.
const ControllerMapTable& controller_map_for(const PlayerInput& player);
const ControllerMapTable& controller_map_for_guid(std::string_view guid);
// Active-low PS1 button word the controller presses through the table; -1
// for a null controller. Analog evaluation leaves the stick axes to the
// analog bytes. A threshold of 0 or less means controller_deadzone.
int controller_pad_buttons(const ControllerMapTable& table, SDL_GameController* controller,
                           bool analog, int threshold);
// Whether any source of the row is active on the controller.
bool controller_row_active(const PsxButtonMap& row, SDL_GameController* controller,
                           int threshold);

// Applies the text of an input.ini to the tables as they stand (the file
// reader resets them first).
void input_config_apply_text(std::string_view text);
// The text written as input.ini when it is missing (872 bytes).
std::string_view input_ini_default_text();
