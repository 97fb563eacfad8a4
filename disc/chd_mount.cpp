// CHD mount: CHT2/CHTR track metadata to spans and a table of contents.
#include "disc/chd_mount.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace PS1 {
namespace {

// Only the first 2352 bytes of each 2448-byte CHD frame are handed out; the remaining 96 are
// skipped.
constexpr uint32_t kSectorBytes = 2352;
constexpr int kMaxTracks = 99;
// One less than the text buffer in fetch_track, so a full-length entry still ends in a zero byte.
constexpr uint32_t kMetaTextMax = 255;
constexpr int kWordMax = 63;  // a TYPE/SUBTYPE/PGTYPE/PGSUB word

struct ModeName {
  const char* text;
  CHDTrackMode mode;
};
constexpr std::array<ModeName, 8> kModeNames = {{
    {"MODE1", CHDTrackMode::MODE1},
    {"MODE1_RAW", CHDTrackMode::MODE1_RAW},
    {"MODE2", CHDTrackMode::MODE2},
    {"MODE2_FORM1", CHDTrackMode::MODE2_FORM1},
    {"MODE2_FORM2", CHDTrackMode::MODE2_FORM2},
    {"MODE2_FORM_MIX", CHDTrackMode::MODE2_FORM_MIX},
    {"MODE2_RAW", CHDTrackMode::MODE2_RAW},
    {"AUDIO", CHDTrackMode::AUDIO},
}};

// The match is exact and case-sensitive. An unknown word leaves *mode unset, so callers must test
// the result first.
bool mode_from_text(const char* text, CHDTrackMode* mode) {
  for (const ModeName& m : kModeNames)
    if (std::strcmp(text, m.text) == 0) {
      *mode = m.mode;
      return true;
    }
  return false;
}

// One track entry's fields. Numbers are parsed as %d would, but saturate
// instead of overflowing; words hold at most 63 characters like %63s.
struct TrackText {
  int track = 0;
  char type[kWordMax + 1] = {};
  char subtype[kWordMax + 1] = {};
  int frames = 0;
  int pregap = 0;
  char pgtype[kWordMax + 1] = {};
  char pgsub[kWordMax + 1] = {};
  int postgap = 0;
};

// A forward-only cursor over a zero-terminated string. A failed call does not rewind, so parsing
// has to stop at the first false.
class Scanner {
 public:
  explicit Scanner(const char* s) : p_(s) {}
  // A literal; a space in it matches any run of white space (or none).
  bool lit(const char* l) {
    for (; *l; ++l) {
      if (*l == ' ') {
        skip_space();
        continue;
      }
      // The terminator never equals a literal's character, so a short text fails here instead of
      // being read past its end.
      if (*p_ != *l) return false;
      ++p_;
    }
    return true;
  }
  bool num(int* out) {
    skip_space();
    bool neg = false;
    if (*p_ == '+' || *p_ == '-') neg = *p_++ == '-';
    if (!is_digit(*p_)) return false;
    long long v = 0;
    // Once v reaches 10^12 further digits are consumed but not added, so v cannot overflow and the
    // cursor still ends after the number. "99999999999999" stops growing at 9999999999999 and is
    // then clamped to 2147483647.
    for (; is_digit(*p_); ++p_) v = v >= 1000000000000LL ? v : v * 10 + (*p_ - '0');
    if (neg) v = -v;
    *out = v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : int(v);
    return true;
  }
  // A word over 63 characters leaves its tail under the cursor, so the next literal fails and
  // parse_track returns a short count.
  bool word(char (&out)[kWordMax + 1]) {
    skip_space();
    int n = 0;
    while (n < kWordMax && *p_ && !is_space(*p_)) out[n++] = *p_++;
    out[n] = 0;
    return n > 0;
  }

