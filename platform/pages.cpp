#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

bool zero_pages(void* p, size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0) return false;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  if ((reinterpret_cast<uintptr_t>(p) & mask) != 0 || (bytes & mask) != 0) return false;
  // Private anonymous memory (the program's zero-initialised data): the
  // next touch of each page reads zeros.
  return ::madvise(p, bytes, MADV_DONTNEED) == 0;
}

}  // namespace platform
