// Pad sampling from the keyboard and mouse, with real key events through
// SDL's X11 driver on a private X server.
#include <gtest/gtest.h>

#include <array>

#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

u16 pad_buttons(int slot) { return static_cast<u16>(sio_get_pad_buttons_slot(slot)); }
std::array<u8, 4> pad_sticks(int slot) {
  std::array<u8, 4> s{};
  sio_get_pad_sticks(slot, s.data());
  return s;
}

class KeyboardPlayers : public KeyboardTest {};

TEST_F(KeyboardPlayers, KeyboardPlayerIsADigitalPad) {
  g_players[0].kind = kDeviceKeyboard;
  g_players[0].mode = kPadAnalog;  // a keyboard player is digital whatever the mode
  refresh_player_devices();
  EXPECT_EQ(1, sio_get_pad_connected(0));
  EXPECT_EQ(0, sio_get_pad_analog(0));
  key(XK_x, true);
  key(XK_Up, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~(0x4000 | 0x0010), pad_buttons(0));
  EXPECT_EQ((std::array<u8, 4>{0x80, 0x80, 0x80, 0x80}), pad_sticks(0));
  // The guest's DualShock probes find a plain digital pad: no configuration
  // mode, and the poll answers with the digital id and the keys.
  EXPECT_EQ((std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            exchange({0x01, 0x43, 0x00, 0x01, 0x00}));
  EXPECT_EQ((std::vector<u8>{0xFF, 0x41, 0x5A, 0xEF, 0xBF}), exchange({0x01, 0x42, 0, 0, 0}));
  key(XK_x, false);
  key(XK_Up, false);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0));
}

TEST_F(KeyboardPlayers, DisabledControllerIsSilentButKeysStillWork) {
  write_text(dir_ / "input.ini", "[controller]\nenabled = false\n");
  load_config_from(dir_);
  VirtualPad pad;
  g_players[0].kind = kDeviceController;
  g_players[0].mode = kPadAnalog;
  g_players[1].kind = kDeviceKeyboard;
  refresh_player_devices();
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0));
  // One key presses its button on both pads: every player's keyboard word
  // is ANDed in, and the defaults are the same for every player.
  key(XK_x, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x4000, pad_buttons(0));
  EXPECT_EQ(0xFFFF & ~0x4000, pad_buttons(1));
  // The keyboard drives an analog pad's stick too.
  key(XK_Up, true);
  sample_pad_into_sio();
  EXPECT_EQ(0x00, pad_sticks(0)[1]);
  key(XK_Up, false);
  key(XK_x, false);
}

TEST_F(KeyboardPlayers, MouseButtonAsSecondBinding) {
  write_text(dir_ / "keybinds.ini", "[player1]\ncross = X, Mouse1\n");
  load_config_from(dir_);
  g_players[0].kind = kDeviceKeyboard;
  refresh_player_devices();
  mouse_button(Button1, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x4000, pad_buttons(0));
  mouse_button(Button1, false);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0));
}

// After a load the pad reads released while Return is held, up to 700 ms;
// the first sample at or after that time samples normally again. Each
// sample is judged by the clock read before and after it, so a slow machine
// only makes the test take longer.
TEST_F(KeyboardPlayers, HoldingReturnAfterALoadKeepsThePadReleasedUntil700ms) {
  g_players[0].kind = kDeviceKeyboard;
  refresh_player_devices();
  key(XK_Return, true);
  const u32 start = SDL_GetTicks();
  g_savestate_input_guard_min_until = start + 90;
  g_savestate_input_guard_max_until = start + 700;
  int released = 0;
  bool pressed = false;
  while (!pressed) {
    const u32 before = SDL_GetTicks();
    sample_pad_into_sio();
    const u32 after = SDL_GetTicks();
    pressed = pad_buttons(0) == (0xFFFF & ~0x0008);
    if (after - start < 700) ASSERT_FALSE(pressed) << "Start came through at " << after - start;
    if (before - start >= 700) ASSERT_TRUE(pressed) << "still held at " << before - start;
    released += !pressed;
    SDL_Delay(10);
  }
  EXPECT_GT(released, 0);
  EXPECT_EQ(0u, g_savestate_input_guard_max_until);
  EXPECT_EQ(0u, g_savestate_input_guard_min_until);
  key(XK_Return, false);
}

TEST_F(KeyboardPlayers, ReleasingEverythingAfter90msEndsTheHold) {
  VirtualPad pad;
  g_players[0].kind = kDeviceController;
  refresh_player_devices();
  pad.button(SDL_CONTROLLER_BUTTON_A, true);  // any controller button holds too
  const u32 start = SDL_GetTicks();
  g_savestate_input_guard_min_until = start + 90;
  g_savestate_input_guard_max_until = start + 100000;
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0));
  while (SDL_GetTicks() - start < 90) SDL_Delay(5);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0)) << "still held";
  EXPECT_NE(0u, g_savestate_input_guard_max_until);
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  sample_pad_into_sio();
  EXPECT_EQ(0u, g_savestate_input_guard_max_until) << "nothing held after 90 ms";
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x4000, pad_buttons(0));
}

