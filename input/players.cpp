/*
 * Turns the keyboard and game controllers of two players into PS1 button words and stick bytes,
 * and carries motor values back to the controllers. refresh_player_devices opens and closes
 * devices and sets up the pads; sampling only reads what is already open, so it has to come first.
 * sample_pad_into_sio then settles analog or digital for each pad, asking a mod policy if one is
 * set, and hands the result to the serial port. capture_pad_slot_exclusive builds the same kind of
 * sample for netplay without touching the serial port. A pressed button is a 0 bit throughout, so
 * sources are merged with AND.
 */
#include "input/players.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input/controller_map.h"
#include "input/ini_text.h"
#include "input/psx_keybinds.h"
#include "input/psx_stick.h"
#include "frontend/frontend_globals.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"
#include "input/sio.h"
#include "platform/env.h"
#include "render_gl/savestate_menu_loop.h"
#include "state/psx_selfcheck.h"

// Indexed from 0, while the key binding calls and the policy take a player number from 1; hence
// the index + 1 conversions below.
PlayerInput g_players[2];
int controller_anti_deadzone = 0;

namespace {

platform::EnvSwitch s_rumble_trace{"PSX_RUMBLE_TRACE", platform::EnvRule::kSetNotZero};

// Gives SDL's rumble call the plain signature of PlayerRumbleFn, so that s_rumble can point at
// either this or a test's function.
int sdl_rumble(SDL_GameController* c, u16 low, u16 high, u32 ms) {
  return SDL_GameControllerRumble(c, low, high, ms);
}
PlayerRumbleFn s_rumble = sdl_rumble;

constexpr u8 kCentre = 0x80;
// A direction is pressed when (word & kDpadBits) != kDpadBits, since a press clears its bit.
constexpr u16 kDpadBits = 0x00F0;   // Up, Right, Down, Left
constexpr u16 kStartBit = 0x0008;
constexpr int kButtonCount = SDL_CONTROLLER_BUTTON_MAX;  // buttons 0..20
// Keys that keep the pad released after a load while held: Return, keypad
// Enter, Space, L.
constexpr SDL_Scancode kHoldKeys[] = {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER,
                                      SDL_SCANCODE_SPACE, SDL_SCANCODE_L};
// Rows of the stick directions in a mapping table.
constexpr int kRowLsUp = 16, kRowRsUp = 20;

// The conversion makes "nothing pressed" neutral in an AND with other words.
u16 word16(int w) { return static_cast<u16>(w); }  // -1 (all released) -> 0xFFFF

// A player's deadzone of 0 or less means "not set" and falls back to the shared one.
int effective_deadzone(const PlayerInput& p) {
  return p.deadzone >= 1 ? p.deadzone : controller_deadzone;
}

s16 axis(SDL_GameController* c, int a) {
  return SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(a));
}

// The length is bounded by the array, so a GUID that fills it without a terminating zero is not
// read past its end.
std::string_view guid_of(const PlayerInput& p) {
  return std::string_view(p.guid, strnlen(p.guid, sizeof p.guid));
}

void guid_text(SDL_JoystickGUID guid, char* out, int size) {
  SDL_JoystickGetGUIDString(guid, out, size);
}

// Calls fn(controller) for every connected game controller this process has
// open (the players' own, and with PSX_DEV_INPUT every one).
template <typename Fn>
void for_each_open_controller(Fn fn) {
  // SDL finds a controller by instance id only while it is open, so the null check is what skips
  // devices that are merely plugged in.
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (!SDL_IsGameController(i)) continue;
    SDL_GameController* c = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
    if (c) fn(c);
  }
}

// Looks the table up by the device's own GUID, which also works for controllers that belong to no
// player.
const ControllerMapTable& table_of(SDL_GameController* c) {
  char guid[40];
  guid_text(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(c)), guid, sizeof guid);
  return controller_map_for_guid(guid);
}

