// The tone a guest program plays, as a capture of the mixer's output
// (interleaved stereo at 44100 Hz) shows it.
#pragma once
#include <algorithm>
#include <cmath>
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

// The longest run of silent frames (both channels 0) between the first and
// the last frame with sound: a stream that drops out anywhere shows it here.
inline size_t longest_inner_silence(const std::vector<s16>& audio) {
  const size_t frames = audio.size() / 2;
  auto silent = [&](size_t i) { return audio[2 * i] == 0 && audio[2 * i + 1] == 0; };
  size_t first = 0, last = frames;
  while (first < frames && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  size_t longest = 0, run = 0;
  for (size_t i = first; i < last; ++i) {
    run = silent(i) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The mean period of the rising zero crossings of the left channel over the
// whole capture, as a frequency: a gap anywhere lengthens it.
inline double whole_capture_hz(const std::vector<s16>& audio) {
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = 1; i < audio.size() / 2; ++i)
    if (audio[2 * i - 2] < 0 && audio[2 * i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  if (crossings < 2) return 0;
  return 44100.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first);
}

// The tone's frequency in [from, to) of a host device's output, where the
// device may have run dry now and then (a slow or loaded run): the mean
// spacing of rising zero crossings of the left channel, counting only
// spacings within a tenth of the median (a gap lengthens a few of them).
inline double host_tone_hz(const std::vector<s16>& audio, size_t from, size_t to) {
  std::vector<size_t> spacings;
  size_t prev = 0;
  for (size_t i = from + 1; i < to && i < audio.size() / 2; ++i)
    if (audio[2 * (i - 1)] < 0 && audio[2 * i] >= 0) {
      if (prev != 0) spacings.push_back(i - prev);
      prev = i;
    }
  if (spacings.empty()) return 0;
  std::vector<size_t> sorted = spacings;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = static_cast<double>(sorted[sorted.size() / 2]);
  double sum = 0;
  size_t n = 0;
  for (size_t s : spacings)
    if (std::abs(static_cast<double>(s) - median) <= median / 10) sum += static_cast<double>(s), ++n;
  return n != 0 ? 44100.0 * static_cast<double>(n) / sum : 0;
}
