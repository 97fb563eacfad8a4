#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/mdec.h"
#include "input/players.h"
#include "input/sio.h"
#include "platform/env.h"
#include "render_gl/frame_pacing.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "render_gl/speed_control.h"
#include "render_gl/vblank_step.h"
#include "state/psx_selfcheck.h"

namespace {

class SpeedControl : public ::testing::Test {
 protected:
  void SetUp() override {
    speed_control_reset_for_tests();
    g_turbo_loads_enabled = 1;
    g_turbo_load_release_frames = 6;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_audio_sink_enabled = 0;
    g_fmv_skip_no_xa = 0;
    g_fmv_skip_no_xa_hold = 4;
    g_frame_period_ms = 1000.0 / 59.94;
  }
  void TearDown() override {
    unsetenv("PSX_FAST_FORWARD_SPEED");
    g_turbo_loads_enabled = 0;
    speed_control_reset_for_tests();
  }
};

TEST_F(SpeedControl, LoadAccelerationStartsOnTheFourthLoadingVblankWithASixVblankTail) {
  std::vector<int> active;
  for (int i = 0; i < 6; ++i) active.push_back(load_accel_update(1));
  EXPECT_EQ(active, (std::vector<int>{0, 0, 0, 1, 1, 1}));
  active.clear();
  for (int i = 0; i < 8; ++i) active.push_back(load_accel_update(0));
  EXPECT_EQ(active, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0}));
  // Loading again during a tail accelerates at once.
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(0);
  EXPECT_EQ(load_accel_update(1), 1);
  g_turbo_loads_enabled = 0;
  EXPECT_EQ(load_accel_update(1), 0);
}

TEST_F(SpeedControl, UnderLoadAccelerationOneVblankInThirtyIsShown) {
  int shown = 0;
  for (int i = 0; i < 90; ++i) {
    double wait = -1;
    if (!load_accel_present_step(&wait)) ++shown;
    EXPECT_EQ(wait, 0);  // a wall multiplier of 1 or less paces nothing
  }
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(g_turbo_loads_frames, 90u);
  g_turbo_load_wall_multiplier = 4;
  double wait = 0;
  load_accel_present_step(&wait);
  EXPECT_DOUBLE_EQ(wait, g_frame_period_ms / 4);
}

TEST_F(SpeedControl, FastForwardSpeeds) {
  struct Row {
    const char* env;
    int value;
    int divisor;
    double wait_div;  // 0 = no wait
  };
  const Row rows[] = {{"3", 3, 2, 3}, {"8", 8, 4, 8}, {"max", -1, 4, 0},
                      {"1", 4, 2, 4}, {"20", 4, 2, 4}, {nullptr, 4, 2, 4}};
  for (const Row& r : rows) {
    speed_control_reset_for_tests();
    if (r.env)
      setenv("PSX_FAST_FORWARD_SPEED", r.env, 1);
    else
      unsetenv("PSX_FAST_FORWARD_SPEED");
    std::vector<int> shown;
    for (int i = 0; i < 8; ++i) {
      const FastForwardStep s = fast_forward_step(1);
      shown.push_back(!s.skip);
      if (r.wait_div > 0)
        EXPECT_DOUBLE_EQ(s.wait_ms, g_frame_period_ms / r.wait_div) << r.env;
      else
        EXPECT_EQ(s.wait_ms, 0) << r.env;
    }
    EXPECT_EQ(manual_fast_forward_multiplier(), r.value) << (r.env ? r.env : "unset");
    int presented = 0;
    for (int v : shown) presented += v;
    EXPECT_EQ(presented, 8 / r.divisor) << (r.env ? r.env : "unset");
    EXPECT_EQ(shown[r.divisor - 1], 1) << "every divisor-th vblank is shown";
  }
  // Releasing the key restarts the count.
  EXPECT_EQ(fast_forward_step(0).held, 0);
}

TEST_F(SpeedControl, MovieSkipHoldsFourVblanksAfterTheLastFrameWithXaAudio) {
  // New movie frames with XA audio on vblanks 1..3, then none.
  const int counts[] = {1, 2, 3, 3, 3, 3, 3, 3};
  std::vector<int> acts;
  for (int c : counts) acts.push_back(movie_skip_decide(c, 1));
  EXPECT_EQ(acts, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0}));
  // New frames without XA, without the option, wear the hold down.
  speed_control_reset_for_tests();
  acts.clear();
  for (auto [count, xa] : {std::pair{1, 1}, {2, 0}, {3, 0}, {3, 1}, {3, 1}})
    acts.push_back(movie_skip_decide(count, xa));
  EXPECT_EQ(acts, (std::vector<int>{1, 0, 0, 1, 0}));
  // Without XA the skip needs the option, and holds as long as it says.
  speed_control_reset_for_tests();
  EXPECT_EQ(movie_skip_decide(1, 0), 0);
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_no_xa_hold = 10;
  EXPECT_EQ(movie_skip_decide(2, 0), 1);
  int held = 0;
  while (movie_skip_decide(2, 0)) ++held;
  EXPECT_EQ(held, 9);  // the hold of 10 counts down to 0
}

