// Cue sheets over arbitrary text: the parse result and the disc path
// resolution built on it must keep their invariants. FILE names resolve in
// a folder that holds a few real files, so the lookups run too.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "fuzz/fuzz_files.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = FuzzFiles::get().folder();
    fs::create_directories(d / "sub");
    std::ofstream(d / "game.bin") << "x";
    std::ofstream(d / "sub" / "Track 02.bin") << "y";
    std::ofstream(d / "voice.wav") << "z";
    return d;
  }();
  return dir;
}

void check_sheet(const KorvalithV4::CueSheet& s) {
  check(s.ok);
  const uint64_t data = s.data_file_index();
  check(s.files.empty() ? data == 0 : data < s.files.size());
  uint64_t last_file = 0;
  for (const auto& t : s.cue_tracks) {
    // Every track has a file, and tracks come in the order of their files.
    check(t.file_index < s.files.size());
    check(t.file_index >= last_file);
    last_file = t.file_index;
    check(t.index01 >= 0 && t.index00 >= 0);
    check(t.has_index00 || t.index00 == 0);
  }
  bool all_present = !s.files.empty();
  for (const auto& f : s.files) {
    check(!f.name.empty());
    // A file taken by its base name is one beside the sheet, never elsewhere.
    check(!f.by_base_name || (f.exists && f.path.parent_path() == folder()));
    all_present = all_present && f.binary && f.exists;
  }
  check(s.usable() == all_present);
}

void check_resolution(const KorvalithV4::DiscPathResolution& r, const fs::path& cue,
                      const KorvalithV4::CueSheet& s) {
  check(!(r.replaced_bin_with_cue && r.fell_back_to_data_file));
  check(!r.replaced_bin_with_cue);  // a cue sheet was asked for
  check(!r.fell_back_to_data_file || (!r.via_cue && r.data_file == r.mount));
  check(r.via_cue == s.usable());
  check(r.via_cue || r.fell_back_to_data_file || r.mount == r.requested);
  check(r.via_cue || !r.message.empty());
  (void)cue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const KorvalithV4::CueSheet s = KorvalithV4::parse_cue_text(text, folder());
  check_sheet(s);
  const fs::path cue = FuzzFiles::get().put("sheet.cue", data, size);
  check_resolution(KorvalithV4::resolve_disc_path(cue), cue, s);
  return 0;
}
