// Pad protocol: polls, DualShock configuration commands, rumble mapping,
// the mode lock, and the host-side pad calls.
#include "tests/input/sio_fixture.h"

namespace {

using Bytes = std::vector<u8>;

TEST_F(SioTest, DigitalPollAcknowledgesAllButTheLastByte) {
  plug_pad(0);
  // Buttons are active low and the poll sends the low byte first, so 0xFFF7 arrives as F7, then
  // FF.
  sio_set_pad_state_slot(0, 0xFFF7);  // Start pressed
  std::vector<bool> acks;
  EXPECT_EQ((Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xFF}), exchange({0x01, 0x42, 0, 0, 0}, 0, &acks));
  EXPECT_EQ((std::vector<bool>{true, true, true, true, false}), acks);
}

TEST_F(SioTest, AnalogPollSendsTheSticksRightThenLeft) {
  plug_pad(1, true);
  sio_set_pad_state_slot(1, 0x7FFF);
  // The setter takes the left stick's pair first and the poll sends the right one first, so 10 20
  // 30 40 comes out as 30 40 10 20.
  sio_set_pad_sticks(1, 0x10, 0x20, 0x30, 0x40);
  EXPECT_EQ((Bytes{0xFF, 0x73, 0x5A, 0xFF, 0x7F, 0x30, 0x40, 0x10, 0x20}),
            exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, 1));
  EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x01, 0x42}, 0)) << "slot 0 has no pad";
}

TEST_F(SioTest, ConfigModeChangesTheIdAndTheLengthOfAPoll) {
  plug_pad(0);
  // The fourth byte, 1, enters configuration mode. Five bytes are enough because the pad still
  // answers as a digital one during this exchange.
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // The low digit of the id counts halfwords after 5A: F3 means six bytes, so a digital pad's poll
  // grows from five bytes to nine and carries the centred sticks as well.
  EXPECT_EQ((Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}),
            exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}), exchange({0x01, 0x43, 0, 0, 0, 0, 0, 0, 0}))
      << "0x43 inside configuration mode answers zeros and leaves it";
  EXPECT_EQ(0x41, exchange({0x01, 0x42, 0, 0, 0})[1]);
}

TEST_F(SioTest, ConfigurationAnswersAreTheTable) {
  plug_pad(0, true);
  struct Row {
    u8 cmd;
    Bytes answer;
  };
  // Each answer starts at the id byte; the FF that meets the address byte is added when the
  // expected bytes are built.
  const Row rows[] = {
      {0x45, {0xF3, 0x5A, 0x03, 0x02, 0x01, 0x02, 0x01, 0x00}},
      {0x46, {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
      {0x47, {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
      {0x4C, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
      {0x4D, {0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x4F, {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cmd);
    EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x01, r.cmd})) << "not outside configuration mode";
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
    // Only six of the seven are sent, which makes nine bytes with the three before them. The other
    // commands get FF arguments too, so their rows hold for that argument only.
    const Bytes ff(7, 0xFF);  // the 0x4D argument bytes keep the map
    Bytes sent = {0x01, r.cmd, 0x00};
    sent.insert(sent.end(), ff.begin(), ff.begin() + 6);
    Bytes want = {0xFF};
    want.insert(want.end(), r.answer.begin(), r.answer.end());
    EXPECT_EQ(want, exchange(sent));
    // Leaves configuration mode again, or the check at the top of the next round would get an
    // answer.
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  }
  // Entered once more so that the two FFs below come from the command itself and not from the
  // mode.
  exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x01, 0x48})) << "0x48 is not answered";
}

// 0x44 sets analog and locks it; a host type request waits while the lock
// holds and applies at the first idle byte once the pad is unlocked.
TEST_F(SioTest, ModeCommandSetsAnalogAndLocks) {
  plug_pad(0);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // The fourth byte, 1, selects analog and the fifth, 3, locks it; further down, 2 in the same
  // place unlocks.
  exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
  EXPECT_EQ(1, sio_get_pad_analog(0));
  // Outside configuration mode the id shows the pad type again, 73 or 41, where it would otherwise
  // be F3.
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  sio_request_pad_type(0, 0);
  EXPECT_EQ(0x73, exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})[1]) << "locked: the request waits";
  exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  exchange({0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0});  // unlock (drops the request)
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  sio_request_pad_type(0, 0);
  EXPECT_EQ(1, sio_get_pad_analog(0)) << "a request waits for the next idle byte";
  // The address byte 01 is the idle byte that applies the request, so the id in this same exchange
  // is already 41.
  EXPECT_EQ(0x41, exchange({0x01, 0x42, 0, 0, 0})[1]);
}