TEST_F(SpeedControl, MovieSkipShowsOneVblankInThirty) {
  int shown = 0;
  for (int i = 0; i < 60; ++i) shown += movie_present_skip_step(1) ? 0 : 1;
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(movie_present_skip_step(0), 0);
}

TEST_F(SpeedControl, AudioReturnsEightVblanksAfterAMovieSkipWithAFadeIn) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(audio_gate_step(0, 1), 1);
  EXPECT_EQ(s_audio_gate, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(audio_gate_step(0, 0), 1) << "hang-over vblank " << i;
  EXPECT_EQ(sdl_audio_fadein_left, 0);
  EXPECT_EQ(audio_gate_step(0, 0), 0);
  EXPECT_EQ(sdl_audio_fadein_left, kAudioFadeFrames);
  EXPECT_EQ(kAudioFadeFrames, 1764);
  EXPECT_EQ(g_audio_unmute_resync, 1);
  EXPECT_EQ(s_audio_gate, 0);
}

TEST_F(SpeedControl, TurboSinkSwallowsAudioAndFadesBackIn) {
  g_turbo_audio_sink_enabled = 1;
  EXPECT_EQ(audio_gate_step(1, 0), 2);
  EXPECT_EQ(g_turbo_audio_sink_active, 1);
  EXPECT_EQ(audio_gate_step(0, 0), 0);
  EXPECT_EQ(g_turbo_audio_sink_active, 0);
  EXPECT_EQ(sdl_audio_fadein_left, 1764);
  EXPECT_EQ(g_audio_unmute_resync, 1);
}

// One decoded movie frame: a decode command of one parameter word.
void decode_one_movie_frame() {
  mdec_write(0x1F801820, 0x20000001);
  mdec_write(0x1F801820, 0xFE00FE00);
}

// Without a movie table the skip holds Start on pad 1, and only there, in
// every vblank it acts; with a table it lowers the movie's frame total and
// leaves the pads alone.
TEST_F(SpeedControl, MovieAutoSkipPressesStartOnPadOneWithoutATable) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;  // no XA stream in this test
  g_fmv_skip_total_table = 0;
  mdec_init();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    sio_set_pad_state_slot(0, 0xFFFF);  // the pads as sampled this vblank
    sio_set_pad_state_slot(1, 0xFFFF);
    decode_one_movie_frame();
    ASSERT_EQ(movie_autoskip_step(), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
  }

  u8* ram = memory_get_ram_ptr();
  ram[0x0F00] = 3;  // the movie playing
  ram[0x1006] = ram[0x1007] = 0;
  g_fmv_skip_total_table = static_cast<int>(0x80001000u);
  g_fmv_skip_movie_id = static_cast<int>(0x80000F00u);
  g_fmv_skip_end_total = 0x1234;
  sio_set_pad_state_slot(0, 0xFFFF);
  decode_one_movie_frame();
  ASSERT_EQ(movie_autoskip_step(), 1);
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
  EXPECT_EQ(ram[0x1006] | ram[0x1007] << 8, 0x1234);
  g_auto_skip_fmv = 0;
  g_fmv_skip_total_table = g_fmv_skip_movie_id = g_fmv_skip_end_total = 0;
}

// While the self-check records or replays, a movie is not skipped (and no
// load is accelerated): the guest must see what it saw when recorded.
TEST_F(SpeedControl, NoMovieSkipWhileTheSelfCheckRecordsOrReplays) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_total_table = 0;
  mdec_init();
  for (int phase : {3, 4, 5}) {
    SCOPED_TRACE(phase);
    psx_selfcheck_set_phase_for_tests(phase);
    sio_set_pad_state_slot(0, 0xFFFF);
    decode_one_movie_frame();
    EXPECT_EQ(movie_autoskip_step(), 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(load_accel_update(1), 0);
  }
  psx_selfcheck_reset_for_tests();
  decode_one_movie_frame();
  EXPECT_EQ(movie_autoskip_step(), 1) << "and once it is off, it is";
  g_auto_skip_fmv = 0;
}

// Whole vblank steps without a window (nothing is drawn, and the Turbo key
// needs no focus). Each pacing wait moves the pacer's deadline by its own
// period. A step starts one period late: inside the pacer's catch-up window
// (twelve of its waits, even for an eighth of a period), so every wait
// returns at once and how far the deadline moved counts the waits made,
// whatever the clock does.
class StepPacing : public SpeedControl {
 protected:
  void SetUp() override {
    SpeedControl::SetUp();
    g_turbo_loads_enabled = 0;
    g_auto_skip_fmv = 0;
    g_headless = 0;
    sdl_window = nullptr;
    fntrace_set_game_range(0x80010000, 0);  // the game has not started
    gr_set_backend(0);
    gpu_init();
    g_frame_period_ms = 2000;
  }
  void TearDown() override {
    keys()[SDL_SCANCODE_TAB] = 0;
    host_osd_reset_for_tests();  // the turbo message would darken later pictures
    s_frame_pacer.deadline = 0;
    g_frame_period_ms = 1000.0 / 59.94;
    SpeedControl::TearDown();
  }
  // SDL's own key-state array: with the dummy video driver no event
  // changes it, so a key set here stays held.
  static u8* keys() { return const_cast<u8*>(SDL_GetKeyboardState(nullptr)); }
  static u64 ticks(double ms) {
    return static_cast<u64>(ms / 1000.0 * static_cast<double>(psx_host_perf_frequency()));
  }
  static u64 step() {
    const u64 start = psx_host_perf_counter() - ticks(g_frame_period_ms);
    s_frame_pacer.deadline = start;
    sdl_vblank_present();
    return s_frame_pacer.deadline - start;
  }
};

