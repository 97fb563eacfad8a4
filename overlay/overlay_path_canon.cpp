// Canonical paths through the descriptor's own link in /proc, so the answer
// names the file that is open, whatever happens to the path afterwards.
#include "overlay/overlay_path_canon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int overlay_path_canonicalize_handle(int fd, char* dst, size_t dst_len) {
  if (fd < 0 || !dst || dst_len <= 1) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[1024];
  const ssize_t n = readlink(link, buf, sizeof buf);
  if (n <= 0 || n > 1023) return 0;
  buf[n] = 0;
  // A file unlinked since it was opened is no longer where its path says.
  if (n > 10 && std::strcmp(buf + n - 10, " (deleted)") == 0) return 0;
  if (buf[0] != '/') return 0;
  if (dst_len < static_cast<size_t>(n) + 1) return 0;
  std::memcpy(dst, buf, static_cast<size_t>(n) + 1);
  return 1;
}

int overlay_path_canonicalize(const char* path, char* dst, size_t dst_len) {
  if (!path || !*path) return 0;
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return 0;
  const int r = overlay_path_canonicalize_handle(fd, dst, dst_len);
  close(fd);
  return r;
}
