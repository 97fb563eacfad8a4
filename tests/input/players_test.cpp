// Players and pad sampling: binding controllers (hot-plug included), the
// analog bytes, the keyboard player, keyboard bindings ANDed into every
// player, the input hold after a load, mod policies, forced input.
#include <gtest/gtest.h>

#include <array>

#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

using Sticks = std::array<u8, 4>;

// The bytes are left X, left Y, right X, right Y, with 0x80 as the centre. They start at 0, so a
// call that filled in nothing would not pass for a centred pad.
Sticks pad_sticks(int slot) {
  Sticks s{};
  sio_get_pad_sticks(slot, s.data());
  return s;
}

// A pressed button is a 0 bit, so 0xFFFF means nothing is pressed and expected values clear bits
// from it.
u16 pad_buttons(int slot) { return static_cast<u16>(sio_get_pad_buttons_slot(slot)); }

class Players : public PadTest {
 protected:
  // Only sets the fields; a controller is opened by the next refresh_player_devices.
  void controller_player(int index, int mode) {
    g_players[index].kind = kDeviceController;
    g_players[index].mode = mode;
  }
};

TEST_F(Players, AnalogControllerSticks) {
  VirtualPad pad;
  controller_player(0, kPadAnalog);
  testing::internal::CaptureStdout();
  refresh_player_devices();
  EXPECT_EQ("korvalith runtime: opened controller for slot: Test Pad\n",
            testing::internal::GetCapturedStdout());
  ASSERT_NE(nullptr, g_players[0].controller);
  EXPECT_EQ(pad.guid, g_players[0].guid);
  EXPECT_EQ(1, sio_get_pad_connected(0));
  EXPECT_EQ(0, sio_get_pad_connected(1)) << "player 2 has no device";

  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 16384);
  sample_pad_into_sio();
  // Half travel counted from the centre would give about 0xC0. The lower 0xB8, 56 steps from 0x80,
  // comes from counting travel from the edge of the deadzone.
  EXPECT_EQ((Sticks{0xB8, 0x80, 0x80, 0x80}), pad_sticks(0));
  EXPECT_EQ(1, sio_get_pad_analog(0));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 3000);  // just inside the deadzone
  sample_pad_into_sio();
  EXPECT_EQ((Sticks{0x80, 0x80, 0x80, 0x80}), pad_sticks(0));
  // The stick has not moved: 3000 is outside a deadzone of 2000, so the same position now counts.
  g_players[0].deadzone = 2000;  // the player's own deadzone wins
  sample_pad_into_sio();
  EXPECT_NE(0x80, pad_sticks(0)[0]);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  sample_pad_into_sio();
  EXPECT_EQ((Sticks{0x80, 0x00, 0xFF, 0x80}), pad_sticks(0));
  EXPECT_EQ(0xFFFF, pad_buttons(0)) << "an analog pad's stick does not press the d-pad";
  // Digital: the stick presses Up and the bytes stay centred.
  g_players[0].mode = kPadDigital;
  // The left stick is still fully up from the step before; only the mode has changed.
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x0010, pad_buttons(0));
  EXPECT_EQ((Sticks{0x80, 0x80, 0x80, 0x80}), pad_sticks(0));
  EXPECT_EQ(0x41, pad_id()) << "the type change reaches the guest's next poll";
}

TEST_F(Players, RemappedStickDirectionsDriveTheStickDigitally) {
  VirtualPad pad;
  controller_player(0, kPadAnalog);
  // The left stick's left now comes from the d-pad and the right stick's down from A.
  apply_sources_to_map("ls_left", "dpleft");
  apply_sources_to_map("rs_down", "a");
  refresh_player_devices();
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);  // ls_right keeps leftx+, but no longer the default
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  sample_pad_into_sio();
  // 20000 is short of full travel, yet the byte is 0xFF: a stick with remapped directions goes all
  // the way or not at all.
  EXPECT_EQ((Sticks{0xFF, 0x80, 0x80, 0xFF}), pad_sticks(0)) << "right over left";
  // The sources keep their own buttons as well: Left (0x0080) and Cross (0x4000) are pressed along
  // with the sticks.
  EXPECT_EQ(0xFFFF & ~(0x0080 | 0x4000), pad_buttons(0));
}