// With rumble_valid at 0 the next rumble_update_player treats any motor values as new, and a newly
// opened device may report a refusal again.
void clear_rumble(PlayerInput& p) {
  p.rumble_small = p.rumble_large = p.rumble_valid = p.rumble_refusal_logged = 0;
}

// Controllers whose GUID matches first, then any free one; `taken` is the
// other player's open controller.
int pick_controller(const PlayerInput& p, s32 taken) {
  // The returned device index is only good until SDL's device list changes, so it is used at once.
  // Example: with free pads 0 and 1 and a stored GUID equal to that of pad 1, first becomes 0 but
  // 1 is returned. Two pads of one model can share a GUID; skipping `taken` lets each player get a
  // different one.
  int first = -1;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (!SDL_IsGameController(i) || SDL_JoystickGetDeviceInstanceID(i) == taken) continue;
    if (first < 0) first = i;
    char guid[40];
    guid_text(SDL_JoystickGetDeviceGUID(i), guid, sizeof guid);
    if (p.guid[0] && guid_of(p) == guid) return i;
  }
  return first;
}

void open_controller(PlayerInput& p, const PlayerInput& other) {
  // An instance id counts only while the other player has a controller open; -1 matches no
  // connected device.
  const int index = pick_controller(p, other.controller ? other.instance_id : -1);
  if (index < 0) return;
  SDL_GameController* c = SDL_GameControllerOpen(index);
  if (!c) return;  // the pad stays connected as the kind says and reads nothing
  p.controller = c;
  p.instance_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
  // Remembers the device actually opened, even when it was only the fallback, so a later reopening
  // prefers this one.
  guid_text(SDL_JoystickGetDeviceGUID(index), p.guid, sizeof p.guid);
  clear_rumble(p);
  const char* name = SDL_GameControllerName(c);
  std::printf("korvalith runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
}

// With PSX_DEV_INPUT every connected controller is read, so each is opened
// once (SDL keeps it until its removal is handled or SDL shuts down).
void open_every_controller() {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_IsGameController(i) &&
        !SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i)))
      SDL_GameControllerOpen(i);
}

// Default stick rows: exactly one source each, the two axes of the stick in
// the usual directions.
bool default_stick_rows(const ControllerMapTable& t, int first_row, int ax, int ay) {
  // Same order as the table rows: up, down, left, right. SDL axes are negative towards up and
  // left.
  const InputSource want[4] = {{kSourceAxisMinus, ay}, {kSourceAxisPlus, ay},
                               {kSourceAxisMinus, ax}, {kSourceAxisPlus, ax}};
  for (int k = 0; k < 4; ++k) {
    // One extra source, a swapped axis or a reversed direction on any of the four rows sends the
    // whole stick down the digital path in stick_for.
    const auto& s = t[first_row + k].sources;
    if (s.size() != 1 || s[0].kind != want[k].kind || s[0].number != want[k].number) return false;
  }
  return true;
}

// An unchanged stick keeps its full analog range; a remapped one can only be centred or at an end
// of each axis.
void stick_for(const PlayerInput& p, const ControllerMapTable& t, int first_row, int ax, int ay,
               u8* out_x, u8* out_y) {
  SDL_GameController* c = p.controller;
  const int dz = effective_deadzone(p);
  if (default_stick_rows(t, first_row, ax, ay)) {
    psx_stick_to_dualshock(axis(c, ax), axis(c, ay), dz, controller_anti_deadzone, out_x, out_y);
    return;
  }
  // Remapped directions drive the stick digitally: right over left, down over up.
  u8 x = kCentre, y = kCentre;
  // The order of these tests decides ties, as the later write wins: left and right together give 0
  // and then 255.
  if (controller_row_active(t[first_row + 2], c, dz)) x = 0;
  if (controller_row_active(t[first_row + 3], c, dz)) x = 255;
  if (controller_row_active(t[first_row + 0], c, dz)) y = 0;
  if (controller_row_active(t[first_row + 1], c, dz)) y = 255;
  *out_x = x;
  *out_y = y;
}

