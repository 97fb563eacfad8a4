// bios.cfg and disc.cfg as any bytes: the remembered path is the first line
// without its line-end characters, at most as long as a dialog returns, and
// the disc's normalisation copes with whatever text that is.
#include <cstdint>
#include <string>

#include "frontend/disc_resolve.h"
#include "frontend/launcher.h"
#include "frontend/runtime_paths.h"
#include "fuzz/fuzz_files.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The rule stated plainly: the first line (of what fits in 4097 bytes)
// with trailing '\r' and '\n' removed.
std::string expected_line(const uint8_t* data, size_t size) {
  std::string t(reinterpret_cast<const char*>(data), size < 4097 ? size : 4097);
  const size_t eol = t.find('\n');
  if (eol != std::string::npos) t.resize(eol);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFiles& files = FuzzFiles::get();
  exe_dir_override_for_tests(files.folder());
  const std::string want = expected_line(data, size);
  for (const char* name : {"bios.cfg", "disc.cfg"}) {
    files.put(name, data, size);
    const std::filesystem::path p = read_cached_path("fuzz", name);
    check(p.native() == want);
  }
  if (!want.empty()) (void)normalize_disc_path_for_launch(want);
  return 0;
}