TEST_F(Players, ControllersAreBoundByGuidFirstThenInOrder) {
  VirtualPad a(0x1111, 0x0001, "Pad A");
  VirtualPad b(0x2222, 0x0002, "Pad B");
  controller_player(0, kPadAnalog);
  controller_player(1, kPadDigital);
  std::snprintf(g_players[1].guid, sizeof g_players[1].guid, "%s", a.guid.c_str());
  testing::internal::CaptureStdout();
  refresh_player_devices();
  testing::internal::GetCapturedStdout();
  // Player 1 takes the first free one; player 2's GUID names pad A, which
  // player 1 already holds, so it takes pad B.
  EXPECT_EQ(a.instance_id(), g_players[0].instance_id);
  EXPECT_EQ(b.instance_id(), g_players[1].instance_id);
  EXPECT_EQ(b.guid, g_players[1].guid);
  EXPECT_EQ(1, sio_get_pad_analog(0));
  EXPECT_EQ(0, sio_get_pad_analog(1));
  // A player that stops being a controller player loses its controller.
  g_players[1].kind = kDeviceNone;
  refresh_player_devices();
  EXPECT_EQ(nullptr, g_players[1].controller);
  EXPECT_EQ(-1, g_players[1].instance_id);
  EXPECT_EQ(0, sio_get_pad_connected(1));
}

TEST_F(Players, UnpluggedPadComesBackWithThePlayersMapping) {
  VirtualPad pad;
  // The section for another GUID comes first and is empty, so the pad must find its own section
  // and not take the first.
  write_text(dir_ / "input.ini", "[mapping.0300cafe]\n[mapping." + pad.guid + "]\ncross = b\n");
  load_config_from(dir_);
  controller_player(0, kPadDigital);
  refresh_player_devices();
  pump_device_events();
  pad.button(SDL_CONTROLLER_BUTTON_B, true);
  sample_pad_into_sio();
  // The mapping adds B to Cross and does not take it away from Circle.
  EXPECT_EQ(0xFFFF & ~(0x4000 | 0x2000), pad_buttons(0)) << "b presses Cross and Circle";

  pad.unplug();
  pump_device_events();
  EXPECT_EQ(nullptr, g_players[0].controller);
  EXPECT_EQ(pad.guid, g_players[0].guid) << "the GUID is kept";
  // B was still down when the pad went, so a button left over from the lost controller would show
  // here.
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(0));
  EXPECT_EQ(1, sio_get_pad_connected(0)) << "the kind keeps the pad plugged";

  pad.plug();
  pump_device_events();
  ASSERT_NE(nullptr, g_players[0].controller);
  // SDL gives a controller a new instance id each time it is attached, so the player is found
  // again by the GUID it kept.
  EXPECT_EQ(pad.instance_id(), g_players[0].instance_id);
  pad.button(SDL_CONTROLLER_BUTTON_B, true);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~(0x4000 | 0x2000), pad_buttons(0));
}

TEST_F(Players, RemovingAnUnboundControllerChangesNothing) {
  VirtualPad mine(0x1111, 1, "Mine");
  controller_player(0, kPadAnalog);
  refresh_player_devices();
  // Comparing the handle shows that the player's controller is the same open one, not one closed
  // and opened again.
  SDL_GameController* held = g_players[0].controller;
  {
    VirtualPad other(0x3333, 3, "Other");
    // Events are handled after the arrival and again after the removal, so each is dealt with by
    // itself.
    pump_device_events();
    other.unplug();
    pump_device_events();
  }
  EXPECT_EQ(held, g_players[0].controller);
}

TEST_F(Players, PadCountAndPlayersWithoutDevice) {
  VirtualPad pad;
  controller_player(1, kPadAnalog);
  refresh_player_devices();
  // A marker value: player 1 has no device, so sampling must leave it alone.
  sio_set_pad_state_slot(0, 0x1234);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  g_offline_pad_count = 1;
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF, pad_buttons(1)) << "slot 1 is not sampled with one pad";
  g_offline_pad_count = 7;  // clamped to 2
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x4000, pad_buttons(1));
  EXPECT_EQ(0x1234, pad_buttons(0)) << "a slot without a device keeps its last state";
}

TEST_F(Players, DevInputLetsPlayerOneUseEveryController) {
  VirtualPad a(0x1111, 1, "A");
  VirtualPad b(0x2222, 2, "B");
  // Surrounding spaces and capitals do not matter, while the 2 tried further down does not count
  // as yes.
  setenv("PSX_DEV_INPUT", " Yes ", 1);
  // Environment values are cached, so each change needs a reset before it is seen.
  platform::env_reset_cache_for_tests();
  EXPECT_TRUE(dev_any_input_enabled());
  refresh_player_devices();
  // The second controller is used, which no player is bound to, so its input can only arrive
  // through the override.
  b.button(SDL_CONTROLLER_BUTTON_Y, true);
  b.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
  sample_pad_into_sio();
  EXPECT_EQ(0xFFFF & ~0x1000, pad_buttons(0));
  EXPECT_EQ((Sticks{0x80, 0x80, 0x80, 0xFF}), pad_sticks(0));
  EXPECT_EQ(1, sio_get_pad_analog(0)) << "no device: the player's mode (analog)";
  setenv("PSX_DEV_INPUT", "2", 1);
  platform::env_reset_cache_for_tests();
  EXPECT_FALSE(dev_any_input_enabled());
  // Cleared so that later tests in the same process do not inherit it.
  unsetenv("PSX_DEV_INPUT");
  platform::env_reset_cache_for_tests();
}