// Measures the distance from the centre rather than each axis alone: with a deadzone of 8000, x =
// y = 6000 gives about 8485 and counts as deflected. Doubles are used because two axes at -32768
// would sum to 2^31, one more than an int holds.
bool left_stick_deflected(SDL_GameController* c, int deadzone) {
  const double x = axis(c, SDL_CONTROLLER_AXIS_LEFTX), y = axis(c, SDL_CONTROLLER_AXIS_LEFTY);
  return std::sqrt(x * x + y * y) > deadzone;
}

// Reads the buttons as for an analog pad, because the d-pad bits of stick directions are meant for
// digital pads and the policy is told about stick and d-pad separately.
bool dpad_pressed(const ControllerMapTable& t, SDL_GameController* c, int threshold) {
  return (word16(controller_pad_buttons(t, c, true, threshold)) & kDpadBits) != kDpadBits;
}

// Asks the player's mod policy; an answer other than 1 or 2 keeps the default.
int ask_policy(int index, int number, int default_mode, bool deflected, bool dpad, u16 buttons,
               const u8 sticks[4]) {
  // The caller must have checked has_policy first; fn is called here without a null test.
  const ModControllerPolicy& policy = g_mod_controller_policy[index];
  const ControllerPolicyQuery q{sizeof(ControllerPolicyQuery),
                                static_cast<u32>(number),
                                static_cast<u32>(index),
                                static_cast<u32>(default_mode),
                                static_cast<u32>(default_mode),
                                deflected,
                                dpad,
                                buttons,
                                sticks[0],
                                sticks[1],
                                sticks[2],
                                sticks[3]};
  const int mode = policy.fn(&q);
  if (mode == kPadAnalog || mode == kPadDigital) return mode;
  std::fprintf(stderr, "korvalith: mod controller policy returned invalid mode %u (player %u)\n",
               static_cast<unsigned>(mode), static_cast<unsigned>(number));
  return default_mode;
}

bool has_policy(int index) { return g_mod_controller_policy[index].fn != nullptr; }

// Looks at the fixed keys, player 1's bindings and controller buttons. Stick and trigger axes are
// not examined, so a resting or drifting axis cannot prolong the hold.
bool anything_held(const u8* keys) {
  for (SDL_Scancode k : kHoldKeys)
    if (keys[k]) return true;
  if (word16(psx_keybinds_pad_word(keys, 1)) != 0xFFFF) return true;
  bool held = false;
  for_each_open_controller([&](SDL_GameController* c) {
    // The lambda cannot leave the outer loop, so `held` in the condition keeps later controllers
    // from overwriting a hit.
    for (int b = 0; b < kButtonCount && !held; ++b)
      held = SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b)) != 0;
  });
  return held;
}

// The post-load hold: true while the slot must read as released.
bool input_held_after_load(const u8* keys, u32 now) {
  // A maximum of 0 means no hold is running. Otherwise everything reads released until the minimum
  // time, then for as long as something is held, but no longer than the maximum.
  if (g_savestate_input_guard_max_until == 0) return false;
  // The signed difference survives the wrap of the millisecond counter: now = 0xFFFFFFF0 and a
  // limit of 0x10 give -32, still before the limit.
  if (static_cast<s32>(now - g_savestate_input_guard_max_until) < 0 &&
      (static_cast<s32>(now - g_savestate_input_guard_min_until) < 0 || anything_held(keys)))
    return true;
  // Ending the hold clears both times, so a press made afterwards is not swallowed. The times are
  // shared by both slots.
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  return false;
}

bool start_held_on_own_device(const PlayerInput& p, const u8* keys, int number) {
  if (p.kind == kDeviceController)
    return p.controller &&
           SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_START) != 0;
  return p.kind == kDeviceKeyboard && !(word16(psx_keybinds_pad_word(keys, number)) & kStartBit);
}

