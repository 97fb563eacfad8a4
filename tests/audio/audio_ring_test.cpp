// The resampling output ring on its own: configuration, silence until the
// target fill, the fade-in, underruns and recovery, the full ring, the drift
// control and the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/psx_sdl_audio.h"

namespace {

class Ring : public ::testing::Test {
 protected:
  void TearDown() override { rab_free(&ring_); }
  // 44100 Hz in and out unless given: one input frame per output frame.
  void init(double out_rate = 44100.0) {
    RabConfig c;
    rab_config_defaults(&c);
    c.input_rate = 44100.0;
    c.output_rate = out_rate;
    ASSERT_EQ(rab_init(&ring_, &c), 0);
  }
  void push_constant(s32 frames, s16 value) {
    std::vector<s16> f(2 * static_cast<size_t>(frames), value);
    rab_push(&ring_, f.data(), frames);
  }
  std::vector<s16> pull(s32 frames) {
    std::vector<s16> out(2 * static_cast<size_t>(frames), 12345);
    EXPECT_EQ(rab_pull(&ring_, out.data(), frames), frames);
    return out;
  }
  // Frames held, as the fill counts them.
  double held() const { return rab_fill_ms(&ring_) * 44100.0 / 1000.0; }
  RabState ring_{};
};

TEST_F(Ring, DefaultsAndTheRingSizeTheFrontendGets) {
  RabConfig c;
  rab_config_defaults(&c);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.input_rate, 48000.0);
  EXPECT_EQ(c.output_rate, 48000.0);
  EXPECT_EQ(c.taps, 32);
  EXPECT_EQ(c.phases, 512);
  EXPECT_EQ(c.target_fill_ms, 180.0);
  EXPECT_EQ(c.fill_limit_ms, 280.0);
  EXPECT_EQ(c.proportional_gain, 0.02);
  EXPECT_EQ(c.integral_gain, 0.0);
  EXPECT_EQ(c.correction_bound, 0.005);
  EXPECT_EQ(c.smoothing_ms, 75.0);
  EXPECT_EQ(c.slew, 0.75);
  EXPECT_EQ(c.deadband_ms, 1.0);
  init(48000.0);
  EXPECT_EQ(ring_.ring_frames, 12382);
  EXPECT_EQ(ring_.half_taps, 16);
  EXPECT_DOUBLE_EQ(ring_.read_position.load(), 15.0);
  EXPECT_DOUBLE_EQ(ring_.step, 44100.0 / 48000.0);
  // Every phase's row passes DC unchanged.
  for (int p = 0; p < 512; p += 37) {
    double sum = 0;
    for (int k = 0; k < 32; ++k) sum += ring_.table[p * 32 + k];
    ASSERT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
  }
}

TEST_F(Ring, InitRefusesWhatNoRingCanBe) {
  struct Case {
    const char* what;
    void (*edit)(RabConfig&);
    int code;
  };
  const Case cases[] = {
      {"3 channels", [](RabConfig& c) { c.channels = 3; }, 2},
      {"0 channels", [](RabConfig& c) { c.channels = 0; }, 2},
      {"odd taps", [](RabConfig& c) { c.taps = 31; }, 3},
      {"2 taps", [](RabConfig& c) { c.taps = 2; }, 3},
      {"8 phases", [](RabConfig& c) { c.phases = 8; }, 4},
      {"input rate 0", [](RabConfig& c) { c.input_rate = 0; }, 5},
      {"negative output rate", [](RabConfig& c) { c.output_rate = -48000; }, 5},
      {"output rate NaN", [](RabConfig& c) { c.output_rate = std::nan(""); }, 5},
  };
  for (const Case& k : cases) {
    RabConfig c;
    rab_config_defaults(&c);
    k.edit(c);
    RabState s{};
    EXPECT_EQ(rab_init(&s, &c), k.code) << k.what;
    EXPECT_EQ(s.table, nullptr) << k.what;
    EXPECT_EQ(s.ring, nullptr) << k.what;
  }
  RabConfig c;
  rab_config_defaults(&c);
  EXPECT_EQ(rab_init(nullptr, &c), 1);
  RabState s{};
  EXPECT_EQ(rab_init(&s, nullptr), 1);
}

// Nothing is heard until 180 ms are queued; then the output fades in over
// 3 ms (133 frames at 44100 Hz) to the pushed level.
TEST_F(Ring, SilentUntilTheTargetFillThenFadesIn) {
  init();
  push_constant(7952, 16384);  // 7937 frames held: 179.98 ms
  EXPECT_LT(rab_fill_ms(&ring_), 180.0);
  for (s16 v : pull(1024)) ASSERT_EQ(v, 0);
  EXPECT_EQ(ring_.started.load(), 0);
  EXPECT_DOUBLE_EQ(held(), 7937.0) << "nothing was consumed before the start";
  push_constant(1, 16384);
  const std::vector<s16> out = pull(400);
  EXPECT_EQ(ring_.started.load(), 1);
  EXPECT_GT(out[0], 0);
  EXPECT_LT(out[0], 200);
  for (int i = 1; i < 133; ++i) ASSERT_GT(out[2 * i], out[2 * i - 2]) << "frame " << i;
  for (int i = 134; i < 400; ++i) ASSERT_NEAR(out[2 * i], 16384, 1) << "frame " << i;
  EXPECT_EQ(ring_.underrun_frames.load(), 0u);
}

