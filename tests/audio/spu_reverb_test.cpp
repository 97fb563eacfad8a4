// Reverb: an impulse through the network, checked against the reflection,
// comb and all-pass formulas step by step; writes disabled; the interrupt
// inside the work area; the work-area start register.
#include <vector>

#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

constexpr u32 kBase = 0x70000;  // work-area start register 0xE000

s32 mul15(s32 a, s32 b) { return (a * b) >> 15; }
s32 sat(s32 v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }

class SpuReverb : public SpuTest {
 protected:
  // A network reduced to its taps: the same-side left reflection (one pole,
  // reflection volume one half, no wall), comb 1 reading it four steps
  // later, and both all-pass stages with volume 0 and distance 0, which pass
  // the comb sum through. The input comes from the CD, fed into the reverb.
  void configure(u16 control) {
    w(kRevStart, kBase / 8);
    const std::pair<u32, u16> regs[] = {
        {0x1F801D84, 0x7FFF}, {0x1F801D86, 0x7FFF},  // output volumes
        {0x1F801DFC, 0x7FFF}, {0x1F801DFE, 0x7FFF},  // input volumes
        {0x1F801DC4, 0x4000},                        // reflection volume
        {0x1F801DC6, 0x7FFF},                        // comb 1 volume
        {0x1F801DD4, 0x0100}, {0x1F801DD6, 0x0200},  // same-side targets
        {0x1F801DE0, 0x0300}, {0x1F801DE2, 0x0300},  // same-side sources
        {0x1F801DE4, 0x0400}, {0x1F801DE6, 0x0500},  // cross targets
        {0x1F801DF0, 0x0300}, {0x1F801DF2, 0x0300},  // cross sources
        {0x1F801DD8, 0x00FF}, {0x1F801DDA, 0x01FF},  // comb 1: one unit behind
        {0x1F801DF4, 0x0600}, {0x1F801DF6, 0x0700},  // all-pass 1
        {0x1F801DF8, 0x0800}, {0x1F801DFA, 0x0900},  // all-pass 2
    };
    for (auto [a, v] : regs) w(a, v);
    w(kCdVolL, 0x7FFF);
    w(kCdVolR, 0x7FFF);
    w(kMainVolL, 0x4000);  // -0x8000
    w(kMainVolR, 0x4000);
    w(kSpuCnt, control);
  }
};

TEST_F(SpuReverb, ImpulseFollowsTheFormulaForTheFirstTaps) {
  configure(kEnable | kReverbWrite | kCdReverb | kCdEnable);
  const s16 impulse[2] = {16384, 0};
  spu_cd_audio_push(impulse, 1);
  constexpr int kFrames = 40;
  const std::vector<s16> out = render(kFrames);

  // Frame 0 holds the input; every odd frame runs one step on the average
  // of two frames' input and outputs the mean of the old and new outputs.
  std::vector<s32> y;  // the reflection written at step k
  s32 hold = 0, rev_out = 0;
  for (int f = 0; f < kFrames; ++f) {
    const s32 rin = f == 0 ? mul15(0x7FFF, 16384) : 0;
    s32 rev;
    if (f % 2 == 0) {
      hold = rin;
      rev = rev_out;
    } else {
      const s32 in = sat((hold + rin) >> 1);
      const s32 li = mul15(in, 0x7FFF);
      const s32 prev = y.empty() ? 0 : y.back();
      y.push_back(sat(prev + mul15(li + 0 - prev, 0x4000)));
      const size_t k = y.size() - 1;
      const s32 comb = k >= 4 ? mul15(0x7FFF, y[k - 4]) : 0;
      const s32 new_out = mul15(sat(sat(comb)), 0x7FFF);
      rev = (rev_out + new_out) >> 1;
      rev_out = new_out;
    }
    const s32 expected = sat(mul15(sat(rin + rev), -0x8000));
    EXPECT_EQ(out[2 * f], expected) << "frame " << f;
    EXPECT_EQ(out[2 * f + 1], 0) << "frame " << f;
  }
  EXPECT_EQ(y[0], 4095);
  EXPECT_EQ(y[1], 2047);
  for (size_t k = 0; k < y.size(); ++k)
    EXPECT_EQ(ram16(kBase + 0x800 + 2 * static_cast<u32>(k)), y[k]) << "reflection, step " << k;
}

TEST_F(SpuReverb, WithWritesDisabledOldReflectionsKeepSounding) {
  // All-pass 2 (volume 0, distance 0) passes what its buffer holds when
  // nothing is written: old reflections there still reach the output.
  configure(kEnable | kCdReverb | kCdEnable);
  std::vector<u8> old(64);
  for (size_t i = 0; i < old.size(); i += 2) old[i + 1] = 0x10;  // 0x1000 each
  put(kBase + 0x4000, old);
  const std::vector<u8> before(ram() + kBase, ram() + 0x80000);
  const std::vector<s16> out = render(20);
  EXPECT_EQ(out[2 * 19], -mul15(0x1000, 0x7FFF)) << "old reflections keep sounding";
  EXPECT_EQ(0, std::memcmp(before.data(), ram() + kBase, before.size())) << "nothing written";
}

TEST_F(SpuReverb, InterruptInsideTheWorkAreaFiresWhenTheReverbReachesIt) {
  w(kIrqAddr, (kBase + 0x4000 + 0x20) / 8);  // all-pass 2 left reaches it at step 16
  configure(kEnable | kIrqEnable);           // reverb writes off
  render(32);
  EXPECT_FALSE(irq9());
  render(2);
  EXPECT_TRUE(irq9());
}

TEST_F(SpuReverb, StartRegisterMovesThePositionAtOnce) {
  configure(kEnable | kReverbWrite);
  render(10);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_current, kBase + 2 * 5);
  w(kRevStart, 0xF000);
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_current, 0x78000u);
  EXPECT_EQ(g.reverb_start, 0x78000u);
}

// A work area of one unit (start 0xFFFF) stays inside its eight bytes.
TEST_F(SpuReverb, SmallestWorkAreaWrapsInsideItself) {
  configure(kEnable | kReverbWrite | kCdReverb | kCdEnable);
  w(kRevStart, 0xFFFF);
  std::vector<s16> loud(2 * 64, 12000);
  spu_cd_audio_push(loud.data(), 64);
  const std::vector<u8> low(ram(), ram() + 0x7FFF8);
  render(64);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_GE(g.reverb_current, 0x7FFF8u);
  EXPECT_LE(g.reverb_current, 0x7FFFEu);
  // Below the work area only the capture buffers change.
  EXPECT_EQ(0, std::memcmp(low.data() + 0x1000, ram() + 0x1000, low.size() - 0x1000));
}

}  // namespace
}  // namespace spu_test