// Serial port and self-check get identical values. The pad type is only requested here, whereas
// refresh_player_devices sets it outright.
void hand_to_sio(int slot, u16 buttons, const u8 s[4], bool analog) {
  sio_set_pad_state_slot(slot, buttons);
  sio_set_pad_sticks(slot, s[0], s[1], s[2], s[3]);
  sio_request_pad_type(slot, analog);
  psx_selfcheck_note_pad(slot, buttons, s[0], s[1], s[2], s[3], analog);
}

// Records the device's own Start state beside the Start bit actually sent; the two differ, for
// instance, while the post-load hold forces the pad to released.
void start_diagnostics(int slot, const PlayerInput& p, const u8* keys, u16 buttons, u32 sim) {
  if (psx_start_bisect_enabled())
    psx_start_bisect_log("sio", sim, start_held_on_own_device(p, keys, slot + 1), -1, -1,
                         !(buttons & kStartBit), 0, 0, 0);
  if (psx_start_consumer_enabled()) psx_start_consumer_note(slot, sim, buttons);
}

// Works in two passes: a first reading gives the policy something to judge, then the buttons are
// read again for the mode it settled on, because the mode affects what stick directions do to the
// button word.
void sample_slot(int slot, const u8* keys, bool every, u32 now, u32 sim) {
  PlayerInput& p = g_players[slot];
  if (p.kind == kDeviceNone && !every) return;  // the pad keeps its last state
  const int number = slot + 1;
  const PadSources sources{p.kind != kDeviceNone, true, every};
  const int default_mode = p.kind == kDeviceKeyboard ? kPadDigital : p.mode;
  const bool policy = has_policy(slot);
  SDL_GameController* own = p.kind == kDeviceController ? p.controller : nullptr;
  const ControllerMapTable& table = controller_map_for(p);
  const int threshold = effective_deadzone(p);
  const u16 keyboard = word16(psx_keybinds_pad_word(keys, number));

  // What the mode decision sees, taken only as far as it is needed.
  u8 pad_sticks[4] = {kCentre, kCentre, kCentre, kCentre};
  u16 query_buttons = 0xFFFF;
  if (p.kind == kDeviceKeyboard) {
    query_buttons = keyboard;
    if (policy) psx_keybinds_sticks(keys, number, &pad_sticks[0], &pad_sticks[1], &pad_sticks[2], &pad_sticks[3]);
  } else if (own) {
    // A digital pad without a policy cannot turn analog below, so its sticks need no reading.
    if (p.mode == kPadAnalog || policy)
      pad_sticks_for(p, &pad_sticks[0], &pad_sticks[1], &pad_sticks[2], &pad_sticks[3]);
    query_buttons = word16(controller_pad_buttons(table, own, true, threshold));
  }
  const bool analog = controller_policy_resolve_mode(slot, number, default_mode, sources, p,
                                                     query_buttons, pad_sticks) == kPadAnalog;

  u8 sticks[4] = {kCentre, kCentre, kCentre, kCentre};
  u16 buttons = 0xFFFF;
  // During the hold the neutral values are still handed over, together with the resolved mode, so
  // the game sees a release instead of a stale press.
  if (!input_held_after_load(keys, now)) {
    u16 word = p.kind == kDeviceKeyboard ? keyboard : 0xFFFF;
    if (own) word = word16(controller_pad_buttons(table, own, analog, threshold));
    // Example: Cross on the controller (0xBFFF) and Start on the keyboard (0xFFF7) give 0xBFF7,
    // both pressed.
    buttons = word & keyboard;  // every player may also use their keyboard bindings
    if (every)
      for_each_open_controller([&](SDL_GameController* c) {
        buttons &= word16(controller_pad_buttons(table_of(c), c, analog, 0));
      });
    if (analog) {
      // The player's controller comes first, then the keyboard, then the other open controllers,
      // all working on the same four bytes.
      if (own) std::memcpy(sticks, pad_sticks, sizeof sticks);
      psx_keybinds_sticks(keys, number, &sticks[0], &sticks[1], &sticks[2], &sticks[3]);
      if (every)
        for_each_open_controller([&](SDL_GameController* c) {
          for (int k = 0; k < 2; ++k) {
            u8 x, y;
            // Axes are taken in SDL's order, 0 and 1 for the left stick, 2 and 3 for the right,
            // without the mapping table.
            psx_stick_to_dualshock(axis(c, 2 * k), axis(c, 2 * k + 1), controller_deadzone,
                                   controller_anti_deadzone, &x, &y);
            // An idle controller must not recentre a stick that another source has moved. Among
            // several deflected ones the last in SDL's order wins.
            if (x == kCentre && y == kCentre) continue;
            sticks[2 * k] = x;
            sticks[2 * k + 1] = y;
          }
        });
    }
  }
  hand_to_sio(slot, buttons, sticks, analog);
  start_diagnostics(slot, p, keys, buttons, sim);
}

}  // namespace

