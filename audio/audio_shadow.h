// The verifier that decides whether the SPU's float shadow mix may replace
// the console mix: it compares the smoothed levels of both, window by
// window (1024 entries, one every 64 frames), by level ratio and by the
// best correlation over small lags, calibrates the shadow's gain once, and
// accepts or degrades with hysteresis. Main thread only.
#pragma once
#include "platform/types.h"

constexpr u32 kShadowHistory = 1024;
constexpr u32 kShadowReasonBytes = 160;

struct ShadowVerifier {
  float level[4];  // smoothed |canon left|, |canon right|, |shadow left|, |shadow right|
  float canon_hist[kShadowHistory][2];
  float shadow_hist[kShadowHistory][2];
  u32 hist_count;
  u32 decimation;
  u32 strikes;
  float gain;
  u8 calibrated;
  float ratio_samples[3];
  u32 ratio_count;
  u8 accepted;
  u32 required_streak;
  u32 streak;
  u64 degrade_count;
  char reason[kShadowReasonBytes];
  float last_correlation;
  float last_ratio;
  u8 weak_correlation;
};

enum ShadowVerdict : int { kShadowNoVerdict = 0, kShadowMatch = 1, kShadowMismatch = 2 };

// Zeroes the verifier; gain 1.0, one matching window needed.
void shadow_verifier_init(ShadowVerifier* v);
// One frame of comparison (samples as fractions of full scale).
int shadow_verifier_judge(ShadowVerifier* v, float canon_left, float canon_right,
                          float shadow_left, float shadow_right);
