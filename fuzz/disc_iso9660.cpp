// The disc image reader and its ISO9660 access over a mutated image: the
// input is laid over the volume descriptor and directory sectors of a small
// cooked image, which is mounted and walked. The identity's boot-line scan
// runs over the raw input too.
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct TempFile {
    std::string path;
    ~TempFile() { std::remove(path.c_str()); }
  };
  static const TempFile tmp{
      (fs::temp_directory_path() / ("korvalith_fuzz_iso_" + std::to_string(::getpid()) + ".iso")).string()};
  const std::string& path = tmp.path;
  // 40 sectors; the input fills sectors 16 onwards (descriptor, directories).
  std::vector<uint8_t> img(40 * 2048, 0);
  size_t n = std::min(size, img.size() - 16 * 2048);
  std::memcpy(&img[16 * 2048], data, n);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
  }
  // The identity's boot-line scan reads the same kind of bytes.
  std::string serial = KorvalithV4::scan_boot_serial(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!serial.empty() && serial.size() != 10) __builtin_trap();
  PS1::ISOReader r;
  if (!r.Open(path)) return 0;
  for (const auto& e : r.ListFiles("")) {
    if (e.is_directory) r.ListFiles(e.name);
  }
  PS1::ISOFileEntry e;
  r.FindFile("SYSTEM.CNF", e);
  r.FindFile("DATA/FILE.BIN", e);
  std::vector<uint8_t> buf(64 * 1024);
  r.ReadFile("SYSTEM.CNF", buf.data(), buf.size());
  r.ReadFile("\\PSX.EXE", buf.data(), buf.size());
  uint8_t q[12];
  bool t;
  r.ReadSubChannelQ(uint32_t(size), q, &t);
  return 0;
}
