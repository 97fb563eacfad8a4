// Mutated CHD files through open, mount and every sector and hunk read.
// An input starting with "MComprHD" is a whole file; any other input is a
// list of edits to a CHD that chdman makes at start-up: a 4-byte length to
// cut the file at (0 = keep), then 5-byte records of offset and XOR byte.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disc/chd_mount.h"
#include "tests/disc/chd_fixture.h"

namespace {

std::vector<uint8_t> g_base;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void exercise(const std::string& path) {
  std::vector<PS1::CDTrack> toc;
  if (auto st = PS1::mount_chd(path, toc)) {
    uint8_t sector[2352];
    const uint32_t end = std::min<uint32_t>(st->total_frames + 4, 4000);
    for (uint32_t lba = 0; lba < end; ++lba) PS1::read_chd_raw(*st, lba, sector, nullptr);
    return;
  }
  chd_file* f = nullptr;
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f) != CHDERR_NONE) return;
  const chd_header* h = chd_get_header(f);
  std::vector<uint8_t> hunk(h->hunkbytes);
  for (uint32_t i = 0; i < h->hunkcount && i < 512; ++i) chd_read(f, i, hunk.data());
  char text[256];
  for (uint32_t i = 0; i < 4; ++i) chd_get_metadata(f, 0, i, text, 255, nullptr, nullptr, nullptr);
  chd_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_chd_XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  const std::filesystem::path dir = tmpl;
  const auto disc = chd_fixture::make_disc(dir, 256, 40, 20);
  if (chd_fixture::make_chd(disc.cue, dir / "base.chd")) g_base = chd_fixture::read_file(dir / "base.chd");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Reader messages on every mutated file would drown the fuzzer's output.
  // Only the stdio stream moves: sanitizer reports still reach fd 2.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file;
  if (size >= 8 && std::memcmp(data, "MComprHD", 8) == 0) {
    file.assign(data, data + size);
  } else {
    if (g_base.empty()) return 0;
    file = g_base;
    if (size >= 4) {
      const uint32_t cut = le32(data);
      if (cut != 0) file.resize(cut % (file.size() + 1));
      for (size_t i = 4; i + 5 <= size; i += 5) {
        const uint32_t at = le32(data + i);
        if (!file.empty()) file[at % file.size()] ^= data[i + 4];
      }
    }
  }
  const int fd = memfd_create("chd", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, file.data(), file.size()) == ssize_t(file.size()))
    exercise("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return 0;
}
