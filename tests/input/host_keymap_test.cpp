// Host hotkeys: config.ini [Keymap], event and held matching, labels, and
// the controller hotkey codes.
#include <gtest/gtest.h>

#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

// Exercises the host hotkey table by loading [Keymap] text and then querying it by action.
// Bindings live in global state that host_keymap_load replaces, so a test loads first and queries
// afterwards. Event matching takes a keycode, a scancode and modifiers, while held matching reads
// a key-state array indexed by scancode. Controller hotkeys go another way: a numeric code is
// tested against the controller bound to player one. These constants use the left-hand modifier
// keys.
constexpr u32 kShift = KMOD_LSHIFT, kCtrl = KMOD_LCTRL, kAlt = KMOD_LALT;

class HostKeymap : public ::testing::Test {
 protected:
  // A null path restores the default bindings, so the next test does not inherit this one's.
  void TearDown() override { host_keymap_load(nullptr); }
  // Returns whatever the loader printed to stderr. scratch_dir empties the folder on each call, so
  // a test may load several texts in a row.
  std::string load(const std::string& text) {
    const auto dir = scratch_dir("cfg");
    write_text(dir / "config.ini", text);
    testing::internal::CaptureStderr();
    host_keymap_load((dir / "config.ini").c_str());
    return testing::internal::GetCapturedStderr();
  }
  // The text is copied into a std::string before buf goes out of scope.
  static std::string label(int action) {
    char buf[32];
    return host_keymap_label(action, buf, sizeof buf);
  }
};

TEST_F(HostKeymap, ModifiersMustMatchExactlyButLockKeysDoNotCount) {
  load("[Keymap]\nFullscreen = ctrl+shift+f, Alt+Return\n");
  EXPECT_EQ(1, host_keymap_match_event(Fullscreen, SDLK_f, SDL_SCANCODE_F, kCtrl | kShift));
  EXPECT_EQ(0, host_keymap_match_event(Fullscreen, SDLK_f, SDL_SCANCODE_F, kCtrl));
  EXPECT_EQ(1, host_keymap_match_event(Fullscreen, SDLK_RETURN, SDL_SCANCODE_RETURN, kAlt));
  // Either Alt key satisfies Alt, and Num Lock and Caps Lock are masked out before the exact
  // comparison.
  EXPECT_EQ(1, host_keymap_match_event(Fullscreen, SDLK_RETURN, SDL_SCANCODE_RETURN,
                                       KMOD_RALT | KMOD_NUM | KMOD_CAPS));
  EXPECT_EQ(0, host_keymap_match_event(Fullscreen, SDLK_RETURN, SDL_SCANCODE_RETURN, 0));
  // Keycode or scancode: a layout that moves the letter still matches.
  EXPECT_EQ(1, host_keymap_match_event(Fullscreen, SDLK_q, SDL_SCANCODE_F, kCtrl | kShift));
  EXPECT_EQ(0, host_keymap_match_event(Fullscreen, SDLK_q, 0, kCtrl | kShift));
  EXPECT_EQ(1, host_keymap_match(Fullscreen, SDLK_f, kCtrl | kShift));
  // The label shows the first of the listed bindings, with its names in normalised case.
  EXPECT_EQ("Ctrl+Shift+F", label(Fullscreen));
  EXPECT_EQ(0, host_keymap_match_event(8, SDLK_f, SDL_SCANCODE_F, 0));
}

TEST_F(HostKeymap, DefaultsAndWhatFallsBackToThem) {
  const std::string err = load(
      "# hotkeys\n"
      "[Other]\nTurbo = F1\n"
      "  [keymap]\n"
      "Turbo = None\n"
      "VolumeUp = (unbound)\n"
      "Rewind = NoSuchKey\n"
      "DisplayPerf = F2, F3, F4, F5, F8\n"
      "Scanlines = F9\n"
      "Scanlines = F10\n");
  // Only the unknown name is reported; None, (unbound) and the surplus fifth key pass silently.
  EXPECT_EQ("host_keymap: unknown key 'NoSuchKey'\n", err);
  // None brings back the default Tab rather than unbinding, and the F1 under [Other] is ignored.
  EXPECT_EQ(1, host_keymap_match_event(Turbo, SDLK_TAB, SDL_SCANCODE_TAB, 0));
  EXPECT_EQ(0, host_keymap_match_event(Turbo, SDLK_F1, SDL_SCANCODE_F1, 0));
  EXPECT_EQ(1, host_keymap_match_event(VolumeUp, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0));
  // An unknown key, unlike None, leaves the action with no binding at all. The next check makes
  // sure that such an empty binding does not match an event whose key and scancode are both 0.
  EXPECT_EQ("", label(Rewind));
  EXPECT_EQ(0, host_keymap_match_event(Rewind, 0, 0, 0));
  EXPECT_EQ(1, host_keymap_match_event(DisplayPerf, SDLK_F5, SDL_SCANCODE_F5, 0));
  EXPECT_EQ(0, host_keymap_match_event(DisplayPerf, SDLK_F8, SDL_SCANCODE_F8, 0)) << "four at most";
  EXPECT_EQ(0, host_keymap_match_event(Scanlines, SDLK_F9, SDL_SCANCODE_F9, 0)) << "last line wins";
  EXPECT_EQ(1, host_keymap_match_event(Scanlines, SDLK_F10, SDL_SCANCODE_F10, 0));
  EXPECT_EQ(1, host_keymap_match_event(SaveStateMenu, SDLK_F7, SDL_SCANCODE_F7, 0));
  EXPECT_EQ(1, host_keymap_match_event(Fullscreen, SDLK_f, SDL_SCANCODE_F, kCtrl));
  EXPECT_EQ(1, host_keymap_match_event(DisplayPerf, SDLK_F2, 0, KMOD_NUM));
  // A missing file is the defaults, silently.
  testing::internal::CaptureStderr();
  host_keymap_load("/nonexistent/config.ini");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // Plain F is the default here while Ctrl+F is a default for Fullscreen; exact modifier matching
  // keeps the two apart.
  EXPECT_EQ(1, host_keymap_match_event(DisplayPerf, SDLK_f, SDL_SCANCODE_F, 0));
}

