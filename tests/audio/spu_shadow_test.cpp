// The SPU's float shadow mix and its verifier: when it is on, what the tap
// records, agreement with the console mix on a tone, an injected difference
// reported and reverted, and the verifier's rules on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio_shadow.h"
#include "audio/spu_shadow.h"
#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

constexpr s32 kWindowFrames = 65536;

class SpuShadow : public SpuTest {
 protected:
  void SetUp() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(true);
    SpuTest::SetUp();  // spu_init resets the shadow with the decision
  }
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(false);
    spu_init();
    SpuTest::TearDown();
  }
  static SpuShadowInfo status() {
    SpuShadowInfo i;
    spu_shadow_get_info(&i);
    return i;
  }
  // Voice 0 plays a looping 28-sample sine block (7 x sin, shift 0) at
  // 787.5 Hz, full volumes.
  static void sine_voice() {
    const u8 block[16] = {0x00, 0x07, 0x20, 0x43, 0x65, 0x77, 0x67, 0x45,
                          0x23, 0xE0, 0xCD, 0xAB, 0x99, 0xA9, 0xCB, 0xED};
    std::memcpy(ram() + 0x3000, block, 16);
    w(kSpuCnt, kEnable);
    w(kMainVolL, 0x3FFF);
    w(kMainVolR, 0x3FFF);
    vw(0, kVolL, 0x3FFF);
    vw(0, kVolR, 0x3FFF);
    vw(0, kPitch, 0x0800);
    vw(0, kStart, 0x3000 / 8);
    vw(0, kAdsrLow, 0x00FF);
    vw(0, kAdsrHigh, 0x1FCA);
  }
  // Renders `frames` of the tone keyed on for 8820 frames and off for 4410,
  // in the pump's chunk size; appends the output.
  static void gated_tone(s32 frames, std::vector<s16>& out, s32& clock) {
    std::vector<s16> chunk(2 * 2048);
    for (s32 done = 0; done < frames;) {
      const s32 phase = clock % 13230;
      if (phase == 0) key_on(0);
      if (phase == 8820) key_off(0);
      const s32 until = phase < 8820 ? 8820 : 13230;
      const s32 n = std::min({2048, frames - done, until - phase});
      spu_render(chunk.data(), n);
      out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * n);
      done += n;
      clock += n;
    }
  }
};

TEST_F(SpuShadow, EnvironmentDecidesOverTheConfiguration) {
  struct Case {
    const char* env;
    bool config;
    bool on;
  };
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"0", true, false}, {"no", true, false},
      {"", true, false},     {"Y", false, true},      {"on", false, true}, {"true", false, true},
      {"1", false, true},    {"off", false, true},    {"false", true, false},
  };
  for (const Case& k : cases) {
    if (k.env)
      setenv("PSX_AUDIO_SHADOW", k.env, 1);
    else
      unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(k.config);
    EXPECT_EQ(spu_shadow_enabled(), k.on) << (k.env ? k.env : "(unset)") << " config " << k.config;
  }
  // Cached: a later change of the variable is not seen until the next set.
  setenv("PSX_AUDIO_SHADOW", "1", 1);
  spu_shadow_set_enabled(false);
  EXPECT_TRUE(spu_shadow_enabled());
  setenv("PSX_AUDIO_SHADOW", "0", 1);
  EXPECT_TRUE(spu_shadow_enabled());
}

TEST_F(SpuShadow, TapRecordsWhatTheShadowNeeds) {
  sine_voice();
  key_on(0);
  std::vector<s16> out = render(3);
  ASSERT_EQ(spu_shadow_tap_count(), 3);
  const SpuShadowFrameTap& f = spu_shadow_tap_buffer()[2];
  EXPECT_EQ(f.spu_enabled, 1);
  EXPECT_EQ(f.main_l, 0x3FFF);
  EXPECT_EQ(f.main_r, 0x3FFF);
  const SpuShadowVoiceTap& v = f.voice[0];
  EXPECT_EQ(v.active, 1);
  // Frame 2 at pitch 0x800: sample index 1, half way to the next.
  EXPECT_EQ(v.s[0], 0);
  EXPECT_EQ(v.s[1], 2 << 12);
  EXPECT_EQ(v.s[2], 3 << 12);
  EXPECT_EQ(v.s[3], 4 << 12);
  EXPECT_FLOAT_EQ(v.frac, 0.0f);
  EXPECT_EQ(v.vol_l, 0x3FFF);
  EXPECT_EQ(v.vol_r, 0x3FFF);
  EXPECT_EQ(v.env, 2 * 14336) << "the level the frame was played with (attack at its fastest)";
  EXPECT_EQ(spu_shadow_tap_buffer()[0].voice[0].env, 0);
  EXPECT_EQ(f.voice[1].active, 0);
  EXPECT_FLOAT_EQ(spu_shadow_tap_buffer()[1].voice[0].frac, 0.5f);
  EXPECT_EQ(spu_shadow_tap_buffer()[0].voice[0].s[0], 0) << "index -1 clamps to 0";
  // Disabled SPU: frames with the enable flag clear.
  w(kSpuCnt, 0);
  render(2);
  EXPECT_EQ(spu_shadow_tap_buffer()[0].spu_enabled, 0);
  // Off: nothing recorded.
  spu_shadow_set_enabled(false);
  render(2);
  EXPECT_EQ(spu_shadow_tap_count(), 0);
}