int s_policy_calls = 0;
ControllerPolicyQuery s_last_query;
int s_policy_answer = 1;
// The query is copied because the pointer belongs to the caller; tests look at the copy after
// sampling.
int policy(const ControllerPolicyQuery* q) {
  ++s_policy_calls;
  s_last_query = *q;
  return s_policy_answer;
}

TEST_F(Players, ModPolicyDecidesTheMode) {
  VirtualPad pad;
  controller_player(0, kPadDigital);
  // The initial mode differs from the player's own, so the check after the refresh tells which one
  // was used before any sample.
  g_mod_controller_policy[0] = {policy, kPadAnalog, 1};
  refresh_player_devices();
  EXPECT_EQ(1, sio_get_pad_analog(0)) << "the policy's initial mode";
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  s_policy_answer = kPadAnalog;
  sample_pad_into_sio();
  EXPECT_EQ(48u, s_last_query.size);
  // The number counts from 1, the index from 0.
  EXPECT_EQ(1u, s_last_query.player_number);
  EXPECT_EQ(0u, s_last_query.player_index);
  // The default is the player's own mode, digital, not the policy's initial analog one; the
  // invalid answer below falls back to it and the pad identifies as 0x41.
  EXPECT_EQ(2u, s_last_query.default_mode);
  EXPECT_EQ(1u, s_last_query.left_stick_deflected);
  EXPECT_EQ(1u, s_last_query.dpad_pressed);
  EXPECT_EQ(0xFFFFu & ~0x0040u, s_last_query.buttons);
  EXPECT_EQ(0x00u, s_last_query.lx);
  EXPECT_EQ(1, sio_get_pad_analog(0));
  EXPECT_EQ(0x00, pad_sticks(0)[0]);
  // An invalid answer is reported and the default mode kept.
  s_policy_answer = 7;
  testing::internal::CaptureStderr();
  sample_pad_into_sio();
  EXPECT_EQ("korvalith: mod controller policy returned invalid mode 7 (player 1)\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(0x41, pad_id());
}

TEST_F(Players, ForcedInputFollowsTheDpadOnAnAnalogPad) {
  controller_player(0, kPadAnalog);
  // Left, Right, Up and Cross. With no controller open, the stick bytes can only come from the
  // d-pad bits.
  apply_input_override_to_sio(0xFFFF & ~(0x0080 | 0x0020 | 0x0010 | 0x4000));
  EXPECT_EQ(0xFFFF & ~(0x0080 | 0x0020 | 0x0010 | 0x4000), pad_buttons(0));
  EXPECT_EQ((Sticks{0xFF, 0x00, 0x80, 0x80}), pad_sticks(0)) << "right wins over left";
  g_players[0].kind = kDeviceKeyboard;
  apply_input_override_to_sio(0xFFFF & ~0x0040);
  EXPECT_EQ((Sticks{0x80, 0x80, 0x80, 0x80}), pad_sticks(0));
  // No refresh has run here, so the pad is plugged in by hand before the guest polls it.
  sio_set_pad_connected(0, 1);
  EXPECT_EQ(0x41, pad_id());
  g_mod_controller_policy[0] = {policy, kPadAnalog, 1};
  s_policy_answer = kPadAnalog;
  // The policy's analog answer outranks the keyboard player's digital pad, so Down now moves the
  // stick to 0xFF.
  apply_input_override_to_sio(0xFFFF & ~0x0040);
  EXPECT_EQ(1u, s_last_query.dpad_pressed);
  EXPECT_EQ((Sticks{0x80, 0xFF, 0x80, 0x80}), pad_sticks(0));
}

TEST_F(Players, NetplayCaptureReadsOnlyTheOwnDevice) {
  VirtualPad pad;
  // Starts as zeros, so the values checked below were put there by the capture.
  PsxNetPad out{};
  // Without an open controller the call reports 0; once one is bound it reports 1 and marks the
  // pad valid.
  EXPECT_EQ(0, capture_pad_slot_exclusive(0, &out, 0)) << "no device";
  controller_player(0, kPadAnalog);
  refresh_player_devices();
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
  ASSERT_EQ(1, capture_pad_slot_exclusive(0, &out, 1));
  EXPECT_EQ(0xFFFF & ~0x0008, out.buttons);
  EXPECT_EQ(0xFF, out.ly);
  EXPECT_EQ(1, out.analog);
  EXPECT_EQ(1, out.valid);
}

}  // namespace
