// The SPU's float shadow mix: the voices rendered a second time in floating
// point with cubic (Catmull-Rom) interpolation instead of the console's
// Gaussian filter, without reverb, CD audio or noise. While enabled ([audio]
// spu_hq or PSX_AUDIO_SHADOW) the SPU records per frame and voice what the
// shadow needs (the tap); the shadow replaces the console mix only while
// the verifier finds both alike in level and shape. Main thread only.
#pragma once
#include "platform/types.h"

constexpr s32 kShadowTapFrames = 2048;

struct SpuShadowVoiceTap {
  s16 s[4];     // samples n-1, n, n+1, n+2 of the block (indices clamped to 0..27)
  float frac;   // interpolation fraction
  s16 env;      // envelope level
  s16 vol_l, vol_r;  // effective voice volumes, halved
  u8 active;    // the voice produced a sample this frame
  u8 pad;
};
static_assert(sizeof(SpuShadowVoiceTap) == 20);

struct SpuShadowFrameTap {
  SpuShadowVoiceTap voice[24];
  s16 main_l, main_r;  // effective main volumes, halved
  s32 spu_enabled;
};
static_assert(sizeof(SpuShadowFrameTap) == 488);

struct SpuShadowInfo {
  s32 enabled;
  u32 accepted;
  u64 degrade_count;
  float last_correlation;
  float last_level_ratio;
  float gain;
  char reason[160];
};
static_assert(sizeof(SpuShadowInfo) == 192);

// The configuration's choice; the environment decision is taken again.
void spu_shadow_set_enabled(bool on);
// PSX_AUDIO_SHADOW unset: the configuration's choice; set: on when it
// starts with 1, o, O, t, T, y or Y. Cached.
bool spu_shadow_enabled();
// Re-initialises the verifier and the status record (spu_init calls it).
void spu_shadow_reset();

// The SPU's side: the tap of one render call, zeroed for its first
// min(count, 2048) frames; null while the shadow is off.
SpuShadowFrameTap* spu_shadow_tap_begin(s32 count);
// After the console mix of a call: mixes the shadow, judges every frame
// and, while the verifier accepts, replaces the output frames.
void spu_shadow_process(s16* frames, s32 count);

const SpuShadowFrameTap* spu_shadow_tap_buffer();
s32 spu_shadow_tap_count();
void spu_shadow_get_info(SpuShadowInfo* out);