 private:
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void skip_space() {
    while (is_space(*p_)) ++p_;
  }
  const char* p_;
};

// Fields assigned, in order, as the track formats list them.
int parse_track(const char* text, TrackText& t, bool v2) {
  Scanner s(text);
  // n counts the fields read so far, and any mismatch returns it at once. A complete text gives 4
  // without v2 and 8 with it, which are the counts fetch_track requires.
  int n = 0;
  if (!s.lit("TRACK:") || !s.num(&t.track)) return n;
  ++n;
  if (!s.lit(" TYPE:") || !s.word(t.type)) return n;
  ++n;
  if (!s.lit(" SUBTYPE:") || !s.word(t.subtype)) return n;
  ++n;
  if (!s.lit(" FRAMES:") || !s.num(&t.frames)) return n;
  ++n;
  if (!v2) return n;
  if (!s.lit(" PREGAP:") || !s.num(&t.pregap)) return n;
  ++n;
  if (!s.lit(" PGTYPE:") || !s.word(t.pgtype)) return n;
  ++n;
  if (!s.lit(" PGSUB:") || !s.word(t.pgsub)) return n;
  ++n;
  if (!s.lit(" POSTGAP:") || !s.num(&t.postgap)) return n;
  return ++n;
}

// Fetches and parses track entry i; 1 = parsed, 0 = no more tracks, -1 = bad.
int fetch_track(chd_file* h, const std::string& path, int i, TrackText& t) {
  char text[kMetaTextMax + 1] = {};
  uint32_t len = 0;
  // CHT2 is tried first for each index; when that lookup does not succeed, the same index is tried
  // as CHTR.
  if (chd_get_metadata(h, CDROM_TRACK_METADATA2_TAG, uint32_t(i), text, kMetaTextMax, &len,
                       nullptr, nullptr) == CHDERR_NONE) {
    if (parse_track(text, t, true) < 8) {
      std::fprintf(stderr, "chd: %s: cannot parse track metadata \"%s\"\n", path.c_str(), text);
      return -1;
    }
    return 1;
  }
  // Clears whatever the first lookup may have left, since no terminator is added to the shorter
  // text that could follow.
  std::memset(text, 0, sizeof text);
  const chd_error err = chd_get_metadata(h, CDROM_TRACK_METADATA_TAG, uint32_t(i), text,
                                         kMetaTextMax, &len, nullptr, nullptr);
  if (err == CHDERR_METADATA_NOT_FOUND) return 0;
  if (err != CHDERR_NONE) {
    std::fprintf(stderr, "chd: %s: cannot read track metadata %d\n", path.c_str(), i);
    return -1;
  }
  if (parse_track(text, t, false) < 4) {
    std::fprintf(stderr, "chd: %s: cannot parse track metadata \"%s\"\n", path.c_str(), text);
    return -1;
  }
  // The CHTR format carries no pregap, so add_track creates no gap span for such a track.
  t.pregap = 0;
  return 1;
}

// Appends one track's spans and TOC entry; false when it breaks a rule.
bool add_track(const std::string& path, int i, const TrackText& t, uint32_t& lba,
               uint64_t& chd_frame, CHDState& st, std::vector<CDTrack>& toc) {
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "chd: %s: track %d: %s\n", path.c_str(), i + 1, what);
    return false;
  };
  CHDTrackMode mode;
  // i counts from 0 while tracks must run 1, 2, 3 without gaps.
  if (t.track != i + 1) return fail("track number out of sequence");
  if (t.frames < 1) return fail("no frames");
  if (!mode_from_text(t.type, &mode)) return fail("unknown track type");
  const uint32_t frames = uint32_t(t.frames);
  const uint32_t pregap = t.pregap > 0 ? uint32_t(t.pregap) : 0;
  // All three are at most a CD's length, so the sums cannot wrap.
  if (frames > kCHDMaxDiscFrames || pregap > kCHDMaxDiscFrames)
    return fail("frame count longer than a CD");
  uint32_t stored = 0;
  uint32_t data_lba = lba;
  // A type starting with V means the pregap is part of the track's own frames. With lba 1000, 500
  // frames and pregap 150, V gives one span at 1000, a start at 1150 and a next lba of 1500.
  // Otherwise a zero-reading span covers 1000 to 1149, data starts at 1150 and the next lba is
  // 1650.
  if (pregap > 0 && (t.pgtype[0] == 'V' || t.pgtype[0] == 'v')) {
    // Capped so that the track's start cannot land beyond its last frame plus one.
    stored = pregap < frames ? pregap : frames;
  } else if (pregap > 0) {
    st.spans.push_back({lba, pregap, 0, mode, false});
    data_lba = lba + pregap;
  }
  if (uint64_t(data_lba) + frames > kCHDMaxDiscFrames) return fail("disc longer than a CD");
  st.spans.push_back({data_lba, frames, chd_frame, mode, true});
  toc.push_back({t.track, mode == CHDTrackMode::AUDIO, data_lba + stored, lba});
  // The two counters drift apart: an unstored pregap moves only lba, and only chd_frame is
  // rounded. A first track of 501 frames without pregap leaves lba at 501 and chd_frame at 504.
  lba = data_lba + frames;
  // Each track fills whole groups of 4 frames in the file.
  chd_frame = (chd_frame + frames + 3) & ~uint64_t(3);
  return true;
}

}  // namespace