TEST_F(SioTest, RumbleMapMakesPollBytesDriveTheMotors) {
  plug_pad(0);
  // Starting at 9 shows that the call really stores a zero and does not just leave the variable
  // alone.
  u8 small = 9, large = 9;
  exchange({0x01, 0x42, 0x00, 0x40, 0x80});
  EXPECT_EQ(0, sio_get_pad_rumble(0, &small, &large)) << "unmapped: no motor byte";
  EXPECT_EQ(0, small);
  exchange({0x01, 0x43, 0x00, 0x01, 0x00});
  // Map entries line up with poll bytes: 00 gives the fourth byte to the small motor, 01 gives the
  // fifth to the large one, and FF leaves a byte unmapped.
  exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  exchange({0x01, 0x42, 0x00, 0x01, 0x80});
  EXPECT_EQ(0x80, sio_get_pad_rumble(0, &small, &large));
  EXPECT_EQ(0x01, small);
  sio_set_pad_connected(0, 0);
  EXPECT_EQ(0, sio_get_pad_rumble(0, &small, &large)) << "unplugging stops the motors";
}

TEST_F(SioTest, PlainDigitalPadAnswersOnlyPolls) {
  plug_pad(0, false, false);
  EXPECT_EQ((Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}), exchange({0x01, 0x42, 0, 0, 0}));
  // 0x43 is refused too, so this pad cannot be brought into configuration mode.
  for (u8 cmd : {0x43, 0x44, 0x45, 0x4D}) EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x01, cmd}));
}

TEST_F(SioTest, LegacyConfigurationAnswersOutsideConfigMode) {
  plug_pad(0);
  sio_set_legacy_cfg(1);
  // The fifth answer byte is 00 here because the pad is digital; the analog pad in the table test
  // gives 01.
  EXPECT_EQ((Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x02, 0x00, 0x02, 0x01, 0x00}),
            exchange({0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}));
  exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(0x41, exchange({0x01, 0x42, 0, 0, 0})[1]) << "0x43's argument does not change the mode";
  EXPECT_EQ(1, sio_get_legacy_cfg());
}

TEST_F(SioTest, HostCallsIgnoreBadSlotsAndAnswerDefaults) {
  sio_set_pad_state_slot(2, 0);
  sio_set_pad_connected(-1, 1);
  // -1 lies outside the 16-bit button range, so it cannot be mistaken for a real state.
  EXPECT_EQ(-1, sio_get_pad_buttons_slot(2));
  EXPECT_EQ(0xFFFF, sio_get_pad_buttons());
  EXPECT_EQ(0, sio_get_pad_connected(5));
  u8 st[4] = {};
  sio_get_pad_sticks(7, st);
  EXPECT_EQ((Bytes{0x80, 0x80, 0x80, 0x80}), Bytes(st, st + 4));
  sio_set_pad_analog(0, 1, 1, 2, 3, 4);
  sio_request_pad_type(0, 1);
  sio_get_pad_sticks(0, st);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(st, st + 4));
  // Both slots end up plugged in and digital, although slot 0 was made analog just above, and no
  // exchange is needed for that.
  sio_netplay_canonicalize_session_pads(2);
  EXPECT_EQ(1, sio_get_pad_connected(0));
  EXPECT_EQ(1, sio_get_pad_connected(1));
  EXPECT_EQ(0, sio_get_pad_analog(0));
  EXPECT_EQ(0, sio_pad_on_multitap(0));
}

}  // namespace
