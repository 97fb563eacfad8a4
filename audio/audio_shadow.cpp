// Shadow-mix verifier: level ratio and lagged correlation of the smoothed
// levels, gain calibration, acceptance with a doubling streak after each
// degrade.
#include "audio/audio_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Judges, window by window, whether a shadow signal tracks the canonical one well enough to be
// accepted. shadow_verifier_judge takes one stereo frame of each, smooths the absolute samples
// into four levels, stores them once per 64 frames and, at 1024 entries, works out a level ratio
// and the best lagged correlation. Those lead to match(), mismatch() or record_ratio(), which move
// the streak, strikes and gain held in the ShadowVerifier. shadow_verifier_init must run first.
constexpr float kSmoothing = 0.0075f;
constexpr u32 kDecimation = 64;
constexpr double kQuietLevel = 0.002;
constexpr double kFlatVariance = 1e-10;
constexpr double kMinDeviation = 1e-12;
// Twice kMaxLag, so i - 2 * lag cannot go below 0: at lag 28, entry 56 pairs with shadow entry 0.
// The two constants must change together.
constexpr u32 kLagFirst = 56;  // canonical entries 56..1023 against shadow entries 56-2k..1023-2k
constexpr int kMaxLag = 28;
constexpr u32 kMaxStreak = 16;

// Pearson correlation of one channel at one lag; false when either side
// is flat.
bool pearson(const ShadowVerifier& v, int ch, int lag, double* r) {
  const u32 n = kShadowHistory - kLagFirst;
  double ma = 0, mb = 0;
  for (u32 i = kLagFirst; i < kShadowHistory; ++i) {
    ma += v.canon_hist[i][ch];
    mb += v.shadow_hist[i - 2 * lag][ch];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (u32 i = kLagFirst; i < kShadowHistory; ++i) {
    const double a = v.canon_hist[i][ch] - ma, b = v.shadow_hist[i - 2 * lag][ch] - mb;
    sab += a * b;
    saa += a * a;
    sbb += b * b;
  }
  // The negated test also treats NaN sums as flat, and it keeps a zero product out of the
  // division.
  if (!(saa > kMinDeviation && sbb > kMinDeviation)) return false;
  *r = sab / std::sqrt(saa * sbb);
  return true;
}

// While accepted, a match takes back one strike; otherwise it extends the streak, and acceptance
// comes once the streak reaches required_streak. The return value is kShadowMatch even when
// acceptance is still pending.
int match(ShadowVerifier* v) {
  if (v->accepted) {
    if (v->strikes > 0) --v->strikes;
  } else if (++v->streak >= v->required_streak) {
    v->accepted = 1;
    v->strikes = 0;
  }
  v->weak_correlation = 0;
  return kShadowMatch;
}

// Before acceptance one mismatch resets the streak. Afterwards the third outstanding strike
// degrades: strikes going 1, 2, 1 (a match), 2, 3 lose acceptance at the last step. The streak
// needed next doubles from 1 to 2, 4, 8 and stays at 16.
int mismatch(ShadowVerifier* v, double correlation, double ratio) {
  if (!v->accepted) {
    v->streak = 0;
    return kShadowMismatch;
  }
  if (++v->strikes > 2) {
    std::snprintf(v->reason, sizeof v->reason,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                  correlation, ratio);
    v->required_streak = std::min(v->required_streak * 2, kMaxStreak);
    v->accepted = 0;
    v->streak = 0;
    v->strikes = 0;
    ++v->degrade_count;
  }
  return kShadowMismatch;
}

// One ratio sample towards the gain calibration.
int record_ratio(ShadowVerifier* v, float ratio) {
  v->ratio_samples[v->ratio_count % 3] = ratio;
  ++v->ratio_count;
  if (v->ratio_count >= 3) {
    const float mean = (v->ratio_samples[0] + v->ratio_samples[1] + v->ratio_samples[2]) / 3.0f;
    bool close = mean > 0;
    for (float s : v->ratio_samples) close = close && std::fabs(s - mean) <= 0.1f * mean;
    if (close) {
      // Samples 0.48, 0.50 and 0.52 lie within 10% of their mean 0.50, so a gain of 1.0 becomes
      // 2.0.
      v->gain = std::clamp(v->gain / mean, 0.25f, 4.0f);
      v->calibrated = 1;
      v->strikes = 0;
    }
  }
  return kShadowNoVerdict;
}

}  // namespace

