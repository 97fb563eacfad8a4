// The two local players: which host device each one owns, the once-per-frame
// sampling of those devices into the serial port's pads, and rumble back to
// the controllers.
#pragma once
#include "platform/types.h"

typedef struct _SDL_GameController SDL_GameController;
struct PsxNetPad;

inline constexpr s32 kDeviceNone = 0, kDeviceKeyboard = 1, kDeviceController = 2;
inline constexpr s32 kPadAnalog = 1, kPadDigital = 2;

struct PlayerInput {
  s32 kind = kDeviceNone;
  // SDL GUID text of the bound controller; kept after unplugging so the
  // same controller is found again (and its per-device mapping with it).
  char guid[40] = {};
  s32 mode = kPadAnalog;
  s32 deadzone = 0;  // below 1: controller_deadzone
  SDL_GameController* controller = nullptr;
  s32 instance_id = -1;
  u8 rumble_small = 0, rumble_large = 0;
  u8 rumble_valid = 0;           // a state was sent since the controller was opened
  u8 rumble_refusal_logged = 0;  // the controller's refusal was reported
};
extern PlayerInput g_players[2];
extern int controller_anti_deadzone;

// Which devices the mode decision may look at.
struct PadSources {
  bool own;
  bool keyboard;
  bool every_controller;
};

// What a mod's controller policy is asked (twelve u32, size 48).
struct ControllerPolicyQuery {
  u32 size;
  u32 player_number;  // 1-based
  u32 player_index;   // 0-based
  u32 current_mode;
  u32 default_mode;
  u32 left_stick_deflected;
  u32 dpad_pressed;
  u32 buttons;  // active-low
  u32 lx, ly, rx, ry;
};
// A mod's policy: returns 1 (analog) or 2 (digital).
struct ModControllerPolicy {
  int (*fn)(const ControllerPolicyQuery*);
  int initial_mode;
  int flag;  // the pad answers configuration commands
};

// Binds controllers to players and tells the serial port which pads exist.
void refresh_player_devices();
// Stops rumble that is on, closes the controller, forgets the rumble state.
void close_player(PlayerInput& player);
inline void close_player(int player) { close_player(g_players[player]); }
// One sample of both players into the serial port.
void sample_pad_into_sio();
// The once-per-frame rumble update of one player (index 0 or 1 = slot).
void rumble_update_player(int player);
void pad_sticks_for(const PlayerInput& player, u8* lx, u8* ly, u8* rx, u8* ry);
int controller_policy_resolve_mode(int player_index, int player_number, int default_mode,
                                   const PadSources& sources, const PlayerInput& player,
                                   u16 buttons, const u8 sticks[4]);
// PSX_DEV_INPUT: player 1 also takes input from every connected controller.
bool dev_any_input_enabled();
// Forces pad 0's button word (the self-check's input mash).
void apply_input_override_to_sio(u16 word);
// Netplay capture of one player's own device; 0 when it has none.
int capture_pad_slot_exclusive(int player_index, PsxNetPad* out, int slot);

// Tests see every rumble call through this (null restores SDL's own).
using PlayerRumbleFn = int (*)(SDL_GameController*, u16 low, u16 high, u32 ms);
void players_set_rumble_for_tests(PlayerRumbleFn fn);
