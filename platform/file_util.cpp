#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

static size_t s_fail_after = 0;

void set_atomic_write_fail_after_for_tests(size_t bytes) { s_fail_after = bytes; }

static bool fail(std::string* err, const std::string& msg) {
  if (err) *err = msg;
  return false;
}

bool read_file_capped(const std::filesystem::path& path, uint64_t max_bytes,
                      std::vector<uint8_t>& out, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, path.string() + ": cannot open: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(err, path.string() + ": not a regular file");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return fail(err, path.string() + ": file is " + std::to_string(size) +
                         " bytes, more than the " + std::to_string(max_bytes) + " allowed");
  }
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) {
    out.clear();
    return fail(err, path.string() + ": short read");
  }
  return true;
}

bool read_text_file_capped(const std::filesystem::path& path, uint64_t max_bytes,
                           std::string& out, std::string* err) {
  std::vector<uint8_t> bytes;
  if (!read_file_capped(path, max_bytes, bytes, err)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* err) {
  // Unique per write, so two threads saving the same file never share a temporary.
  static std::atomic<uint64_t> s_counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(err, tmp.string() + ": cannot create: " + std::strerror(errno));
  const auto* p = static_cast<const uint8_t*>(data);
  size_t limit = size;
  bool injected = false;
  if (s_fail_after) {
    limit = s_fail_after < size ? s_fail_after : size;
    injected = true;
    s_fail_after = 0;
  }
  bool ok = write_fully(fd, p, limit) && !injected && limit == size && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  if (!ok) errno = injected ? EIO : saved;
  std::string msg = path.string() + ": write failed (" + std::strerror(errno) +
                    "); the previous file is unchanged";
  ::unlink(tmp.c_str());
  return fail(err, msg);
}

bool write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_fully_at(int fd, uint64_t offset, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace platform