// The test-bed style tone, keyed on and off: after the first window the
// verifier accepts, and the shadow that is heard from then on is the same
// tone at the same level as the console mix (same SPU run with the shadow
// off), within the verifier's tolerance.
TEST_F(SpuShadow, AgreesWithTheConsoleMixOnATone) {
  constexpr s32 kFrames = 2 * kWindowFrames;
  sine_voice();
  std::vector<s16> shadowed;
  s32 clock = 0;
  gated_tone(kFrames, shadowed, clock);
  const SpuShadowInfo i = status();
  std::printf("shadow on a tone: correlation %.3f, level ratio %.3f\n", i.last_correlation,
              i.last_level_ratio);
  EXPECT_EQ(i.enabled, 1);
  EXPECT_EQ(i.accepted, 1u);
  EXPECT_EQ(i.degrade_count, 0u);
  EXPECT_GE(i.last_correlation, 0.7f);
  EXPECT_NEAR(i.last_level_ratio, 1.0f, 0.15f);
  EXPECT_FLOAT_EQ(i.gain, 1.0f);

  spu_shadow_set_enabled(false);
  spu_init();
  sine_voice();
  std::vector<s16> canon;
  clock = 0;
  gated_tone(kFrames, canon, clock);
  // Untouched until the verdict.
  EXPECT_TRUE(std::equal(canon.begin(), canon.begin() + 2 * (kWindowFrames - 2048), shadowed.begin()));
  EXPECT_NE(canon, shadowed) << "the shadow was heard after the verdict";
  // After it: best normalised correlation over small lags, and RMS.
  const size_t from = kWindowFrames + 2048, to = kFrames;
  double best = 0;
  for (int lag = -8; lag <= 8; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t k = from + 8; k < to - 8; ++k) {
      const double a = canon[2 * k], b = shadowed[2 * (k + lag)];
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    best = std::max(best, ab / std::sqrt(aa * bb));
    if (lag == 0) EXPECT_NEAR(std::sqrt(bb / aa), 1.0, 0.15) << "RMS ratio";
  }
  EXPECT_GT(best, 0.98);
}

// A difference the shadow cannot follow (CD audio, which it does not mix)
// after acceptance: three mismatching windows degrade it, the reason names
// the correlation and level ratio, stderr says so, and the console mix is
// heard again.
TEST_F(SpuShadow, InjectedDifferenceIsReportedAndTheMixReverts) {
  sine_voice();
  std::vector<s16> out;
  s32 clock = 0;
  gated_tone(kWindowFrames + 4096, out, clock);
  ASSERT_EQ(status().accepted, 1u);
  key_off(0);
  w(kSpuCnt, kEnable | kCdEnable);
  w(kCdVolL, 0x7FFF);
  w(kCdVolR, 0x7FFF);
  std::vector<s16> cd(2 * 2048);
  std::vector<s16> chunk(2 * 2048);
  testing::internal::CaptureStderr();
  s32 rendered = 0;
  // A CD tone that changes level every 4096 frames (so it has a shape).
  for (; rendered < 5 * kWindowFrames && status().accepted; rendered += 2048) {
    for (int k = 0; k < 2048; ++k)
      cd[2 * k] = cd[2 * k + 1] =
          static_cast<s16>(((rendered / 4096) % 2 ? 6000 : 15000) * ((k / 28) % 2 ? 1 : -1));
    spu_cd_audio_push(cd.data(), 2048);
    spu_render(chunk.data(), 2048);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const SpuShadowInfo i = status();
  ASSERT_EQ(i.accepted, 0u) << "never degraded";
  EXPECT_EQ(i.degrade_count, 1u);
  EXPECT_LT(i.last_level_ratio, 0.55f);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "level ratio %.2f", i.last_level_ratio);
  EXPECT_NE(std::string(i.reason).find(ratio), std::string::npos) << i.reason;
  EXPECT_EQ(std::string(i.reason).rfind("shadow/canon correlation ", 0), 0u) << i.reason;
  EXPECT_NE(err.find("[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon correlation"),
            std::string::npos)
      << err;
  // The console mix again: the CD tone, not the shadow's silence.
  for (int k = 0; k < 2048; ++k) cd[2 * k] = cd[2 * k + 1] = 9000;
  spu_cd_audio_push(cd.data(), 2048);
  spu_render(chunk.data(), 2048);
  EXPECT_NEAR(chunk[2 * 100], 9000, 2);
}