// The variable is parsed again only when the environment generation changes, which keeps
// per-sample calls cheap. Unset or unlisted text such as "2" means off; " TRUE " means on.
bool dev_any_input_enabled() {
  static std::atomic<u32> s_generation{~0u};
  static std::atomic<bool> s_on{false};
  const u32 gen = platform::g_env_generation.load(std::memory_order_relaxed);
  if (s_generation.load(std::memory_order_acquire) != gen) {
    const char* v = std::getenv("PSX_DEV_INPUT");
    const std::string t = ini_text::lower(ini_text::trim(v ? v : ""));
    s_on.store(t == "1" || t == "true" || t == "yes" || t == "on", std::memory_order_relaxed);
    // Published after the value with release order, so a thread that sees this generation through
    // the acquire load also sees the matching s_on.
    s_generation.store(gen, std::memory_order_release);
  }
  return s_on.load(std::memory_order_relaxed);
}

// Can be called without an open controller; it then only resets the fields. The GUID is kept so
// the same device is preferred next time.
void close_player(PlayerInput& p) {
  if (p.controller) {
    // Running motors are stopped while the handle is still valid, since closing ends access to it.
    if (p.rumble_small || p.rumble_large) s_rumble(p.controller, 0, 0, 0);
    SDL_GameControllerClose(p.controller);
    p.controller = nullptr;
  }
  p.instance_id = -1;
  clear_rumble(p);
}

void refresh_player_devices() {
  for (int i = 0; i < 2; ++i) {
    PlayerInput& p = g_players[i];
    if (p.kind != kDeviceController && p.controller) close_player(p);
    if (p.kind == kDeviceController && !p.controller) open_controller(p, g_players[1 - i]);
  }
  if (dev_any_input_enabled()) open_every_controller();
  // During netplay devices are still opened and closed above, but the pads' connection, type and
  // stick state is left alone.
  if (psx_netplay_active()) return;
  for (int slot = 0; slot < 2; ++slot) {
    const PlayerInput& p = g_players[slot];
    int mode = p.kind == kDeviceKeyboard ? kPadDigital : p.mode;
    // A policy's starting mode replaces the player's setting until sampling asks the policy
    // itself.
    if (has_policy(slot)) mode = g_mod_controller_policy[slot].initial_mode;
    sio_set_pad_connected(slot, p.kind != kDeviceNone);
    sio_set_pad_analog(slot, mode == kPadAnalog, kCentre, kCentre, kCentre, kCentre);
    sio_set_pad_config_capable(slot, has_policy(slot) ? g_mod_controller_policy[slot].flag != 0
                                                      : mode != kPadDigital);
  }
}

// All four pointers must be valid. Without an open controller both sticks read as centred.
void pad_sticks_for(const PlayerInput& p, u8* lx, u8* ly, u8* rx, u8* ry) {
  *lx = *ly = *rx = *ry = kCentre;
  if (!p.controller) return;
  const ControllerMapTable& t = controller_map_for(p);
  stick_for(p, t, kRowLsUp, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, lx, ly);
  stick_for(p, t, kRowRsUp, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, rx, ry);
}

