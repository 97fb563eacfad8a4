// The CD-audio ring between the drive and the mixer.
#include <vector>

#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

// Frame i of a numbered stream: left i, right -i (16-bit wrap).
std::vector<s16> numbered(u32 first, u32 count) {
  std::vector<s16> f(2 * static_cast<size_t>(count));
  for (u32 i = 0; i < count; ++i) {
    // The cast keeps the low 16 bits, so long streams repeat every 65536 frames: frame 40000 holds
    // -25536 on the left and 25536 on the right.
    f[2 * i] = static_cast<s16>(first + i);
    f[2 * i + 1] = static_cast<s16>(-static_cast<s32>(first + i));
  }
  return f;
}

class SpuCdRing : public SpuTest {
 protected:
  // Left channel of the CD capture buffer for the frames rendered from
  // capture position 0.
  static std::vector<s16> captured_left(int n) {
    std::vector<s16> out;
    // A capture buffer holds 512 frames in 0x400 bytes, so this is valid only for n up to 512 and
    // before the position wraps.
    for (int i = 0; i < n; ++i) out.push_back(ram16(2 * static_cast<u32>(i)));
    return out;
  }
};

TEST_F(SpuCdRing, OneSectorQueuesAndPlaysInOrder) {
  const std::vector<s16> sector = numbered(1, 588);
  spu_cd_audio_push(sector.data(), 588);
  EXPECT_EQ(info().cd_frames_queued, 588u);
  w(kSpuCnt, kEnable);  // CD audio off: the ring still drains into the capture buffers
  render(300);
  EXPECT_EQ(info().cd_frames_queued, 288u);
  // 300 frames fit in the buffer without wrapping, so slot i still holds frame i, whose value is i
  // + 1.
  for (int i = 0; i < 300; i += 37) {
    ASSERT_EQ(ram16(2 * static_cast<u32>(i)), i + 1);
    ASSERT_EQ(ram16(0x400 + 2 * static_cast<u32>(i)), -(i + 1));
  }
  const std::vector<s16> more = numbered(589, 10);
  spu_cd_audio_push(more.data(), 10);
  // 288 frames left over plus the 10 new ones: this drains the ring exactly.
  render(298);
  EXPECT_EQ(info().cd_frames_queued, 0u);
  // Frame 597 (the last pushed, 598) landed at capture slot 597 - 512.
  EXPECT_EQ(ram16(2 * (597 - 512)), 598) << "the second push continued where the first ended";
}

TEST_F(SpuCdRing, OversizedPushKeepsTheNewestAndCountsOverflow) {
  const std::vector<s16> big = numbered(0, 400000);
  spu_cd_audio_push(big.data(), 400000);
  // 400000 - 352800 = 47200 frames do not fit, and the oldest are the ones dropped.
  EXPECT_EQ(info().cd_overflow_frames, 47200u);
  EXPECT_EQ(info().cd_frames_queued, 352800u);
  // The push counter takes in only the frames kept, not all 400000 offered.
  EXPECT_EQ(info().cd_push_frames, 352800u);
  w(kSpuCnt, kEnable);
  render(4);
  EXPECT_EQ(captured_left(4), (std::vector<s16>{static_cast<s16>(47200), static_cast<s16>(47201),
                                                static_cast<s16>(47202), static_cast<s16>(47203)}));
}

TEST_F(SpuCdRing, PushIntoAFullRingDropsTheOldest) {
  const std::vector<s16> fill = numbered(0, 352800);
  spu_cd_audio_push(fill.data(), 352800);
  const std::vector<s16> more = numbered(352800, 10);
  spu_cd_audio_push(more.data(), 10);
  EXPECT_EQ(info().cd_overflow_frames, 10u);
  EXPECT_EQ(info().cd_frames_queued, 352800u);
  w(kSpuCnt, kEnable);
  render(2);
  // Frames 0 to 9 made room for the 10 new ones, so playback starts at frame 10.
  EXPECT_EQ(captured_left(2), (std::vector<s16>{10, 11}));
}

TEST_F(SpuCdRing, DisabledSpuDoesNotDrain) {
  const std::vector<s16> f = numbered(0, 100);
  spu_cd_audio_push(f.data(), 100);
  // SPUCNT bit 15 is never set in this test, so rendering must leave the queue alone.
  render(50);
  EXPECT_EQ(info().cd_frames_queued, 100u);
}

TEST_F(SpuCdRing, VolumeScalesAndEmptyRingCountsUnderflow) {
  w(kSpuCnt, kEnable | kCdEnable);
  render(5);
  EXPECT_EQ(info().cd_underflow_frames, 0u) << "nothing was ever pushed";
  const std::vector<s16> f = numbered(1000, 4);
  spu_cd_audio_push(f.data(), 4);
  w(kCdVolL, 0x4000);  // half volume
  w(kCdVolR, 0x7FFF);
  w(kMainVolL, 0x4000);  // -0x8000: output = -dry
  w(kMainVolR, 0x4000);
  const std::vector<s16> out = render(6);
  // 16384 * 1000 >> 15 is 500, so the output is -500.
  EXPECT_EQ(out[0], -((0x4000 * 1000) >> 15));
  // The shift rounds down: -32767000 >> 15 is -1000, not -999, and the output is 1000.
  EXPECT_EQ(out[1], -((0x7FFF * -1000) >> 15));
  // Index 8 is the left sample of frame 4, the first after the four pushed frames; frames 4 and 5
  // are the two underflows.
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(info().cd_underflow_frames, 2u);
}

TEST_F(SpuCdRing, ResetEmptiesTheRingAndItsCounters) {
  // Overfilling first makes all three values nonzero, so the zeros below come from the reset.
  const std::vector<s16> big = numbered(0, 400000);
  spu_cd_audio_push(big.data(), 400000);
  spu_cd_audio_reset();
  const SpuDebugInfo d = info();
  EXPECT_EQ(d.cd_frames_queued, 0u);
  EXPECT_EQ(d.cd_push_frames, 0u);
  EXPECT_EQ(d.cd_overflow_frames, 0u);
  // A null pointer or a count of zero queues nothing.
  spu_cd_audio_push(nullptr, 5);
  spu_cd_audio_push(big.data(), 0);
  EXPECT_EQ(info().cd_frames_queued, 0u);
}

}  // namespace
}  // namespace spu_test
