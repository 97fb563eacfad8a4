// The test bed's idle boot disc as a CHD with one hunk damaged: the one
// holding the volume descriptor (sector 16), the first sector the BIOS
// reads. Every other hunk stays whole.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/iso_reader.h"
#include "tests/disc/chd_fixture.h"

namespace damaged_disc {

inline uint64_t be_at(const std::vector<uint8_t>& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[off + size_t(i)];
  return v;
}

inline bool readable(const std::filesystem::path& chd, uint32_t lba) {
  PS1::ISOReader r;
  uint8_t s[2352];
  return r.Open(chd.string()) && r.ReadRawSector(lba, s);
}

// Makes dir/damaged.chd; empty when chdman or the search fails. The disc
// is padded to 320 sectors (chdman wants enough hunks); a byte is flipped
// at offsets among the stored hunks until only the descriptor's hunk fails.
inline std::filesystem::path make(const std::filesystem::path& dir, const std::string& boot_cue) {
  namespace fs = std::filesystem;
  std::vector<uint8_t> bin = chd_fixture::read_file(fs::path(boot_cue).replace_extension(".bin"));
  if (bin.empty()) return {};
  bin.resize(320 * 2352, 0);
  if (!chd_fixture::write_file(dir / "disc.bin", bin)) return {};
  std::ofstream(dir / "disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  if (!chd_fixture::make_chd(dir / "disc.cue", dir / "good.chd")) return {};
  const std::vector<uint8_t> bytes = chd_fixture::read_file(dir / "good.chd");
  const uint64_t map = be_at(bytes, 40, 8), first = be_at(bytes, size_t(map) + 4, 6);
  const fs::path chd = dir / "damaged.chd";
  // The reader names each damaged hunk it meets on stderr; quiet here.
  const int saved = ::dup(2), null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 2);
  bool made = false;
  for (uint64_t off = first; off < map && !made; off += 97) {
    std::vector<uint8_t> b = bytes;
    b[size_t(off)] ^= 0x5A;
    chd_fixture::write_file(chd, b);
    made = !readable(chd, 16) && readable(chd, 15) && readable(chd, 24) && readable(chd, 319);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null_fd);
  return made ? chd : fs::path();
}

}  // namespace damaged_disc
