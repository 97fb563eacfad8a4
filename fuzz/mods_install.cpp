// Random bytes as a ZIP package handed to the installer, which unpacks into
// a private temporary mods folder: it must answer true or false and never
// write outside that folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_packages.h"

namespace fs = std::filesystem;

static const fs::path& scratch() {
  static const fs::path dir =
      fs::temp_directory_path() / ("korvalith_fuzz_mods." + std::to_string(::getpid()));
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = scratch() / "mods";
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(root, ec);
  KorvalithV4::ModPackageManager manager(root);
  std::string id, version, error;
  const std::vector<uint8_t> bytes(data, data + size);
  if (!KorvalithV4::install_archive_bytes(manager, bytes, &id, &version, &error) && error.empty())
    __builtin_trap();
  // Nothing may land beside the mods folder.
  for (const auto& e : fs::directory_iterator(scratch(), ec))
    if (e.path() != root) __builtin_trap();
  return 0;
}
