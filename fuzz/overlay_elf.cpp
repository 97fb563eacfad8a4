// The overlay library export reader over arbitrary bytes, held in an
// anonymous memory file (nothing touches the disk).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "overlay/overlay_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("overlay_elf", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  OverlayElfExports ex;
  std::string err;
  overlay_elf_read_exports(fd, &ex, &err);
  return 0;
}