// An empty ring holds the last sample and fades it out, counting every
// frame it could not play; new frames bring the sound back.
TEST_F(Ring, UnderrunIsCountedAndRecovers) {
  init();
  push_constant(7953, 16384);  // exactly 180 ms held
  // 7922 frames can be played (the filter needs 16 frames ahead).
  const std::vector<s16> out = pull(8100);
  EXPECT_EQ(ring_.underrun_frames.load(), 178u);
  EXPECT_NEAR(out[2 * 7921], 16384, 1);
  EXPECT_LT(out[2 * 7922], out[2 * 7921]) << "the held sample fades";
  EXPECT_EQ(out[2 * 8099], 0) << "faded out over 3 ms";
  EXPECT_EQ(ring_.pulled_frames.load(), 8100u);

  push_constant(2000, -8192);
  const std::vector<s16> back = pull(1000);
  EXPECT_EQ(ring_.underrun_frames.load(), 178u) << "recovered: no more underruns";
  EXPECT_NEAR(back[2 * 999], -8192, 8);
}

// A consumer that stops: the ring keeps ring frames - 1 and counts every
// frame it had to drop.
TEST_F(Ring, FullRingDropsTheOldest) {
  init();
  const s64 n = ring_.ring_frames;
  push_constant(20000, 100);
  EXPECT_DOUBLE_EQ(held(), static_cast<double>(n - 1));
  EXPECT_EQ(ring_.dropped_frames.load(), static_cast<u64>(20000 - n - 14));
  EXPECT_EQ(ring_.pushed_frames.load(), 20000u);
}

// The fill drives the ratio: above the target the ring is read faster,
// below it slower, never by more than the bound, and no faster than the
// slew allows; inside the deadband nothing moves.
TEST_F(Ring, DriftControlLeansOnTheFill) {
  struct Case {
    double fill_ms;
    double sign;
  };
  for (const Case k : {Case{270, 1}, Case{90, -1}, Case{180.5, 0}}) {
    SCOPED_TRACE(k.fill_ms);
    ASSERT_NO_FATAL_FAILURE(init());
    const s32 frames = static_cast<s32>(k.fill_ms * 44.1) + 15;
    push_constant(frames, 1000);
    pull(1);  // starts the ring only when the fill reached the target
    push_constant(1, 1000);
    const double max_step = 0.0075 * 1024 / 44100.0;
    double prev = ring_.reported_correction.load();
    for (int i = 0; i < 80; ++i) {
      const double before = held();
      pull(1024);
      // Keep the fill where it was.
      push_constant(static_cast<s32>(std::lround(before - held())), 1000);
      const double c = ring_.reported_correction.load();
      ASSERT_LE(std::fabs(c - prev), max_step + 1e-12) << "slew, pull " << i;
      ASSERT_LE(std::fabs(c), 0.005 + 1e-12) << "bound, pull " << i;
      prev = c;
    }
    if (k.sign == 0) {
      EXPECT_EQ(prev, 0.0);
    } else {
      EXPECT_NEAR(prev, 0.005 * k.sign, 1e-9) << "the bound is reached and held";
      EXPECT_DOUBLE_EQ(ring_.step, 1.0 + prev);
    }
    rab_free(&ring_);
  }
}

// 44100 Hz in, 48000 Hz out: a 1 kHz tone stays 1 kHz at its level.
TEST_F(Ring, ResamplesToTheDeviceRate) {
  init(48000.0);
  std::vector<s16> in(2 * 8000);
  for (int i = 0; i < 8000; ++i)
    in[2 * i] = in[2 * i + 1] =
        static_cast<s16>(std::lround(16000 * std::sin(2 * std::numbers::pi * 1000.0 * i / 44100.0)));
  rab_push(&ring_, in.data(), 8000);
  const std::vector<s16> out = pull(4800);
  // Skip the fade-in; count rising zero crossings and the peak.
  size_t first = 0, last = 0, n = 0;
  int peak = 0;
  for (size_t i = 200; i < 4800; ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(out[2 * i])));
    if (out[2 * (i - 1)] < 0 && out[2 * i] >= 0) {
      if (n++ == 0) first = i;
      last = i;
    }
  }
  ASSERT_GT(n, 50u);
  EXPECT_NEAR((n - 1) * 48000.0 / static_cast<double>(last - first), 1000.0, 2.0);
  EXPECT_NEAR(peak, 16000, 160);
  EXPECT_EQ(ring_.underrun_frames.load(), 0u);
}

TEST_F(Ring, MonoRingAndAnEmptyStateAnswerSafely) {
  RabConfig c;
  rab_config_defaults(&c);
  c.channels = 1;
  c.input_rate = c.output_rate = 44100.0;
  ASSERT_EQ(rab_init(&ring_, &c), 0);
  std::vector<s16> in(8000, 5000);
  rab_push(&ring_, in.data(), 8000);
  std::vector<s16> out(400);
  rab_pull(&ring_, out.data(), 400);
  EXPECT_NEAR(out[399], 5000, 1);
  rab_free(&ring_);
  EXPECT_EQ(ring_.table, nullptr);
  // A freed ring plays silence and takes nothing.
  rab_push(&ring_, in.data(), 100);
  out.assign(400, 7);
  EXPECT_EQ(rab_pull(&ring_, out.data(), 400), 400);
  for (s16 v : out) ASSERT_EQ(v, 0);
}

}  // namespace
