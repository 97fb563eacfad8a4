// Mounting a CD CHD: the track metadata becomes a table of contents and a
// span table mapping every LBA to a CHD frame (or to an unstored pregap,
// which reads as zeros). The disc image reader calls this from its CHD step.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/chd.h"
#include "disc/iso_reader.h"

namespace PS1 {

constexpr uint32_t kCHDFrameBytes = 2448;
// The longest disc a CD can be (100 minutes): bounds FRAMES, PREGAP and the
// running LBA before anything is summed.
constexpr uint32_t kCHDMaxDiscFrames = 100 * 60 * 75;

// An LBA range of the image.
struct CHDSpan {
  uint32_t first_lba = 0;
  uint32_t frames = 0;
  uint64_t chd_frame = 0;  // CHD frame holding first_lba
  CHDTrackMode track_mode = CHDTrackMode::MODE1;
  bool present = true;     // false: unstored pregap, reads as zeros
};

// One mounted CHD: the handle, the one cached hunk and the span table.
struct CHDState {
  chd_file* handle = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  int cached_hunk = -1;
  uint32_t total_frames = 0;  // LBA just past the last track
  std::vector<uint8_t> hunk;
  std::vector<CHDSpan> spans;

  CHDState() = default;
  CHDState(const CHDState&) = delete;
  CHDState& operator=(const CHDState&) = delete;
  ~CHDState() { chd_close(handle); }
};

// Opens `path` and builds its spans and `toc` (replaced). Null on failure,
// with the handle closed, `toc` empty and a "chd: " line on stderr.
std::unique_ptr<CHDState> mount_chd(const std::string& path, std::vector<CDTrack>& toc);

// The 2352 bytes of an LBA: zeros in an unstored pregap, audio as
// little-endian samples. *mode (when not null) gets the span's mode.
bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* out, CHDTrackMode* mode);

}  // namespace PS1
