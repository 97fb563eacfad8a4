// Rumble: the guest's motor bytes, set through the pad protocol, reach the
// player's controller once per frame; a refusal is reported once.
#include <gtest/gtest.h>

#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

struct Call {
  SDL_GameController* c;
  u16 low, high;
  u32 ms;
  bool operator==(const Call& o) const {
    return c == o.c && low == o.low && high == o.high && ms == o.ms;
  }
};
std::vector<Call> s_calls;

int record(SDL_GameController* c, u16 low, u16 high, u32 ms) {
  s_calls.push_back({c, low, high, ms});
  return SDL_GameControllerRumble(c, low, high, ms);
}

class Rumble : public PadTest {
 protected:
  void SetUp() override {
    PadTest::SetUp();
    s_calls.clear();
    players_set_rumble_for_tests(record);
    pad_ = std::make_unique<VirtualPad>();
    g_players[0].kind = kDeviceController;
    g_players[0].mode = kPadAnalog;
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    c_ = g_players[0].controller;
    ASSERT_NE(nullptr, c_);
    // The guest maps the first poll byte after the header to the small
    // motor and the second to the large one (configuration mode, 0x4D).
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  }
  void TearDown() override {
    players_set_rumble_for_tests(nullptr);
    pad_.reset();
    PadTest::TearDown();
  }
  void motors(u8 small_motor, u8 large_motor) {
    exchange({0x01, 0x42, 0x00, small_motor, large_motor, 0x00, 0x00, 0x00, 0x00});
  }
  std::unique_ptr<VirtualPad> pad_;
  SDL_GameController* c_ = nullptr;
};

TEST_F(Rumble, MotorBytesAreRenewedEveryFrameAndStoppedOnce) {
  rumble_update_player(0);
  EXPECT_TRUE(s_calls.empty()) << "nothing before the guest turns a motor on";
  motors(0x01, 0x80);
  for (int frame = 0; frame < 3; ++frame) rumble_update_player(0);
  const Call on{c_, 0x8080, 0xFFFF, 100};
  EXPECT_EQ((std::vector<Call>{on, on, on}), s_calls);
  ASSERT_FALSE(pad_->rumble.empty());
  EXPECT_EQ(0x8080, pad_->rumble.back().low);
  EXPECT_EQ(0xFFFF, pad_->rumble.back().high);

  s_calls.clear();
  motors(0x00, 0x00);
  for (int frame = 0; frame < 3; ++frame) rumble_update_player(0);
  EXPECT_EQ((std::vector<Call>{{c_, 0, 0, 0}}), s_calls) << "a single stop call";

  s_calls.clear();
  motors(0x00, 0x40);  // large motor alone: the high-frequency motor stays off
  rumble_update_player(0);
  EXPECT_EQ((std::vector<Call>{{c_, 0x4040, 0, 100}}), s_calls);
  // Closing the player stops a running motor first.
  s_calls.clear();
  close_player(g_players[0]);
  EXPECT_EQ((std::vector<Call>{{c_, 0, 0, 0}}), s_calls);
  EXPECT_EQ(0, g_players[0].rumble_valid);
}

TEST_F(Rumble, RefusalIsReportedOncePerOpenedController) {
  pad_->refuse_rumble = true;
  motors(0x01, 0x00);
  testing::internal::CaptureStderr();
  rumble_update_player(0);
  motors(0x01, 0x10);
  rumble_update_player(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("korvalith runtime: controller for slot 0 rejected rumble: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "once: " << err;
}

TEST_F(Rumble, TraceAndPlayersWithoutAController) {
  ScopedSioEnv trace("PSX_RUMBLE_TRACE", "1");
  motors(0xFF, 0x20);
  testing::internal::CaptureStdout();
  rumble_update_player(0);
  rumble_update_player(0);
  EXPECT_EQ("korvalith rumble: slot=0 small=255 large=32\n", testing::internal::GetCapturedStdout());
  // Player 2 has no controller: the bytes are only remembered.
  g_players[1].kind = kDeviceKeyboard;
  refresh_player_devices();
  s_calls.clear();
  testing::internal::CaptureStdout();
  rumble_update_player(1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s_calls.empty());
}

}  // namespace
