// The tone a guest program plays, as a capture of the mixer's output
// (interleaved stereo at 44100 Hz) shows it.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/types.h"

struct ToneMeasure {
  size_t frames = 0;     // frames captured
  size_t first = 0;      // first and last frame louder than a quarter of full scale
  size_t last = 0;
  double hz = 0;         // from rising zero crossings inside the sustained part
  int peak = 0;          // largest |left| there
  bool channels_equal = true;
  bool silent_end = true;  // the last 1000 frames are 0 (released)
};

inline ToneMeasure measure_tone(const std::vector<s16>& audio) {
  ToneMeasure m;
  m.frames = audio.size() / 2;
  auto left = [&](size_t i) { return static_cast<int>(audio[2 * i]); };
  bool seen = false;
  for (size_t i = 0; i < m.frames; ++i) {
    if (audio[2 * i] != audio[2 * i + 1]) m.channels_equal = false;
    if (std::abs(left(i)) > 8192) {
      if (!seen) m.first = i;
      seen = true;
      m.last = i;
    }
  }
  if (!seen || m.last < m.first + 6000) return m;
  // Skip the attack and the release.
  const size_t from = m.first + 1000, to = m.last - 3000;
  size_t crossings = 0, first_cross = 0, last_cross = 0;
  for (size_t i = from + 1; i < to; ++i) {
    m.peak = std::max(m.peak, std::abs(left(i)));
    if (left(i - 1) < 0 && left(i) >= 0) {
      if (crossings == 0) first_cross = i;
      last_cross = i;
      ++crossings;
    }
  }
  if (crossings > 1)
    m.hz = static_cast<double>(crossings - 1) * 44100.0 / static_cast<double>(last_cross - first_cross);
  for (size_t i = m.frames > 1000 ? m.frames - 1000 : 0; i < m.frames; ++i)
    if (left(i) != 0) m.silent_end = false;
  return m;
}

