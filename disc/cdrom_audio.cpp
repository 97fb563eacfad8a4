/*
 * Decodes a sector of XA-ADPCM into interleaved 16-bit stereo, brings it to 44,100 Hz and mixes
 * the sides by a volume matrix; a peak meter and a silence report only read the frames. The stages
 * work on buffers the caller passes in. Only the two-sample histories carry over between calls, so
 * the sectors of a stream must be decoded in playing order with the same arrays.
 */
#include "disc/cdrom_audio.h"

#include <algorithm>
#include <cstdlib>

#include "audio/audio_trace.h"

namespace cdaudio {
namespace {

constexpr u32 kGroupBytes = 128;
constexpr u32 kFirstGroup = 24;
constexpr u32 kSamplesPerUnit = 28;
constexpr u32 kHostRate = 44100;
constexpr u32 kSilenceEvent = 9;

// Weights of the last and the second-last sample, / 64.
constexpr s32 kK0[4] = {0, 60, 115, 98};
constexpr s32 kK1[4] = {0, 0, -52, -55};

s16 clamp16(s32 v) { return static_cast<s16>(std::clamp(v, -32768, 32767)); }

// One sound unit of a group: 28 samples into out[0], out[stride], ...
void decode_unit(const u8* group, u32 unit, s32 hist[2], s16* out, u32 stride) {
  const u8 header = group[4 + unit];
  const u32 range = header & 0x0F;
  const u32 filter = (header >> 4) & 3;
  // Range 0 shifts by 12, so nibble 7 gives 28,672. Ranges 13 to 15 would make the shift negative
  // and use 0 instead.
  const u32 shift = range <= 12 ? 12 - range : 0;
  for (u32 j = 0; j < kSamplesPerUnit; ++j) {
    const u8 b = group[16 + 4 * j + unit / 2];
    // Units 2k and 2k+1 share a byte, low half first. XOR 8, then minus 8, extends the sign: 0xF
    // becomes 7, then -1.
    const s32 nibble = static_cast<s32>(((unit & 1) ? b >> 4 : b & 0x0F) ^ 8) - 8;
    // 64 bits: a restored state's histories need not be 16-bit samples.
    const s64 predicted = (s64{hist[0]} * kK0[filter] + s64{hist[1]} * kK1[filter] + 32) >> 6;
    const s16 s = static_cast<s16>(std::clamp<s64>((nibble << shift) + predicted, -32768, 32767));
    hist[1] = hist[0];
    hist[0] = s;
    out[j * stride] = s;
  }
}

}  // namespace

u32 xa_decode_sector(const u8* raw, bool stereo, s32 hist_l[2], s32 hist_r[2], s16* frames) {
  s16* out = frames;
  for (u32 g = 0; g < kSoundGroups; ++g) {
    const u8* group = raw + kFirstGroup + g * kGroupBytes;
    if (stereo) {
      for (u32 k = 0; k < 4; ++k) {
        decode_unit(group, 2 * k, hist_l, out, 2);
        decode_unit(group, 2 * k + 1, hist_r, out + 1, 2);
        out += 2 * kSamplesPerUnit;
      }
    } else {
      for (u32 u = 0; u < 8; ++u) {
        decode_unit(group, u, hist_l, out, 2);
        for (u32 j = 0; j < kSamplesPerUnit; ++j) out[2 * j + 1] = out[2 * j];
        out += 2 * kSamplesPerUnit;
      }
    }
  }
  // Lets a stereo sector that follows a mono one predict both sides from the same last samples.
  if (!stereo) {
    hist_r[0] = hist_l[0];
    hist_r[1] = hist_l[1];
  }
  return static_cast<u32>(out - frames) / 2;
}

u32 resample_to_44100(const s16* in, u32 n, u32 rate, s16* out) {
  u32 phase = 0, j = 0, k = 0;
  while (j < n && k < kMaxOutputFrames) {
    const s16* a = in + 2 * j;
    // The last frame has no successor and stands in for it, so nothing is read past the input.
    const s16* b = j + 1 < n ? a + 2 : a;
    for (int ch = 0; ch < 2; ++ch)
      out[2 * k + ch] = static_cast<s16>(a[ch] + (s64{b[ch]} - a[ch]) * phase / kHostRate);
    ++k;
    phase += rate;
    // One input step per output frame suffices up to 44,100 Hz: at 37,800 the phase runs 0,
    // 37,800, then 75,600 - 44,100 = 31,500 on the next input frame.
    if (phase >= kHostRate) {
      ++j;
      phase -= kHostRate;
    }
  }
  return k;
}

bool volume_is_identity(const u8 vol[4]) {
  return vol[0] == 0x80 && vol[1] == 0 && vol[2] == 0 && vol[3] == 0x80;
}

void apply_volume(s16* frames, u32 n, const u8 vol[4]) {
  if (volume_is_identity(vol)) return;
  const s32 ll = vol[0], lr = vol[1], rl = vol[2], rr = vol[3];
  for (u32 i = 0; i < n; ++i) {
    // Both sides are read before either is written, since each output mixes both.
    const s32 l = frames[2 * i], r = frames[2 * i + 1];
    frames[2 * i] = clamp16(((l * ll) >> 7) + ((r * rl) >> 7));
    frames[2 * i + 1] = clamp16(((r * rr) >> 7) + ((l * lr) >> 7));
  }
}

u16 left_peak(const s16* frames, u32 n) {
  s32 peak = 0;
  for (u32 i = 0; i < n; ++i) peak = std::max(peak, std::abs(s32{frames[2 * i]}));
  return static_cast<u16>(std::min(peak, 0x7FFF));
}

void note_silence(u32 lba, const s16* frames, u32 n, u32 flag) {
  u32 run = 0;
  // The extra pass at i == n closes a run that reaches the end. Silent frames 10 to 109 give run
  // 100 and start 10.
  for (u32 i = 0; i <= n; ++i) {
    if (i < n && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
      ++run;
      continue;
    }
    if (run > 63) audio_trace_event(kSilenceEvent, lba, std::min(run, 0x3FFFu) | (i - run) << 14 | flag);
    run = 0;
  }
}

}  // namespace cdaudio