// ---- The verifier on its own ----

// Frames of a level pattern with structure: 4096-frame steps between two
// levels, on an alternating carrier.
float pattern(u32 frame, float high, float low) {
  const float level = (frame / 4096) % 2 ? low : high;
  return (frame / 7) % 2 ? level : -level;
}

int judge_window(ShadowVerifier& v, u32& frame, float shadow_scale, float high = 0.5f,
                 float low = 0.1f) {
  int verdict = 0;
  for (s32 k = 0; k < kWindowFrames; ++k, ++frame) {
    const float c = pattern(frame, high, low);
    const int r = shadow_verifier_judge(&v, c, c, c * shadow_scale * v.gain, c * shadow_scale * v.gain);
    if (k < kWindowFrames - 1) EXPECT_EQ(r, 0) << "only a window's last frame gives a verdict";
    verdict = r;
  }
  return verdict;
}

TEST(ShadowVerifier, QuietWindowsNeitherAcceptNorReject) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  u32 frame = 0;
  for (int w = 0; w < 3; ++w) EXPECT_EQ(judge_window(v, frame, 1.0f, 0.0015f, 0.0005f), 0);
  EXPECT_EQ(v.accepted, 0);
  EXPECT_EQ(v.streak, 0u);
}

TEST(ShadowVerifier, ThirtyPercentHotShadowIsCalibratedThenAccepted) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  u32 frame = 0;
  for (int w = 0; w < 3; ++w) EXPECT_EQ(judge_window(v, frame, 1.3f), 0) << "window " << w;
  EXPECT_EQ(v.calibrated, 1);
  EXPECT_NEAR(v.gain, 1 / 1.3f, 0.01f);
  EXPECT_GE(v.last_correlation, 0.7f);
  EXPECT_EQ(judge_window(v, frame, 1.3f), kShadowMatch);
  EXPECT_EQ(v.accepted, 1);
}

TEST(ShadowVerifier, ThreeStrikesDegradeAndTheNextAcceptanceNeedsTwoWindows) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  u32 frame = 0;
  EXPECT_EQ(judge_window(v, frame, 1.0f), kShadowMatch);
  EXPECT_EQ(v.accepted, 1);
  // Far below the shadow's level (a heavy reverb, say): no calibration can
  // bridge that.
  EXPECT_EQ(judge_window(v, frame, 0.15f), kShadowMismatch);
  EXPECT_EQ(judge_window(v, frame, 0.15f), kShadowMismatch);
  EXPECT_EQ(v.accepted, 1) << "two strikes are tolerated";
  EXPECT_EQ(judge_window(v, frame, 0.15f), kShadowMismatch);
  EXPECT_EQ(v.accepted, 0);
  EXPECT_EQ(v.degrade_count, 1u);
  EXPECT_EQ(v.required_streak, 2u);
  char expect[160];
  std::snprintf(expect, sizeof expect,
                "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                v.last_correlation, v.last_ratio);
  EXPECT_STREQ(v.reason, expect);
  EXPECT_NEAR(v.last_ratio, 0.15f, 0.02f);
  EXPECT_EQ(judge_window(v, frame, 1.0f), kShadowMatch);
  EXPECT_EQ(v.accepted, 0) << "one window is not enough any more";
  EXPECT_EQ(judge_window(v, frame, 1.0f), kShadowMatch);
  EXPECT_EQ(v.accepted, 1);
}

// A shadow at the right level that does not follow the console mix's
// shape is a weak mismatch; a console level that never moves counts as
// correlated.
TEST(ShadowVerifier, ShapeDecidesOnceTheLevelIsRight) {
  ShadowVerifier v;
  shadow_verifier_init(&v);
  v.calibrated = 1;  // past the calibration
  v.accepted = 1;
  u32 frame = 0;
  for (s32 k = 0; k < kWindowFrames; ++k, ++frame) {
    const float c = pattern(frame, 0.5f, 0.1f);
    const float s = (frame / 7) % 2 ? 0.3f : -0.3f;  // the mean level, no steps
    shadow_verifier_judge(&v, c, c, s, s);
  }
  EXPECT_NEAR(v.last_ratio, 1.0f, 0.05f);
  EXPECT_LT(v.last_correlation, 0.5f);
  EXPECT_EQ(v.weak_correlation, 1);
  EXPECT_EQ(v.strikes, 1u);
  ShadowVerifier flat;
  shadow_verifier_init(&flat);
  // The first window holds the levels' rise; the second is flat.
  for (s32 k = 0; k < 2 * kWindowFrames; ++k) shadow_verifier_judge(&flat, 0.25f, -0.25f, 0.25f, -0.25f);
  EXPECT_FLOAT_EQ(flat.last_correlation, 1.0f);
  EXPECT_EQ(flat.accepted, 1);
}

}  // namespace
}  // namespace spu_test
