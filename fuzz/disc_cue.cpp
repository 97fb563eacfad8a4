// Cue sheet parser over arbitrary text; FILE names resolve in a folder that
// holds a few files, so the lookup paths run too.
#include "disc/cue_sheet.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

// Removed when the fuzzer exits.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

static fs::path folder() {
  static const TempDir dir{[] {
    fs::path d = fs::temp_directory_path() / ("korvalith_fuzz_cue_" + std::to_string(::getpid()));
    fs::create_directories(d / "sub");
    std::ofstream(d / "game.bin") << "x";
    std::ofstream(d / "sub" / "Track 02.bin") << "y";
    return d;
  }()};
  return dir.path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  KorvalithV4::CueSheet s = KorvalithV4::parse_cue_text(text, folder());
  (void)s.usable();
  (void)s.has_non_binary_file();
  uint64_t i = s.data_file_index();
  if (!s.files.empty() && i >= s.files.size()) __builtin_trap();
  for (const auto& t : s.cue_tracks)
    if (t.file_index >= s.files.size() || t.index01 < 0 || t.index00 < 0) __builtin_trap();
  return 0;
}
