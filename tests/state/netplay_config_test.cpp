// Netplay settings from the environment, pad normalisation, the Start
// diagnostics' switches and the frontend glue's offline answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "state/netplay_frontend_glue.h"
#include "state/psx_netplay.h"

namespace {

// Each variable a test here sets must be in this list: clear removes only these, and one left out
// would leak into later tests.
const char* const kVars[] = {"PSX_NETPLAY",      "PSX_NET_SLOT",        "PSX_NET_SLOTS",
                             "PSX_NET_INPUT_PLAYER", "PSX_NET_DELAY",   "PSX_NET_PREDICTION",
                             "PSX_NET_SESSION_ID", "PSX_NET_BIND",      "PSX_NET_PEER",
                             "PSX_NET_TRANSPORT", "PSX_NET_FORCE_TURN", "PSX_NET_MODE",
                             "PSX_START_BISECT",  "PSX_START_CONSUMER"};

class NetplayConfig : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps settings from the caller's shell out of the first test.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
    // The diagnostics read their switches once and remember them, so removing the variables alone
    // would leave the old answer in force.
    psx_netplay_diag_reset_for_tests();
  }
  // Defaults go in first, because the environment step changes only what it finds set.
  static PsxNetplayConfig from_env() {
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    return c;
  }
};

TEST_F(NetplayConfig, EnvironmentOverridesAndItsRefusals) {
  PsxNetplayConfig c = from_env();
  EXPECT_EQ(0, c.enabled);
  EXPECT_STREQ("127.0.0.1:7777", c.bind) << "loopback unless the user names another address";
  struct Case {
    const char* var;
    const char* value;
    // A pointer to member lets one table check different settings; the loop reads it with
    // from_env().*k.field.
    int PsxNetplayConfig::*field;
    int want;
  };
  // Spelling must match exactly: "ICE" selects transport 1 but "Ice" leaves 0, and "rb" selects
  // mode 1 but "RB" leaves 0. An empty delay gives 2, not 0.
  const Case cases[] = {
      {"PSX_NETPLAY", "1", &PsxNetplayConfig::enabled, 1},
      {"PSX_NETPLAY", "0", &PsxNetplayConfig::enabled, 0},
      {"PSX_NETPLAY", "", &PsxNetplayConfig::enabled, 0},
      {"PSX_NET_TRANSPORT", "Ice", &PsxNetplayConfig::transport, 0},
      {"PSX_NET_TRANSPORT", "ICE", &PsxNetplayConfig::transport, 1},
      {"PSX_NET_TRANSPORT", "lan", &PsxNetplayConfig::transport, 2},
      {"PSX_NET_MODE", "rb", &PsxNetplayConfig::mode, 1},
      {"PSX_NET_MODE", "RB", &PsxNetplayConfig::mode, 0},
      {"PSX_NET_MODE", "rollback", &PsxNetplayConfig::mode, 1},
      {"PSX_NET_DELAY", "7", &PsxNetplayConfig::delay, 7},
      {"PSX_NET_DELAY", "", &PsxNetplayConfig::delay, 2},
      {"PSX_NET_FORCE_TURN", "yes", &PsxNetplayConfig::force_turn, 1},
      {"PSX_NET_SLOT", "1", &PsxNetplayConfig::slot, 1},
  };
  for (const Case& k : cases) {
    clear();
    setenv(k.var, k.value, 1);
    EXPECT_EQ(k.want, from_env().*k.field) << k.var << "=" << k.value;
  }
  clear();
  setenv("PSX_NET_MODE", "rb", 1);
  setenv("PSX_NET_MODE", "delay-sync", 1);
  EXPECT_EQ(0, from_env().mode);
  // Longer than the peer field takes: the first 63 characters are kept.
  const std::string long_peer(100, 'p');
  setenv("PSX_NET_PEER", long_peer.c_str(), 1);
  // Above 2147483647, so this fails if the id is parsed or stored as a signed 32-bit number.
  setenv("PSX_NET_SESSION_ID", "4000000000", 1);
  c = from_env();
  EXPECT_EQ(std::string(63, 'p'), c.peer);
  EXPECT_EQ(4000000000u, c.session_id);
  psx_netplay_apply_env(nullptr);
}