TEST_F(HostKeymap, Labels) {
  host_keymap_load(nullptr);
  EXPECT_EQ("Alt+RETURN", label(Fullscreen));
  EXPECT_EQ("TAB", label(Turbo));
  EXPECT_EQ("KEYPAD +", label(VolumeUp));
  EXPECT_EQ("F7", label(SaveStateMenu));
  load("[Keymap]\nVolumeDown = -\nTurbo = Shift+Alt+Ctrl+/\nRewind = Keypad *\nSaveStateMenu = none\n");
  EXPECT_EQ("MINUS", label(VolumeDown));
  // Modifiers print in the fixed order Ctrl, Alt, Shift, whatever order the file used.
  EXPECT_EQ("Ctrl+Alt+Shift+SLASH", label(Turbo));
  EXPECT_EQ("KEYPAD *", label(Rewind));
  EXPECT_EQ("F7", label(SaveStateMenu));
  char small[6];
  // Six bytes hold five characters and the terminator, so a long label is cut, not refused.
  EXPECT_STREQ("Ctrl+", host_keymap_label(Turbo, small, sizeof small));
  EXPECT_STREQ("", host_keymap_label(Turbo, nullptr, 4));
  load("[Keymap]\nSaveStateMenu = \nRewind = F11\n");
  EXPECT_EQ("F7", label(SaveStateMenu));
}

TEST_F(HostKeymap, HeldKeys) {
  host_keymap_load(nullptr);
  u8 keys[SDL_NUM_SCANCODES] = {};
  EXPECT_EQ(0, host_keymap_down(Turbo, keys, 0));
  keys[SDL_SCANCODE_TAB] = 1;
  EXPECT_EQ(1, host_keymap_down(Turbo, keys, KMOD_NUM));
  // Extra modifiers block a held key just as they block an event.
  EXPECT_EQ(0, host_keymap_down(Turbo, keys, kShift));
  EXPECT_EQ(0, host_keymap_down(Turbo, nullptr, 0));
  EXPECT_EQ(0, host_keymap_down(-1, keys, 0));
}

class PadHotkeys : public PadTest {};

// Codes from 1000 up are chords: subtract 1000 and each set bit is an SDL button that must be
// down. 2040 leaves 1040 = 16 + 1024, bits 4 (Back) and 10 (right shoulder). 1272 leaves 272 = 16
// + 256, Back and the right stick click. Small codes mean Back plus button code - 1, so 11 is
// button 10.
TEST_F(PadHotkeys, CodesReadPlayerOnesController) {
  EXPECT_EQ(0, hotkey_pad_binding_down(2040)) << "no controller";
  VirtualPad pad;
  g_players[0].kind = kDeviceController;
  // Binding needs both the pad plugged in and the player's kind set beforehand.
  refresh_player_devices();
  ASSERT_NE(nullptr, g_players[0].controller);
  const int kBack = SDL_CONTROLLER_BUTTON_BACK, kRb = SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
  EXPECT_EQ(0, hotkey_pad_binding_down(2040));
  pad.button(kRb, true);
  EXPECT_EQ(0, hotkey_pad_binding_down(2040));
  pad.button(kBack, true);
  EXPECT_EQ(1, hotkey_pad_binding_down(2040)) << "Back plus RB";
  EXPECT_EQ(1, hotkey_pad_binding_down(11)) << "Back with button 10";
  EXPECT_EQ(0, hotkey_pad_binding_down(1272)) << "needs the right stick click too";
  pad.button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
  EXPECT_EQ(1, hotkey_pad_binding_down(1272));
  pad.button(kBack, false);
  EXPECT_EQ(0, hotkey_pad_binding_down(1272));
  EXPECT_EQ(1, hotkey_pad_binding_down(1000 + (1 << 8) + (1 << 10))) << "a chord without Back";
  // Axis codes: Back plus the right trigger beyond +16000.
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  EXPECT_EQ(0, hotkey_pad_binding_down(111));
  pad.button(kBack, true);
  // Axis codes count in pairs from 100, negative half first: axis 5 gives 100 + 2 * 5 = 110 for
  // negative and 111 for positive. Back must be held as well.
  EXPECT_EQ(1, hotkey_pad_binding_down(111));
  EXPECT_EQ(0, hotkey_pad_binding_down(110)) << "a trigger does not go negative";
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
  EXPECT_EQ(1, hotkey_pad_binding_down(100));
  // Back is still held here, so these fail on the code itself. They lie outside or between the
  // ranges; 1000 is a chord with no buttons, which must not count as satisfied.
  for (int never : {0, -3, 22, 99, 112, 1000, 1000 + (1 << 21)})
    EXPECT_EQ(0, hotkey_pad_binding_down(never)) << never;
}

}  // namespace
