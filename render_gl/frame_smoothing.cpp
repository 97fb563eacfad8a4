/*
 * Softens the picture changes of the software road in place, in two separate ways.
 * smooth_60_present keeps the last guest picture, notes when it repeats, and averages the next
 * changed picture with it unless the change looks like a cut. frame_blend_apply averages
 * consecutive frames regardless of repeats and steps aside while smoothing is on. Each keeps its
 * own previous picture, unblended.
 */
#include "render_gl/frame_smoothing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/frontend_globals.h"
#include "platform/env.h"

Smooth60State g_smooth_60_state;

static constexpr u64 kHashStart = 0x14650FB0739D0383ull;
static constexpr u64 kFnvPrime = 0x100000001B3ull;

// Half of each colour channel; the sum of two halves is the average.
static inline u32 blend(u32 a, u32 b) {
  // Shifting the whole word drops each channel's low bit into the channel below, and the 7F masks
  // remove it. Channels 0xFF and 0x01 give 127 + 0 = 127.
  return (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
}

void smooth_60_reset() {
  Smooth60State& st = g_smooth_60_state;
  if (!st.valid) return;
  st.prev.clear();
  st.hash = 0;
  st.width = st.height = 0;
  st.valid = false;
  st.repeat_pending = false;
}

static void keep(const u32* pixels, size_t n, u64 h) {
  Smooth60State& st = g_smooth_60_state;
  st.prev.assign(pixels, pixels + n);
  st.hash = h;
}

void smooth_60_present(u32* pixels, u32 width, u32 height, bool allow) {
  Smooth60State& st = g_smooth_60_state;
  if (!allow || !pixels || !g_smooth_60fps) {
    smooth_60_reset();
    return;
  }
  const size_t n = size_t{width} * height;
  if (n == 0) {
    smooth_60_reset();
    return;
  }
  // About 4096 samples whatever the resolution.
  const size_t step = n / 4096 ? n / 4096 : 1;
  u64 h = kHashStart;
  for (size_t i = 0; i < n; i += step) h = (h ^ pixels[i]) * kFnvPrime;
  h = (h ^ n) * kFnvPrime;

  if (!st.valid || st.width != width || st.height != height) {
    keep(pixels, n, h);
    st.width = width;
    st.height = height;
    st.valid = true;
    st.repeat_pending = false;
    return;
  }
  u32* prev = st.prev.data();
  // The sampled hash only rules out most changed pictures cheaply; the full compare decides, since
  // a small change can fall between samples.
  if (h == st.hash && std::memcmp(pixels, prev, n * sizeof(u32)) == 0) {
    st.repeat_pending = true;
    return;
  }
  if (st.repeat_pending) {
    u64 sum = 0, strong = 0, samples = 0;
    for (size_t i = 0; i < n; i += step) {
      const u32 a = pixels[i], b = prev[i];
      const int d = std::abs(static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF)) +
                    std::abs(static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF)) +
                    std::abs(static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF));
      sum += static_cast<u64>(d);
      // The three channel differences add up to at most 765. Blending goes ahead when at most
      // three quarters of the samples exceed 320, or when the mean difference is at most 360.
      strong += d > 320 ? 1 : 0;
      ++samples;
    }
    // A scene cut (most samples changed strongly) is shown as it is.
    if (3 * samples >= 4 * strong || 360 * samples >= sum) {
      st.repeat_pending = false;
      st.hash = h;
      if (!st.logged) {
        st.logged = true;
        std::printf("korvalith: 60 FPS smoothing active (guest timing preserved)\n");
      }
      for (size_t j = 0; j < n; ++j) {
        const u32 old_px = prev[j], new_px = pixels[j];
        // The unblended picture is kept, matching the hash stored above; keeping the average would
        // make the guest's repeat look like another change.
        prev[j] = new_px;
        pixels[j] = blend(old_px, new_px);
      }
      return;
    }
  }
  st.repeat_pending = false;
  keep(pixels, n, h);
}

static platform::EnvSwitch s_frame_blend_env{"PSX_FRAME_BLEND", platform::EnvRule::kStartsWithOne};
static constexpr size_t kBlendMaxPixels = 327680;

static u32* s_blend_prev = nullptr;
static size_t s_blend_prev_px = 0;

void frame_blend_reset() { s_blend_prev_px = 0; }

void frame_blend_apply(u32* pixels, u32 width, u32 height) {
  u32*& prev_buf = s_blend_prev;
  size_t& prev_px = s_blend_prev_px;
  if (!s_frame_blend_env.on() || g_smooth_60fps || !pixels) return;
  const size_t n = size_t{width} * height;
  if (n > kBlendMaxPixels) return;
  if (!prev_buf) {
    prev_buf = static_cast<u32*>(std::malloc(kBlendMaxPixels * sizeof(u32)));
    if (!prev_buf) return;
  }
  // A different pixel count, or the 0 left by a reset, only stores the frame, as there is nothing
  // comparable to average with.
  if (n == prev_px) {
    for (size_t i = 0; i < n; ++i) {
      const u32 a = pixels[i];
      pixels[i] = blend(a, prev_buf[i]);
      prev_buf[i] = a;
    }
  } else {
    std::memcpy(prev_buf, pixels, n * sizeof(u32));
    prev_px = n;
  }
}
