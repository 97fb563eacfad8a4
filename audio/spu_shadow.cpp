// SPU float shadow mix: Catmull-Rom voices from the SPU's tap, the
// verifier's judgement per frame, and the replacement while it accepts.
#include "audio/spu_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_shadow.h"

namespace {

// Volumes divide by 16384, so 0x4000 is unity gain; samples and envelope divide by 32768.
constexpr float kQ14 = 1.0f / 16384.0f;
constexpr float kQ15 = 1.0f / 32768.0f;

// Shared between calls: spu_shadow_tap_begin zeroes the frames it hands out, and
// spu_shadow_process reads them back.
SpuShadowFrameTap s_shadow_tap[kShadowTapFrames];
s32 s_shadow_tap_frame = 0;  // frames recorded in the current render call
bool s_shadow_tap_on = false;
float shadow_l[kShadowTapFrames];
float shadow_r[kShadowTapFrames];
ShadowVerifier s_verifier;
SpuShadowInfo s_info;
bool s_cfg = false;
int s_decision = -1;  // -1: not decided yet

// Interpolates between x[1] and x[2]: d = 0 gives exactly x[1] and d = 1 gives x[2], while the
// outer samples only shape the slope.
inline float catmull_rom(const s16* x, float d) {
  const float x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  return x1 + d * (0.5f * x2 - 0.5f * x0) + d * d * (x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3) +
         d * d * d * (1.5f * x1 - 0.5f * x0 - 1.5f * x2 + 0.5f * x3);
}

// Clamping comes before the casts because 1.0 scales to 32768, which does not fit an s16; it
// becomes 32767. The cast drops the fraction towards zero.
inline s16 to_s16_trunc(float v) {
  return static_cast<s16>(static_cast<s32>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}

}  // namespace

void spu_shadow_set_enabled(bool on) {
  s_cfg = on;
  // Forgets the cached decision, so the next query reads the environment again, and a set variable
  // still overrides this setting.
  s_decision = -1;
}

bool spu_shadow_enabled() {
  if (s_decision < 0) {
    const char* v = std::getenv("PSX_AUDIO_SHADOW");
    if (v == nullptr)
      s_decision = s_cfg ? 1 : 0;
    else
      s_decision = v[0] != '\0' && std::strchr("1oOtTyY", v[0]) != nullptr;
  }
  return s_decision != 0;
}

void spu_shadow_reset() {
  shadow_verifier_init(&s_verifier);
  s_info = SpuShadowInfo{};
  s_info.enabled = spu_shadow_enabled() ? 1 : 0;
  s_info.gain = 1.0f;
  s_shadow_tap_frame = 0;
}

// Null means nothing is to be recorded. At most kShadowTapFrames frames are tapped, however large
// count is.
SpuShadowFrameTap* spu_shadow_tap_begin(s32 count) {
  s_shadow_tap_on = spu_shadow_enabled();
  s_shadow_tap_frame = 0;
  if (!s_shadow_tap_on || count <= 0) return nullptr;
  s_shadow_tap_frame = std::min(count, kShadowTapFrames);
  // Clears the previous call's data, so a voice left unfilled reads as inactive.
  std::memset(s_shadow_tap, 0, sizeof(SpuShadowFrameTap) * static_cast<size_t>(s_shadow_tap_frame));
  return s_shadow_tap;
}

void spu_shadow_process(s16* frames, s32 count) {
  if (!s_shadow_tap_on || frames == nullptr || count <= 0 || s_shadow_tap_frame <= 0) return;
  const s32 n = std::min(s_shadow_tap_frame, count);
  const bool was_accepted = s_verifier.accepted != 0;
  for (s32 f = 0; f < n; ++f) {
    const SpuShadowFrameTap& t = s_shadow_tap[f];
    float l = 0, r = 0;
    if (t.spu_enabled) {
      for (const SpuShadowVoiceTap& v : t.voice) {
        if (!v.active) continue;
        // Samples as fractions of full scale, like the output it is judged with.
        const float y = catmull_rom(v.s, v.frac) * kQ15 * (v.env * kQ15);
        l += y * v.vol_l * kQ14;
        r += y * v.vol_r * kQ14;
      }
      l = t.main_l * kQ14 * l;
      r = t.main_r * kQ14 * r;
    }
    // The gain is read before the judge sees this frame, so a change it makes applies from the
    // next one.
    shadow_l[f] = l * s_verifier.gain;
    shadow_r[f] = r * s_verifier.gain;
    shadow_verifier_judge(&s_verifier, frames[2 * f] * kQ15, frames[2 * f + 1] * kQ15, shadow_l[f],
                          shadow_r[f]);
  }
  s_info.enabled = 1;
  s_info.accepted = s_verifier.accepted;
  s_info.degrade_count = s_verifier.degrade_count;
  s_info.last_correlation = s_verifier.last_correlation;
  s_info.last_level_ratio = s_verifier.last_ratio;
  s_info.gain = s_verifier.gain;
  // Reports only a fall from accepted to rejected across this call; the reason is copied to s_info
  // before being cleared.
  if (was_accepted && !s_verifier.accepted && s_verifier.reason[0] != '\0') {
    std::memcpy(s_info.reason, s_verifier.reason, sizeof s_info.reason);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n",
                 s_verifier.reason);
    s_verifier.reason[0] = '\0';
  }
  // Replacement waits until every frame is judged, so the final verdict covers the whole batch and
  // the judge compares against the untouched mix. Frames past n keep that mix.
  if (!s_verifier.accepted) return;
  for (s32 f = 0; f < n; ++f) {
    frames[2 * f] = to_s16_trunc(shadow_l[f]);
    frames[2 * f + 1] = to_s16_trunc(shadow_r[f]);
  }
}

const SpuShadowFrameTap* spu_shadow_tap_buffer() { return s_shadow_tap; }
s32 spu_shadow_tap_count() { return s_shadow_tap_frame; }

void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out != nullptr) *out = s_info;
}