void shadow_verifier_init(ShadowVerifier* v) {
  if (v == nullptr) return;
  std::memset(v, 0, sizeof *v);
  v->gain = 1.0f;
  // Must not be zero, because mismatch() raises it by doubling.
  v->required_streak = 1;
}

int shadow_verifier_judge(ShadowVerifier* v, float cl, float cr, float sl, float sr) {
  if (v == nullptr) return kShadowNoVerdict;
  const float in[4] = {cl, cr, sl, sr};
  for (int i = 0; i < 4; ++i) v->level[i] += kSmoothing * (std::fabs(in[i]) - v->level[i]);
  if (++v->decimation < kDecimation) return kShadowNoVerdict;
  v->decimation = 0;
  v->canon_hist[v->hist_count][0] = v->level[0];
  v->canon_hist[v->hist_count][1] = v->level[1];
  v->shadow_hist[v->hist_count][0] = v->level[2];
  v->shadow_hist[v->hist_count][1] = v->level[3];
  if (++v->hist_count < kShadowHistory) return kShadowNoVerdict;
  v->hist_count = 0;

  // One window.
  double canon_sum = 0, shadow_sum = 0, mean_ch[2] = {0, 0};
  for (u32 i = 0; i < kShadowHistory; ++i) {
    canon_sum += v->canon_hist[i][0] + v->canon_hist[i][1];
    shadow_sum += v->shadow_hist[i][0] + v->shadow_hist[i][1];
    mean_ch[0] += v->canon_hist[i][0];
    mean_ch[1] += v->canon_hist[i][1];
  }
  const double o = canon_sum / (2.0 * kShadowHistory);
  // Leaving here for quiet windows also keeps the ratio below from dividing by zero.
  if (o < kQuietLevel) return kShadowNoVerdict;
  const double t = (shadow_sum / (2.0 * kShadowHistory)) / o;
  mean_ch[0] /= kShadowHistory;
  mean_ch[1] /= kShadowHistory;
  double variance = 0;
  for (u32 i = 0; i < kShadowHistory; ++i)
    for (int ch = 0; ch < 2; ++ch) {
      const double d = v->canon_hist[i][ch] - mean_ch[ch];
      variance += d * d;
    }
  variance /= 2.0 * kShadowHistory;
  const bool flat = variance <= kFlatVariance;
  double correlation = 0;
  bool counted = false;
  // A steady canonical level has no shape to correlate, so the level ratio alone decides.
  if (flat) {
    correlation = 1.0;
    counted = true;
  } else {
    for (int lag = 0; lag <= kMaxLag; ++lag) {
      double sum = 0, r = 0;
      int channels = 0;
      for (int ch = 0; ch < 2; ++ch)
        if (pearson(*v, ch, lag, &r)) {
          sum += r;
          ++channels;
        }
      if (channels == 0) continue;
      const double avg = sum / channels;
      if (!counted || avg > correlation) correlation = avg;
      counted = true;
    }
  }
  v->last_correlation = static_cast<float>(correlation);
  v->last_ratio = static_cast<float>(t);

  // A ratio near 1 matches at once and an extreme one fails. Those between feed up to six
  // calibration samples, after which the wider 0.55 to 1.6 band decides.
  if (!v->calibrated && (correlation >= 0.7 || flat)) {
    if (t >= 0.85 && t <= 1.15) return match(v);
    if (t < 0.2 || t > 5.0) return mismatch(v, correlation, t);
    if (v->ratio_count < 6) return record_ratio(v, static_cast<float>(t));
    return t >= 0.55 && t <= 1.6 ? match(v) : mismatch(v, correlation, t);
  }
  if (t < 0.55 || t > 1.6) return mismatch(v, correlation, t);
  if (counted && correlation >= 0.5) return match(v);
  v->weak_correlation = 1;
  return mismatch(v, correlation, t);
}
