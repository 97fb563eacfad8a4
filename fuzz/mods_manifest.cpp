// Random bytes as a manifest.toml: the reader must answer true or false with
// a message, never crash or throw.
#include <cstdint>
#include <string>

#include "mods/mod_packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvalithV4::ModPackage package;
  std::string error;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Payload files are looked up beside a manifest path that holds none.
  if (!KorvalithV4::read_manifest_text(text, "/nonexistent/korvalith-fuzz/manifest.toml", package,
                                       &error) &&
      error.empty())
    __builtin_trap();
  return 0;
}