TEST_F(NetplayConfig, PadNormalisationDeadZone) {
  struct Case {
    u8 lx, analog, want;
  };
  // The zone around the centre 128 reaches 23 either way, both ends included: 105 and 151 become
  // 0x80, while 104 (0x68) and 152 pass unchanged. The last case is a digital pad, whose sticks
  // are centred whatever they hold.
  for (const Case& k : {Case{0x70, 1, 0x80}, Case{0x68, 1, 0x68}, Case{105, 1, 0x80},
                        Case{151, 1, 0x80}, Case{152, 1, 152}, Case{0x00, 0, 0x80}}) {
    // The last field, valid, starts at 0 so that the check below proves the call sets it.
    PsxNetPad p{0xFFFF, k.lx, 0x10, 0xF0, 0x97, k.analog, 0};
    psx_netplay_normalize_pad(&p);
    EXPECT_EQ(k.want, p.lx) << int(k.lx);
    EXPECT_EQ(1, p.valid);
    if (!k.analog) {
      EXPECT_EQ(0x80, p.ly);
      EXPECT_EQ(0x80, p.rx);
      EXPECT_EQ(0x80, p.ry);
    } else {
      EXPECT_EQ(0x10, p.ly);
      EXPECT_EQ(0xF0, p.rx);
      EXPECT_EQ(0x80, p.ry) << "0x97 is within the dead zone";
    }
  }
  psx_netplay_normalize_pad(nullptr);
}

TEST_F(NetplayConfig, StartSwitchesNeedExactlyOneAndNoticeOnce) {
  setenv("PSX_START_BISECT", "1x", 1);
  EXPECT_EQ(0, psx_start_bisect_enabled());
  // Also drops the remembered "off" answer; without that the next setenv would have no effect.
  clear();
  setenv("PSX_START_BISECT", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, psx_start_bisect_enabled());
  EXPECT_EQ(1, psx_start_bisect_enabled());
  // The null path is printed as "?" and the -1 as deb=na; the other numbers appear in the order
  // they are passed.
  psx_start_bisect_log(nullptr, 7, 1, 0, -1, 1, 0, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("korvalith: start-bisect ON (PSX_START_BISECT=1"));
  // Counts the notices by searching again from one character past each hit. Two enabled calls must
  // leave one.
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (size_t p = err.find("start-bisect ON"); p != std::string::npos; p = err.find("start-bisect ON", p + 1)) ++n;
    return n;
  }());
  EXPECT_NE(std::string::npos,
            err.find("korvalith: start-bisect n=1 mode=offline path=? wall_ms="));
  EXPECT_NE(std::string::npos, err.find(" sim=7 sdl=1 cap=0 deb=na sio=1 latch=0 tip_hold=0 resim=0\n"));
}

TEST_F(NetplayConfig, StartConsumerPrintsEdgesPerSlot) {
  EXPECT_EQ(0u, psx_start_consumer_offline_frame()) << "off";
  setenv("PSX_START_CONSUMER", "1", 1);
  psx_netplay_diag_reset_for_tests();  // the switch is read once
  testing::internal::CaptureStderr();
  EXPECT_EQ(1u, psx_start_consumer_offline_frame());
  psx_start_consumer_note(0, 1, 0xFFFF);  // first note: "-"
  psx_start_consumer_note(0, 1, 0xFFFF);  // same sim, no change: nothing
  // Pad bits are 0 while pressed: 0xFFF7 clears bit 3, which is Start. A changed button prints
  // even within the same sim frame.
  psx_start_consumer_note(0, 1, 0xFFF7);  // same sim, Start pressed: printed
  psx_start_consumer_note(0, 2, 0xFFFF);  // released
  psx_start_consumer_note(2, 2, 0xFFFF);  // slots 0 and 1 only
  const std::string err = testing::internal::GetCapturedStderr();
  // The number n counts printed lines, not calls: five notes give three lines, as the repeat and
  // slot 2 print nothing.
  EXPECT_NE(std::string::npos, err.find("n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff"));
  EXPECT_NE(std::string::npos, err.find("n=2 mode=offline sim=1 slot=0 start=1 edge=↓ buttons=fff7"));
  EXPECT_NE(std::string::npos, err.find("n=3 mode=offline sim=2 slot=0 start=0 edge=↑ buttons=ffff"));
  EXPECT_EQ(std::string::npos, err.find("n=4 "));
}

TEST(NetplayGlue, OfflineAnswers) {
  // Rounded to whole milliseconds and held between 8 and 33: 16.7 gives 17, 50.0 is cut to 33 and
  // 5.0 is raised to 8.
  EXPECT_EQ(17, netplay_hold_interval_ms(16.7));
  EXPECT_EQ(33, netplay_hold_interval_ms(50.0));
  EXPECT_EQ(8, netplay_hold_interval_ms(5.0));
  EXPECT_EQ(0, netplay_sdl_start_held(2));
  EXPECT_EQ(0u, netplay_note_present()) << "no session: nothing timed";
  EXPECT_EQ(0, netplay_present_gaps(nullptr));
}

}  // namespace
