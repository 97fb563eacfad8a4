/*
 * Checks when the display's vsync, rather than the guest's own frame period, paces presentation.
 * Each test feeds made-up times and refresh rates to host_display_cadence_update, then reads back
 * the shared globals it changes and the ownership and swap interval derived from them.
 */
#include <gtest/gtest.h>

#include "frontend/frontend_globals.h"
#include "render_gl/display_cadence.h"

namespace {

class Cadence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both periods start equal; an update may move g_frame_period_ms to the panel's period, while
    // the guest period stays as the reference to return to.
    g_guest_frame_period_ms = g_frame_period_ms = 1000.0 / 59.94;
    g_host_refresh_hz = 0;
    g_host_refresh_display_idx = -1;
    g_host_refresh_last_probe_ms = 0;
    g_video_vsync = 1;
    g_frame_interpolation = 0;
    g_present_vsync_disabled = 0;
    g_netplay_vsync_forced_off = 0;
  }
  // The globals outlive the fixture, so the defaults are put back for whatever test runs next.
  void TearDown() override { SetUp(); }
};

TEST_F(Cadence, SixtyHertzPanelPacesNtscToThePanel) {
  EXPECT_EQ(host_display_cadence_update(1, 1, 5000, 0, 60.0), 1);
  EXPECT_NEAR(g_frame_period_ms, 16.6667, 0.0001);
  EXPECT_EQ(present_vsync_owns_cadence(), 1);
  EXPECT_EQ(psx_present_vsync_owns_cadence(), 1);
  EXPECT_EQ(present_effective_swap_interval(), 1);
  g_video_vsync = -1;  // adaptive
  EXPECT_EQ(present_effective_swap_interval(), -1);
  g_frame_interpolation = 1;  // blending paces itself
  EXPECT_EQ(present_effective_swap_interval(), 0);
}

TEST_F(Cadence, MismatchedPanelKeepsGuestPacing) {
  host_display_cadence_update(1, 1, 5000, 0, 144.0);
  EXPECT_DOUBLE_EQ(g_frame_period_ms, 16.683350016683352);
  EXPECT_EQ(present_effective_swap_interval(), 0);
  g_guest_frame_period_ms = g_frame_period_ms = 20.0;  // PAL on a 50 Hz panel
  host_display_cadence_update(1, 1, 7000, 0, 50.0);
  EXPECT_DOUBLE_EQ(g_frame_period_ms, 20.0);
  EXPECT_EQ(present_vsync_owns_cadence(), 1);
}

TEST_F(Cadence, SmallChangesAreIgnoredAndProbesAreRateLimited) {
  host_display_cadence_update(1, 1, 5000, 0, 60.0);
  EXPECT_EQ(host_display_cadence_update(0, 0, 6000, 0, 60.04), 0);  // jitter
  EXPECT_DOUBLE_EQ(g_host_refresh_hz, 60.0);
  // The ignored reading at 6000 still counted as a probe: 6500 is 1500 ms after the first one but
  // only 500 ms after that.
  EXPECT_EQ(host_display_cadence_update(0, 0, 6500, 0, 75.0), 0);  // within a second of the last probe
  EXPECT_EQ(host_display_cadence_update(0, 0, 7100, 0, 75.0), 1);
  EXPECT_DOUBLE_EQ(g_host_refresh_hz, 75.0);
  // 75 Hz does not match 59.94, so the earlier 16.6667 ms period is undone.
  EXPECT_DOUBLE_EQ(g_frame_period_ms, g_guest_frame_period_ms);
  EXPECT_EQ(host_display_cadence_update(0, 1, 7200, 1, 60.0), 1);  // another display: at once
  EXPECT_EQ(g_host_refresh_display_idx, 1);
  EXPECT_EQ(host_display_cadence_update(0, 0, 9000, 1, 0), 1);  // unknown rate
  EXPECT_EQ(g_host_refresh_hz, 0);
  EXPECT_EQ(present_vsync_owns_cadence(), 0);
}

TEST_F(Cadence, SlowPresentsOrNetplayEndVsyncOwnership) {
  host_display_cadence_update(1, 1, 5000, 0, 60.0);
  // The switches take effect when ownership is queried, with no further update; each is cleared
  // before the next so it is tested alone.
  g_present_vsync_disabled = 1;
  EXPECT_EQ(present_vsync_owns_cadence(), 0);
  g_present_vsync_disabled = 0;
  g_netplay_vsync_forced_off = 1;
  EXPECT_EQ(present_effective_swap_interval(), 0);
  g_netplay_vsync_forced_off = 0;
  g_video_vsync = 0;
  EXPECT_EQ(present_vsync_owns_cadence(), 0);
}

}  // namespace
