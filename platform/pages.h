// Memory the host zero-fills on demand.
#pragma once
#include <cstddef>

namespace platform {

// Makes [p, p + bytes) read as zeros again by handing its pages back to
// the host, which zero-fills each one when it is next touched: a clear that
// costs nothing until the memory is used, and is not paid on top of the
// host's own zero fill. p and bytes must be multiples of the page size;
// false (nothing done) when they are not or the host refuses.
bool zero_pages(void* p, size_t bytes);

// Page-aligned memory of at least `bytes` that reads as zeros and takes
// host memory only for the pages that are touched; null when the host
// refuses. Kept for the life of the process.
void* alloc_zero_pages(size_t bytes);
// zero_pages over a block from alloc_zero_pages (its size rounded up).
bool zero_alloc_pages(void* p, size_t bytes);

}  // namespace platform
