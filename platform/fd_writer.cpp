/*
 * Gathers bytes in the caller's buffer and writes them out when it fills or is flushed; after the
 * first failure further output is dropped.
 */
#include "platform/fd_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/file_util.h"

namespace platform {

bool FdWriter::flush() {
  if (!error_ && len_ && !write_fully(fd_, buf_, len_)) error_ = true;
  len_ = 0;
  return !error_;
}

void FdWriter::put(const char* s, size_t n) {
  while (n > 0 && !error_) {
    if (len_ == cap_) flush();
    size_t k = n < cap_ - len_ ? n : cap_ - len_;
    std::memcpy(buf_ + len_, s, k);
    len_ += k;
    s += k;
    n -= k;
  }
}

void FdWriter::add(const char* fmt, ...) {
  char piece[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, so 4096 already means the last character was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof piece) {
    error_ = true;
    return;
  }
  put(piece, static_cast<size_t>(n));
}

}  // namespace platform