// A fast-forward vblank that is shown was paced by fast forward (or, at
// max, needs no pacing at all): the regular wait does not follow.
TEST_F(StepPacing, FastForwardVblanksAreNotPacedTwice) {
  struct {
    const char* speed;
    int divisor;
    double wait_div;  // 0: no wait
  } rows[] = {{"3", 2, 3}, {"8", 4, 8}, {"max", 4, 0}};
  keys()[SDL_SCANCODE_TAB] = 1;  // the Turbo key
  for (const auto& r : rows) {
    SCOPED_TRACE(r.speed);
    speed_control_reset_for_tests();
    setenv("PSX_FAST_FORWARD_SPEED", r.speed, 1);
    const u64 wait = r.wait_div > 0 ? ticks(g_frame_period_ms / r.wait_div) : 0;
    for (int i = 0; i < 2 * r.divisor; ++i) {
      const u64 moved = step();
      const bool shown = vblank_step_result().tail_skip == 0;
      EXPECT_EQ(shown, (i + 1) % r.divisor == 0) << "vblank " << i;
      EXPECT_EQ(moved, wait) << "vblank " << i << (shown ? " (shown)" : "");
    }
  }
}

// Movie auto-skip through whole vblank steps, headless and not: the pads
// are fed first and the skip then holds Start on port 1, so that is what the
// guest reads after every vblank that ends without a present. The one
// vblank in 30 that is presented samples the host's pads again after its
// wait (here Cross held on the keyboard). Port 2 never gets Start.
TEST_F(StepPacing, MovieAutoSkipHoldsStartForTheGuestThroughWholeSteps) {
  g_frame_period_ms = 0;  // no pacing wait
  const int low_latency = g_low_latency_input;
  g_low_latency_input = 1;
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;  // no XA stream here
  g_fmv_skip_no_xa_hold = 4;
  g_fmv_skip_total_table = 0;
  const int kind = g_players[0].kind;
  g_players[0].kind = kDeviceKeyboard;
  keys()[SDL_SCANCODE_X] = 1;  // Cross
  for (int headless : {1, 0}) {
    SCOPED_TRACE(headless ? "headless" : "without a window");
    speed_control_reset_for_tests();
    g_headless = headless;
    mdec_init();
    sio_set_pad_state_slot(1, 0xFFFF);
    const int host = headless ? 0xFFFF : 0xBFFF;
    // A movie frame decoded in each of 60 vblanks, then none: the skip holds
    // three more vblanks.
    for (int i = 0; i < 66; ++i) {
      SCOPED_TRACE(i);
      if (i < 60) decode_one_movie_frame();
      sio_set_pad_state_slot(0, 0);  // what the guest's last frame saw
      sdl_vblank_present();
      const bool skipping = i < 63;
      const bool presented = !headless && (!skipping || i % 30 == 29);
      EXPECT_EQ(vblank_step_result().tail_skip, presented ? 0 : 1);
      EXPECT_EQ(sio_get_pad_buttons_slot(0), skipping && !presented ? 0xFFF7 : host);
      EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    }
  }
  keys()[SDL_SCANCODE_X] = 0;
  g_players[0].kind = kind;
  g_low_latency_input = low_latency;
  g_headless = 0;
  g_auto_skip_fmv = 0;
  g_fmv_skip_no_xa = 0;
}

// Under load acceleration with a wall multiplier each vblank waits a
// quarter period; the one vblank in 30 that is shown waits no more.
TEST_F(StepPacing, LoadAccelerationVblanksAreNotPacedTwice) {
  g_turbo_load_wall_multiplier = 4;
  const u32 shell = psx_bios_image.shell_entry;
  psx_bios_image.shell_entry = 0xBFC06FF0;
  psx_bios_hle_configure(0, 1);  // boot turbo: until the game starts
  ASSERT_EQ(psx_bios_hle_boot_turbo_active(), 1);
  int shown = 0;
  for (int i = 0; i < 30; ++i) {
    const u64 moved = step();
    shown += vblank_step_result().tail_skip == 0 ? 1 : 0;
    EXPECT_EQ(moved, ticks(g_frame_period_ms / 4)) << "vblank " << i;
  }
  EXPECT_EQ(shown, 1);
  // Without acceleration the same step paces one whole period.
  psx_bios_hle_configure(0, 0);
  psx_bios_image.shell_entry = shell;
  g_turbo_load_wall_multiplier = 0;
  EXPECT_EQ(step(), ticks(g_frame_period_ms));
  EXPECT_EQ(vblank_step_result().tail_skip, 0);
}

}  // namespace
