// Buffered output to a file descriptor through a caller's buffer, with
// system calls only, so crash handlers and watchdog threads can use it.
#pragma once
#include <cstddef>

namespace platform {

class FdWriter {
 public:
  FdWriter(int fd, char* buf, size_t cap) : fd_(fd), buf_(buf), cap_(cap) {}
  void put(const char* s, size_t n);
  // printf-style piece of at most 4 KiB; a longer one marks an error.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes what is buffered; false once any write failed.
  bool flush();
  bool failed() const { return error_; }

 private:
  int fd_;
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool error_ = false;
};

}  // namespace platform
