// The netplay, rollback, rewind and lobby interface of a build without a
// netplay transport: every answer means "no session".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/psx_netplay_sched.h"
#include "state/psx_rewind.h"

// Calls the netplay, scheduler, rewind and lobby functions directly and checks the fixed answer
// each one gives. Output parameters and buffers are filled with marker values first, so a check
// can tell a written result from one left alone. The tests need no set-up or order; the one thing
// changed outside them is an environment variable, which the last test removes again.
TEST(NetplayInterface, NoSessionAnswers) {
  EXPECT_EQ(psx_netplay_active(), 0);
  EXPECT_EQ(psx_netplay_start(nullptr), -1);
  EXPECT_EQ(psx_netplay_local_slot(), -1);
  EXPECT_EQ(psx_netplay_input_delay(), 2);
  EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500);
  EXPECT_EQ(psx_netplay_poll_admit(), 1);
  EXPECT_STREQ(psx_netplay_transport_name(), "none");
  EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0u);
  EXPECT_EQ(np_sched_wire_for_sim(77), 77u);
  EXPECT_EQ(psx_lobby_connect(), -1);
  EXPECT_STREQ(psx_lobby_game_version(), "dev");
  EXPECT_EQ(psx_rewind_is_open(), 0);

  // Starts at 0 so that 0xFFFF proves the output was written although the call returns 0; pad bits
  // are active low, so this means no button held.
  u16 buttons = 0;
  EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
  EXPECT_EQ(buttons, 0xFFFF);
  u32 tick = 5, local = 6, remote = 7;
  EXPECT_EQ(psx_netplay_input_desync(&tick, &local, &remote), 0);
  EXPECT_EQ(tick + local + remote, 18u) << "outputs untouched";
  u32 null_pc = 0x1234;
  EXPECT_EQ(psx_netplay_rb_recover_null_pc(nullptr, &null_pc), 0);
  EXPECT_EQ(null_pc, 0x1234u);
  const char* reason = nullptr;
  EXPECT_EQ(np_sched_on_remote_miss(0, 0, 0, 0, 0, &reason), 1);
  EXPECT_STREQ(reason, "stub");
  // A non-null start value that is never read through; it only shows that the call sets the
  // pointer to null.
  const u32* px = reinterpret_cast<const u32*>(&reason);
  int w = 9, h = 9;
  EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w + h, 0);
}

TEST(NetplayInterface, TextsCutToTheirBuffers) {
  char text[8];
  u32 sim = 9;
  int lead = 9;
  // The fill leaves no terminator, so each text must bring its own: size 2 cuts "off" to "o".
  std::memset(text, 'x', sizeof text);
  psx_netplay_admit_wait_info(text, 2, &sim, &lead);
  EXPECT_STREQ(text, "o");
  EXPECT_EQ(sim, 0u);
  EXPECT_EQ(lead, 0);
  psx_netplay_admit_wait_info(text, 1, nullptr, nullptr);
  EXPECT_STREQ(text, "");
  psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
  EXPECT_STREQ(text, "off");

  char bios[16];
  std::memset(bios, 'x', sizeof bios);
  // "openbios" needs 8 characters and a terminator, so size 8 is refused with the buffer
  // untouched.
  EXPECT_EQ(psx_lobby_settle_session_bios(bios, 8), -1);
  EXPECT_EQ(bios[0], 'x');
  EXPECT_EQ(psx_lobby_settle_session_bios(bios, 9), 0);
  EXPECT_STREQ(bios, "openbios");
}

TEST(NetplayInterface, LoopbackDefaults) {
  PsxNetplayConfig c;
  std::memset(&c, 0x55, sizeof c);
  psx_netplay_config_defaults(&c);
  EXPECT_STREQ(c.bind, "127.0.0.1:7777");
  EXPECT_EQ(c.slots, 2);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.delay, 2);
  EXPECT_EQ(c.prediction, 4);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_STREQ(c.peer, "");

  // An empty value counts as unset.
  setenv("PSX_NET_LOBBY_URL", "", 1);
  const std::string fallback = psx_lobby_default_url();
  EXPECT_NE(fallback.find("127.0.0.1:8765"), std::string::npos) << fallback;
  setenv("PSX_NET_LOBBY_URL", "ws://lobby.example:9000/", 1);
  EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.example:9000/");
  unsetenv("PSX_NET_LOBBY_URL");
}