// Without a policy the default is returned before any device is read. Otherwise stick and d-pad
// activity is collected from the allowed sources, and one active source is enough.
int controller_policy_resolve_mode(int index, int number, int default_mode,
                                   const PadSources& sources, const PlayerInput& p, u16 buttons,
                                   const u8 sticks[4]) {
  if (index < 0 || index > 1 || !has_policy(index)) return default_mode;
  const int dz = effective_deadzone(p);
  SDL_GameController* own =
      sources.own && p.kind == kDeviceController ? p.controller : nullptr;
  bool deflected = own && left_stick_deflected(own, dz);
  bool dpad = own && dpad_pressed(controller_map_for(p), own, dz);
  if (sources.every_controller)
    for_each_open_controller([&](SDL_GameController* c) {
      deflected = deflected || left_stick_deflected(c, dz);
      dpad = dpad || dpad_pressed(table_of(c), c, dz);
    });
  // The keyboard is consulted only if no controller has already shown a d-pad press.
  if (!dpad && sources.keyboard)
    dpad = psx_keybinds_dpad_active(SDL_GetKeyboardState(nullptr), number) != 0;
  return ask_policy(index, number, default_mode, deflected, dpad, buttons, sticks);
}

void sample_pad_into_sio() {
  const u8* keys = SDL_GetKeyboardState(nullptr);
  const bool every = dev_any_input_enabled();
  // The pad count is clamped to 1..2, so slot 0 is sampled even at a count of 0 and g_players is
  // never indexed past its end.
  const int pads = std::clamp(g_offline_pad_count, 1, 2);
  const u32 now = SDL_GetTicks();
  const u32 sim = psx_start_consumer_enabled() ? psx_start_consumer_offline_frame() : 0;
  // The shared PSX_DEV_INPUT reading goes to slot 0 only; otherwise one controller would drive
  // both pads.
  for (int slot = 0; slot < pads; ++slot) sample_slot(slot, keys, every && slot == 0, now, sim);
}

// Drives slot 0 from a given button word instead of the devices, so the policy is told the stick
// is centred and the d-pad state comes from w.
void apply_input_override_to_sio(u16 w) {
  const PlayerInput& p = g_players[0];
  int mode = p.kind == kDeviceKeyboard ? kPadDigital : p.mode;
  if (p.kind == kDeviceNone && dev_any_input_enabled()) mode = kPadAnalog;
  const u8 centre[4] = {kCentre, kCentre, kCentre, kCentre};
  if (has_policy(0)) mode = ask_policy(0, 1, mode, false, (w & kDpadBits) != kDpadBits, w, centre);
  const bool analog = mode == kPadAnalog;
  u8 s[4] = {kCentre, kCentre, kCentre, kCentre};
  if (analog) {
    // The left stick follows the d-pad: Right wins over Left, Down over Up.
    if (!(w & 0x0080)) s[0] = 0;
    // Example: w = 0xFF5F has Left and Right pressed; s[0] becomes 0 and then 255.
    if (!(w & 0x0020)) s[0] = 255;
    if (!(w & 0x0010)) s[1] = 0;
    if (!(w & 0x0040)) s[1] = 255;
  }
  sio_set_pad_state_slot(0, w);
  sio_set_pad_sticks(0, s[0], s[1], s[2], s[3]);
  sio_request_pad_type(0, analog);
  psx_selfcheck_note_pad(0, w, s[0], s[1], s[2], s[3], analog);
}

