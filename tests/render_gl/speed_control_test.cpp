#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "frontend/frontend_globals.h"
#include "platform/env.h"
#include "render_gl/speed_control.h"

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

}  // namespace