std::unique_ptr<CHDState> mount_chd(const std::string& path, std::vector<CDTrack>& toc) {
  toc.clear();
  auto st = std::make_unique<CHDState>();
  // From here on, each early return destroys st, whose destructor closes the handle.
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &st->handle) != CHDERR_NONE) return nullptr;
  const chd_header* hdr = chd_get_header(st->handle);
  if (!hdr) return nullptr;
  // Rejecting zero keeps frames_per_hunk at 1 or more, which read_chd_raw divides by. A hunk of
  // 19584 bytes holds 8 frames.
  if (hdr->hunkbytes == 0 || hdr->hunkbytes % kCHDFrameBytes != 0) {
    std::fprintf(stderr, "chd: %s: hunk size %u is not a whole number of %u-byte frames\n",
                 path.c_str(), hdr->hunkbytes, kCHDFrameBytes);
    return nullptr;
  }
  st->hunk_bytes = hdr->hunkbytes;
  st->frames_per_hunk = hdr->hunkbytes / kCHDFrameBytes;
  st->hunk.assign(st->hunk_bytes, 0);

  uint32_t lba = 0;
  uint64_t chd_frame = 0;
  for (int i = 0; i < kMaxTracks; ++i) {
    TrackText t;
    const int got = fetch_track(st->handle, path, i, t);
    if (got == 0) break;
    if (got < 0 || !add_track(path, i, t, lba, chd_frame, *st, toc)) {
      // Earlier tracks may already be in toc, and a failed mount must leave it empty.
      toc.clear();
      return nullptr;
    }
  }
  if (toc.empty()) {
    std::fprintf(stderr, "chd: %s: no track metadata\n", path.c_str());
    return nullptr;
  }
  st->total_frames = lba;
  return st;
}

bool read_chd_raw(CHDState& st, uint32_t lba, uint8_t* out, CHDTrackMode* mode) {
  const CHDSpan* span = nullptr;
  for (const CHDSpan& s : st.spans)
    if (s.first_lba <= lba && lba - s.first_lba < s.frames) {
      span = &s;
      break;
    }
  if (!span) return false;
  if (mode) *mode = span->track_mode;
  if (!span->present) {
    std::memset(out, 0, kSectorBytes);
    return true;
  }
  // For a span with first_lba 1000 and chd_frame 504, LBA 1010 is frame 514; at 8 frames per hunk
  // that is hunk 64, slot 2, byte offset 4896.
  const uint64_t frame = span->chd_frame + (lba - span->first_lba);
  const uint64_t hunk = frame / st.frames_per_hunk;
  const uint64_t slot = frame % st.frames_per_hunk;
  // The hunk number must fit the int cached_hunk, where -1 means nothing is cached.
  if (hunk > 0x7FFFFFFF || slot * kCHDFrameBytes + kSectorBytes > st.hunk.size()) return false;
  if (int(hunk) != st.cached_hunk) {
    if (chd_read(st.handle, uint32_t(hunk), st.hunk.data()) != CHDERR_NONE) {
      // The failed read may have overwritten part of the buffer, so the previously cached hunk can
      // no longer be served from it.
      st.cached_hunk = -1;
      return false;
    }
    st.cached_hunk = int(hunk);
  }
  const uint8_t* src = st.hunk.data() + slot * kCHDFrameBytes;
  if (span->track_mode == CHDTrackMode::AUDIO) {
    // Stored big-endian; the drive hands out little-endian samples.
    for (uint32_t i = 0; i < kSectorBytes; i += 2) {
      out[i] = src[i + 1];
      out[i + 1] = src[i];
    }
  } else {
    std::memcpy(out, src, kSectorBytes);
  }
  return true;
}

// The disc image reader's CHD steps.
bool ISOReader::MountCHD(const std::string& path) {
  // The old image goes first, so a failed mount leaves chd null.
  ReleaseCHD();
  std::unique_ptr<CHDState> st = mount_chd(path, toc);
  if (!st) {
    toc.clear();
    return false;
  }
  // Ownership moves to the raw pointer; ReleaseCHD is what deletes it.
  chd = st.release();
  bin_path = path;
  mounted = true;
  return true;
}

bool ISOReader::ReadCHDRaw(uint32_t lba, uint8_t* out, CHDTrackMode* mode) {
  return chd && out && read_chd_raw(*chd, lba, out, mode);
}

uint32_t ISOReader::CHDTotalFrames() const { return chd ? chd->total_frames : 0; }

// Deleting the state also closes its file handle. Resetting the pointer makes a repeated call
// harmless and makes ReadCHDRaw return false.
void ISOReader::ReleaseCHD() {
  delete chd;
  chd = nullptr;
}

}  // namespace PS1
