// Raw discs with CD audio for the drive's audio tests: XA-ADPCM sectors
// (Mode 2 Form 2, real-time audio) built from sound-unit headers and
// nibbles, and cue sheets with data and audio tracks in one BIN.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disc_fixture.h"

namespace cdrom_audio_fixture {

constexpr uint8_t kSubmodeXaAudio = 0x64;  // real-time, form 2, audio
constexpr uint8_t kCodingStereo378 = 0x01, kCodingMono378 = 0x00, kCodingStereo189 = 0x05;

// Sound unit u of group g: its header byte and its 28 nibbles.
struct XaContent {
  std::function<uint8_t(int group, int unit)> header = [](int, int) { return 0; };
  std::function<int(int group, int unit, int sample)> nibble = [](int, int, int) { return 0; };
};

inline void put_header(uint8_t* s, uint32_t lba, uint8_t mode) {
  std::memset(s + 1, 0xFF, 10);
  const uint32_t a = lba + 150;
  s[12] = disc_fixture::bcd(a / 4500);
  s[13] = disc_fixture::bcd((a / 75) % 60);
  s[14] = disc_fixture::bcd(a % 75);
  s[15] = mode;
}

inline std::vector<uint8_t> xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                                      const XaContent& c) {
  std::vector<uint8_t> s(2352, 0);
  put_header(s.data(), lba, 2);
  const uint8_t sub[4] = {file, channel, kSubmodeXaAudio, coding};
  std::memcpy(&s[16], sub, 4);
  std::memcpy(&s[20], sub, 4);
  for (int g = 0; g < 18; ++g) {
    uint8_t* grp = &s[24 + 128 * g];
    for (int u = 0; u < 8; ++u) {
      const uint8_t h = c.header(g, u);
      grp[4 + u] = h;
      grp[u < 4 ? u : 8 + u] = h;  // the copies the format carries
    }
    for (int j = 0; j < 28; ++j)
      for (int u = 0; u < 8; ++u) {
        const uint8_t n = uint8_t(c.nibble(g, u, j) & 0xF);
        grp[16 + 4 * j + u / 2] |= (u & 1) ? uint8_t(n << 4) : n;
      }
  }
  return s;
}

// A Mode 2 Form 1 data sector whose user bytes are `fill`.
inline std::vector<uint8_t> data_sector(uint32_t lba, uint8_t fill) {
  std::vector<uint8_t> s(2352, 0);
  put_header(s.data(), lba, 2);
  s[18] = s[22] = 0x08;
  std::memset(&s[24], fill, 2048);
  return s;
}

// One BIN with its cue: tracks as (mode, first sector); all in one file.
struct Track {
  bool audio;
  uint32_t start;
};
inline std::string write_disc(const char* name, const std::vector<uint8_t>& bin,
                              const std::vector<Track>& tracks) {
  auto dir = disc_fixture::scratch(std::string("cdaudio_") + name);
  disc_fixture::write_file(dir / "disc.bin", bin);
  std::string cue = "FILE \"disc.bin\" BINARY\n";
  char line[96];
  for (size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t p = tracks[i].start;
    std::snprintf(line, sizeof line, "  TRACK %02zu %s\n    INDEX 01 %02u:%02u:%02u\n", i + 1,
                  tracks[i].audio ? "AUDIO" : "MODE2/2352", p / 4500, (p / 75) % 60, p % 75);
    cue += line;
  }
  disc_fixture::write_text(dir / "disc.cue", cue);
  return (dir / "disc.cue").string();
}

}  // namespace cdrom_audio_fixture
