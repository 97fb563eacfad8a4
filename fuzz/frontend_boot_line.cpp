// SYSTEM.CNF text from a disc through the boot-line reader of the text
// image guard.
#include <cstddef>
#include <cstdint>

#include "frontend/text_image_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = boot_path_from_system_cnf(reinterpret_cast<const char*>(data), size);
  if (path.size() > 65) __builtin_trap();
  return 0;
}
