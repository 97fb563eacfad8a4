/*
 * Gets zero-filled memory from mmap and clears it again by dropping its pages with madvise.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

bool zero_pages(void* p, size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0) return false;
  // With 4096-byte pages the mask is 4095: 8192 passes, while 5000 leaves 904 and is refused.
  const auto mask = static_cast<uintptr_t>(page) - 1;
  if ((reinterpret_cast<uintptr_t>(p) & mask) != 0 || (bytes & mask) != 0) return false;
  // Private anonymous memory (the program's zero-initialised data): the
  // next touch of each page reads zeros.
  return ::madvise(p, bytes, MADV_DONTNEED) == 0;
}

static size_t round_to_pages(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

void* alloc_zero_pages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, round_to_pages(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Takes the size given to alloc_zero_pages; rounding it the same way covers the same pages.
bool zero_alloc_pages(void* p, size_t bytes) { return p && zero_pages(p, round_to_pages(bytes)); }

}  // namespace platform
