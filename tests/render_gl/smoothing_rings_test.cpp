#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "frontend/frontend_globals.h"
#include "platform/env.h"
#include "render_gl/frame_smoothing.h"
#include "render_gl/present_rings.h"

namespace {

std::vector<u32> picture(u32 colour, size_t n = 64 * 64) { return std::vector<u32>(n, colour); }

class Smoothing : public ::testing::Test {
 protected:
  void SetUp() override {
    g_smooth_60fps = 1;
    smooth_60_reset();
  }
  void TearDown() override {
    smooth_60_reset();
    g_smooth_60fps = 0;
  }
  std::vector<u32> show(std::vector<u32> p, u32 w = 64, u32 h = 64) {
    smooth_60_present(p.data(), w, h, true);
    return p;
  }
};

TEST_F(Smoothing, ThirtyFpsBecomesAAHalfAndHalfB) {
  const u32 A = 0xFF204060, B = 0xFF406080;
  EXPECT_EQ(show(picture(A))[0], A);
  EXPECT_EQ(show(picture(A))[0], A);  // the repeat is shown as it is
  EXPECT_EQ(show(picture(B))[0], 0xFF305070u);
  EXPECT_EQ(show(picture(B))[0], B);
  // Three identical frames: only the change after them is blended.
  show(picture(B));
  const std::vector<u32> c = show(picture(0xFF406082));
  EXPECT_EQ(c[0], 0xFF406081u);
}

TEST_F(Smoothing, SizeChangesAndSceneCutsAreShownUnchanged) {
  show(picture(0xFF000000));
  show(picture(0xFF000000));
  EXPECT_EQ(show(picture(0xFFFFFFFF, 16), 4, 4)[0], 0xFFFFFFFFu) << "a size change restarts";
  show(picture(0xFF000000, 16), 4, 4);
  show(picture(0xFF000000, 16), 4, 4);
  // A cut to a totally different picture is shown unchanged...
  EXPECT_EQ(show(picture(0xFFFFFFFF, 16), 4, 4)[0], 0xFFFFFFFFu);
  // ...while a change of mean 336 after a repeat still blends.
  show(picture(0xFFFFFFFF, 16), 4, 4);
  EXPECT_EQ(show(picture(0xFF8F8F8F, 16), 4, 4)[0], 0xFFC6C6C6u);
}

TEST(FrameBlend, EveryFrameIsAveragedWithTheLastWhenSmoothingIsOff) {
  setenv("PSX_FRAME_BLEND", "1", 1);
  platform::env_reset_cache_for_tests();
  g_smooth_60fps = 0;
  frame_blend_reset();
  std::vector<u32> black(4, 0xFF000000), white(4, 0xFFFFFFFF), big(327681, 0xFFFFFFFF);
  // A frame of another size first: the blend keeps its last frame across
  // tests, and only a frame of the same size is blended with it.
  u32 other = 0xFF123456;
  frame_blend_apply(&other, 1, 1);
  frame_blend_apply(black.data(), 2, 2);
  EXPECT_EQ(black[0], 0xFF000000u);  // first frame kept
  frame_blend_apply(white.data(), 2, 2);
  EXPECT_EQ(white[0], 0xFF7F7F7Fu);
  frame_blend_apply(big.data(), 327681, 1);
  EXPECT_EQ(big[0], 0xFFFFFFFFu) << "frames above 327680 pixels are not blended";
  g_smooth_60fps = 1;
  std::vector<u32> again(4, 0xFF000000);
  frame_blend_apply(again.data(), 2, 2);
  EXPECT_EQ(again[0], 0xFF000000u) << "only the smoothing runs when both are on";
  g_smooth_60fps = 0;
  unsetenv("PSX_FRAME_BLEND");
  platform::env_reset_cache_for_tests();
}

TEST_F(Smoothing, NotAllowedOrDisplayOffResets) {
  const u32 A = 0xFF204060, B = 0xFF406080;
  show(picture(A));
  show(picture(A));
  smooth_60_present(nullptr, 0, 0, false);  // display off
  EXPECT_EQ(show(picture(B))[0], B);
  show(picture(B));
  std::vector<u32> p = picture(A);
  smooth_60_present(p.data(), 64, 64, false);  // kind 1 or 24-bit
  EXPECT_EQ(show(picture(A))[0], A);
  g_smooth_60fps = 0;
  show(picture(A));
  EXPECT_EQ(show(picture(B))[0], B);
}

TEST(PresentRings, SequenceWindow) {
  present_rings_reset_for_tests();
  PresentRingEntry e{};
  EXPECT_EQ(present_ring_get(0, &e), 0);
  for (int i = 0; i < 5000; ++i) present_ring_commit(3, static_cast<u16>(i), 224, 320);
  const u64 total = present_ring_total();
  ASSERT_EQ(total, 5000u);
  ASSERT_EQ(present_ring_get(total - 1, &e), 1);
  EXPECT_EQ(e.a, 4999);
  EXPECT_EQ(e.kind, 3);
  EXPECT_EQ(e.b, 224);
  EXPECT_EQ(present_ring_get(total - 4096, &e), 1);
  EXPECT_EQ(present_ring_get(total - 4097, &e), 0);
  EXPECT_EQ(present_ring_get(total, &e), 0);
  // The fallback patch lands in the ring.
  PresentRingEntry* w = present_ring_commit(2, 320, 240, 427);
  w->kind = 3;
  w->fallback = 1;
  ASSERT_EQ(present_ring_get(present_ring_total() - 1, &e), 1);
  EXPECT_EQ(e.kind, 3);
  EXPECT_EQ(e.fallback, 1);
}

TEST(PresentRings, LoadTransitions) {
  present_rings_reset_for_tests();
  LoadTransitionEntry e{};
  EXPECT_EQ(load_transition_get(0, &e), 0);
  load_transition_record(7, 1234, 70000, 1, 1, 1);
  ASSERT_EQ(load_transition_get(0, &e), 1);
  EXPECT_EQ(e.load_run, 65535);
  EXPECT_EQ(e.frame, 7u);
  EXPECT_EQ(e.ticks_ms, 1234u);
  load_transition_record(8, 1300, 70000, 0, 0, 0);
  ASSERT_EQ(load_transition_get(1, &e), 1);
  EXPECT_EQ(e.load_run, 0) << "0 when not loading";
  for (int i = 0; i < 600; ++i) load_transition_record(i, 0, 0, 0, 0, 0);
  EXPECT_EQ(load_transition_get(0, &e), 0);
  EXPECT_EQ(load_transition_get(load_transition_total() - 512, &e), 1);
}

}  // namespace