// After the minimum, each of the hold inputs alone keeps both pads released
// and the hold on, whichever player's controller holds it; letting go ends
// it. Ticks compare as signed differences, so a maximum taken just before
// the tick count wrapped still holds after it: seen from now, one 2^31 ms
// ahead or more has already passed.
TEST_F(KeyboardPlayers, EachHoldInputKeepsTheHoldAfterItsMinimum) {
  VirtualPad pad1, pad2(0x1234, 0x5679, "Test Pad 2");
  g_players[0].kind = g_players[1].kind = kDeviceController;
  refresh_player_devices();
  ASSERT_NE(g_players[1].controller, nullptr);
  VirtualPad* pads[2] = {&pad1, &pad2};
  const struct {
    const char* what;
    KeySym key;  // or a controller button
    int button;
    int player = 1;  // whose controller
  } held[] = {{"keypad Enter", XK_KP_Enter, -1},
              {"Space", XK_space, -1},
              {"L", XK_l, -1},
              {"a key bound to Cross", XK_x, -1},
              // The touchpad button (20) does not reach SDL's virtual pads.
              {"controller button 19", 0, SDL_CONTROLLER_BUTTON_PADDLE4},
              {"player 2's Cross", 0, SDL_CONTROLLER_BUTTON_A, 2},
              {"player 2's button 19", 0, SDL_CONTROLLER_BUTTON_PADDLE4, 2}};
  for (const auto& h : held) {
    SCOPED_TRACE(h.what);
    if (h.button < 0) key(h.key, true);
    else pads[h.player - 1]->button(h.button, true);
    const u32 now = SDL_GetTicks();
    g_savestate_input_guard_min_until = now - 1;
    g_savestate_input_guard_max_until = now + 100000;
    sample_pad_into_sio();
    EXPECT_EQ(0xFFFF, pad_buttons(0));
    EXPECT_EQ(0xFFFF, pad_buttons(1));
    EXPECT_NE(0u, g_savestate_input_guard_max_until);
    if (h.button < 0) key(h.key, false);
    else pads[h.player - 1]->button(h.button, false);
    sample_pad_into_sio();
    EXPECT_EQ(0u, g_savestate_input_guard_max_until);
  }
  key(XK_Return, true);
  const u32 now = SDL_GetTicks();
  g_savestate_input_guard_min_until = now - 1;
  // More than half the tick counter ahead reads as behind; the second of
  // margin keeps it so however late the sample reads the clock.
  g_savestate_input_guard_max_until = now + 0x80000000u + 1000;
  sample_pad_into_sio();
  EXPECT_EQ(0u, g_savestate_input_guard_max_until) << "the maximum has passed";
  key(XK_Return, false);
}

// Before the minimum both slots read released, buttons and sticks, even
// with nothing held: a stick pressing the d-pad or deflecting an analog
// pad's stick is no held button, yet it waits. The times are set far apart
// so that the verdict does not depend on how fast the samples run.
TEST_F(KeyboardPlayers, TheHoldAfterALoadLastsItsMinimumWithNothingHeld) {
  VirtualPad pad1, pad2(0x1234, 0x5679, "Test Pad 2");
  g_players[0].kind = g_players[1].kind = kDeviceController;
  g_players[0].mode = kPadDigital;
  g_players[1].mode = kPadAnalog;
  refresh_player_devices();
  ASSERT_NE(g_players[1].controller, nullptr);
  pad1.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // presses Up
  pad2.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);   // the left stick to the right
  const u32 now = SDL_GetTicks();
  g_savestate_input_guard_min_until = now + 100000;
  g_savestate_input_guard_max_until = now + 200000;
  for (int i = 0; i < 3; ++i) {
    sample_pad_into_sio();
    for (int slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(0xFFFF, pad_buttons(slot)) << "sample " << i << ", pad " << slot + 1;
      EXPECT_EQ((std::array<u8, 4>{0x80, 0x80, 0x80, 0x80}), pad_sticks(slot));
    }
    EXPECT_EQ(now + 100000, g_savestate_input_guard_min_until) << "the minimum is not over";
  }
  g_savestate_input_guard_min_until = SDL_GetTicks() - 1;  // now it is
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x0010, pad_buttons(0));
  EXPECT_EQ(0xFFFF, pad_buttons(1));
  EXPECT_EQ((std::array<u8, 4>{0xFF, 0x80, 0x80, 0x80}), pad_sticks(1));
  EXPECT_EQ(0u, g_savestate_input_guard_max_until);
  EXPECT_EQ(0u, g_savestate_input_guard_min_until);
}

}  // namespace