// Returns 0 and leaves *out untouched for a bad index, a null out or a player with no readable
// device.
int capture_pad_slot_exclusive(int index, PsxNetPad* out, int slot) {
  if (index < 0 || index > 1 || !out) return 0;
  const PlayerInput& p = g_players[index];
  SDL_GameController* c = p.kind == kDeviceController ? p.controller : nullptr;
  if (p.kind != kDeviceKeyboard && !c) return 0;
  const u8* keys = SDL_GetKeyboardState(nullptr);
  const int number = index + 1;
  const int dz = effective_deadzone(p);
  const ControllerMapTable& table = controller_map_for(p);
  u8 s[4] = {kCentre, kCentre, kCentre, kCentre};
  u16 buttons = p.kind == kDeviceKeyboard ? word16(psx_keybinds_pad_word(keys, number))
                                          : word16(controller_pad_buttons(table, c, true, dz));
  // Sticks are filled from a controller only; a keyboard player stays centred here even if the
  // policy answers analog.
  if (c && (p.mode == kPadAnalog || has_policy(index))) pad_sticks_for(p, &s[0], &s[1], &s[2], &s[3]);
  const int default_mode = p.kind == kDeviceKeyboard ? kPadDigital : p.mode;
  const bool analog = controller_policy_resolve_mode(index, number, default_mode,
                                                     PadSources{true, false, false}, p, buttons,
                                                     s) == kPadAnalog;
  // The first reading assumed an analog pad for the policy's sake; this one uses the resolved
  // mode. With default rows, the left stick pushed left on a digital pad can thus appear as d-pad
  // Left.
  if (c) buttons = word16(controller_pad_buttons(table, c, analog, dz));
  if (!analog) s[0] = s[1] = s[2] = s[3] = kCentre;
  *out = PsxNetPad{buttons, s[0], s[1], s[2], s[3], static_cast<u8>(analog), 1};
  if (psx_start_bisect_enabled())
    psx_start_bisect_log("sdl", 0, start_held_on_own_device(p, keys, number), -1, -1, -1, 0, 0, 0);
  (void)slot;  // the pad the sample is meant for; the capture reads the player's device only
  return 1;
}

void players_set_rumble_for_tests(PlayerRumbleFn fn) { s_rumble = fn ? fn : sdl_rumble; }

void rumble_update_player(int player) {
  if (player < 0 || player > 1) return;
  PlayerInput& p = g_players[player];
  u8 small_motor = 0, large_motor = 0;
  sio_get_pad_rumble(player, &small_motor, &large_motor);
  // Values are noted but rumble_valid stays unset, and opening a controller clears them, so a
  // running motor is sent afresh to the new device.
  if (!p.controller) {
    p.rumble_small = small_motor;
    p.rumble_large = large_motor;
    return;
  }
  const bool on = small_motor || large_motor;
  const bool changed = !p.rumble_valid || small_motor != p.rumble_small ||
                       large_motor != p.rumble_large;
  // Re-sent every frame while on: each call lasts 100 ms.
  const bool send = on;
  // The stop is sent once, on the change from on to off; a pad that stays idle causes no calls.
  const bool stop = !on && p.rumble_valid && changed;
  if (changed && s_rumble_trace.on())
    std::printf("korvalith rumble: slot=%d small=%u large=%u\n", player, small_motor, large_motor);
  int result = 0;
  // The large motor has strength: 255 * 257 = 65535 is full scale, 128 gives 32896. The small
  // motor is either off or full.
  if (send)
    result = s_rumble(p.controller, static_cast<u16>(large_motor * 257), small_motor ? 0xFFFF : 0,
                      100);
  else if (stop)
    result = s_rumble(p.controller, 0, 0, 0);
  // A device without rumble fails on each call while a motor is on, so the refusal is printed once
  // until clear_rumble resets the flag.
  if (result != 0 && !p.rumble_refusal_logged) {
    std::fprintf(stderr, "korvalith runtime: controller for slot %d rejected rumble: %s\n", player,
                 SDL_GetError());
    p.rumble_refusal_logged = 1;
  }
  // Stored even after a refusal, so change detection follows the game's values; close_player also
  // reads them to decide whether to stop the motors.
  p.rumble_small = small_motor;
  p.rumble_large = large_motor;
  p.rumble_valid = 1;
}
