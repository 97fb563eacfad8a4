/*
 * Reads and writes files so that callers see a whole result or a failure. Readers open without
 * blocking, check the type on the descriptor, then loop until the expected size has arrived.
 * Replacing writers share one path: open_exclusive_temp makes a uniquely named neighbour,
 * write_fully or a stdio stream fills it, and rename puts it over the target; a failure unlinks
 * it. write_atomic adds stale-file removal, permission bits, fsync and the test hook, whose state
 * sits in three statics, while the ReplacementFile functions carry their state in the caller's
 * struct, with fd -1 meaning nothing is open.
 */
#include "platform/file_util.h"
#include "platform/file_mode_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

// Zero means the hook is off, so arming it takes a non-zero byte count as well as a positive
// number of writes.
static size_t s_fail_after = 0;
static int s_fail_errno = EIO;
static int s_fail_writes = 0;
// Unique per temporary, so two threads saving the same file never share one.
static std::atomic<uint64_t> s_temp_counter{0};

void set_atomic_write_fail_after_for_tests(size_t bytes, int error, int writes) {
  s_fail_after = writes > 0 ? bytes : 0;
  s_fail_errno = error;
  s_fail_writes = writes;
}

static bool fail(std::string* err, const std::string& msg) {
  if (err) *err = msg;
  return false;
}

int open_regular_file(const std::filesystem::path& path, uint64_t* size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself failed, st is still zeroed, so the reason comes out as ENXIO.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    // Set after close, which may change errno; open_failure picks its message from this value.
    errno = why;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted for the open alone; the caller gets ordinary blocking reads.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static std::string open_failure(const std::filesystem::path& path) {
  if (errno == EISDIR || errno == ENXIO) return path.string() + ": not a regular file";
  return path.string() + ": cannot open: " + std::strerror(errno);
}

bool read_file_capped(const std::filesystem::path& path, uint64_t max_bytes,
                      std::vector<uint8_t>& out, std::string* err) {
  uint64_t size = 0;
  int fd = open_regular_file(path, &size);
  if (fd < 0) return fail(err, open_failure(path));
  // The limit is checked before resize, so a refused file costs no memory and leaves out as it
  // was.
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
  // The file shrank after its size was taken, or a read failed. The partial bytes are dropped so
  // that they can't pass for the whole file.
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

// Appends the decimal digits of v; false when they do not fit.
static bool append_decimal(char* out, size_t cap, size_t* len, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The >= keeps a byte for the terminator: with cap 10 and len 5, four digits fill 5 to 8 and the
  // NUL goes to 9, while five digits are refused.
  if (*len + static_cast<size_t>(n) >= cap) return false;
  while (n > 0) out[(*len)++] = digits[--n];
  out[*len] = '\0';
  return true;
}

// Creates path.tmp.<pid>.<n> exclusively and without following a symlink
// there; a name already taken (a stale temporary, or one planted) moves on
// to the next n. Only system calls.
static int open_exclusive_temp(const char* path, char* tmp, size_t cap) {
  const size_t plen = std::strlen(path);
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The 6 is the five characters of ".tmp." and the NUL that the memcpy below brings along.
    if (plen + 6 >= cap) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(tmp, path, plen);
    std::memcpy(tmp + plen, ".tmp.", 6);
    size_t len = plen + 5;
    if (!append_decimal(tmp, cap, &len, static_cast<uint64_t>(::getpid())) || len + 2 >= cap) {
      errno = ENAMETOOLONG;
      return -1;
    }
    tmp[len++] = '.';
    if (!append_decimal(tmp, cap, &len, s_temp_counter.fetch_add(1))) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only EEXIST is worth another number; any other error goes straight back with errno intact.
    // After 64 taken names the result is -1 with EEXIST still set.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// "<pid>.<n>" with both in decimal; the pid, or 0 when the text is not that.
static pid_t temporary_owner(std::string_view rest) {
  const size_t dot = rest.find('.');
  // Allows at most nine pid digits, so the sum below can't overflow: 999999999 fits a 32-bit
  // pid_t. For "4321.7" the dot is at 4 and the result is 4321; "12.3.4" fails on its second dot.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size() || dot > 9) return 0;
  for (size_t i = 0; i < rest.size(); ++i)
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return 0;
  pid_t pid = 0;
  for (size_t i = 0; i < dot; ++i) pid = pid * 10 + (rest[i] - '0');
  return pid;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp.";
  // A prefix of just ".tmp." means the path has no file name, as with a trailing slash, and would
  // match files that belong to no particular target.
  if (prefix.size() == 5) return;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = temporary_owner(std::string_view(name).substr(prefix.size()));
    // A pid that is ours or still runs (even as another user) owns its temporary.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests the pid. ESRCH alone proves that the process is
    // gone; EPERM means it exists under another user. A pid since reused by another process keeps
    // the file.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

// mode < 0: the temporary keeps the mode it was created with.
static bool write_atomic(const std::filesystem::path& path, const void* data, size_t size, int mode,
                         std::string* err) {
  remove_stale_temporaries(path);
  // 48 extra bytes cover the longest suffix: 5 for ".tmp.", 10 pid digits, a dot, 20 counter
  // digits and the NUL make 37.
  std::string tmp(path.native().size() + 48, '\0');
  int fd = open_exclusive_temp(path.c_str(), tmp.data(), tmp.size());
  if (fd < 0) {
    const int why = errno;
    fail(err, path.string() + ": cannot create its temporary: " + std::strerror(why));
    errno = why;
    return false;
  }
  tmp.resize(std::strlen(tmp.c_str()));
  size_t limit = size;
  const bool injected = s_fail_after != 0;
  if (injected) {
    limit = s_fail_after < size ? s_fail_after : size;
    // Counts down one per atomic write: armed with 2, the first leaves 1, the second reaches 0 and
    // switches the hook off, and the third write works normally.
    if (--s_fail_writes <= 0) s_fail_after = 0;
  }
  // The order matters: mode first, then the bytes, then fsync, so the data is on disk before the
  // rename makes it visible. An injected failure stops before fsync, even when the limit covers
  // the whole size.
  bool ok = (mode < 0 || ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) &&
            write_fully(fd, data, limit) && !injected && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  // When ok still holds, the rename is what failed and errno already has its reason.
  if (!ok) errno = injected ? s_fail_errno : saved;
  const int why = errno;
  std::string msg = path.string() + ": write failed (" + std::strerror(why) + "); the previous file is unchanged";
  ::unlink(tmp.c_str());
  fail(err, msg);
  errno = why;  // the caller tells a full disk from other failures by it
  return false;
}

bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* err) {
  return write_atomic(path, data, size, -1, err);
}

bool write_file_atomic_mode(const std::filesystem::path& path, const void* data, size_t size,
                            unsigned mode, std::string* err) {
  return write_atomic(path, data, size, static_cast<int>(mode & 07777), err);
}

bool replacement_open(ReplacementFile* f, const char* path) {
  f->fd = -1;
  const size_t n = std::strlen(path);
  // A path of exactly 1024 characters is refused too, because the copy takes the terminator with
  // it.
  if (n >= sizeof f->path) return false;
  std::memcpy(f->path, path, n + 1);
  f->fd = open_exclusive_temp(f->path, f->tmp, sizeof f->tmp);
  return f->fd >= 0;
}

bool replacement_commit(ReplacementFile* f) {
  if (f->fd < 0) return false;
  bool ok = ::close(f->fd) == 0;
  // Cleared before the rename, so a later replacement_abandon does nothing instead of closing a
  // descriptor number that may be in use again.
  f->fd = -1;
  if (ok && ::rename(f->tmp, f->path) == 0) return true;
  ::unlink(f->tmp);
  return false;
}

void replacement_abandon(ReplacementFile* f) {
  if (f->fd < 0) return;
  ::close(f->fd);
  f->fd = -1;
  ::unlink(f->tmp);
}

bool write_file_replacing(const char* path, const void* data, size_t size) {
  ReplacementFile f;
  if (!replacement_open(&f, path)) return false;
  if (!write_fully(f.fd, data, size)) {
    replacement_abandon(&f);
    return false;
  }
  return replacement_commit(&f);
}

std::FILE* replacement_fopen(ReplacementFile* f, const char* path) {
  if (!replacement_open(f, path)) return nullptr;
  std::FILE* s = ::fdopen(f->fd, "wb");
  // Without a stream the descriptor still belongs to f, so it is closed and the temporary removed
  // here.
  if (!s) replacement_abandon(f);
  return s;
}

bool replacement_fclose(ReplacementFile* f, std::FILE* stream, bool ok) {
  // fclose flushes: its failure is a failed write too.
  const bool clean = std::ferror(stream) == 0;
  ok = std::fclose(stream) == 0 && clean && ok;
  // fclose has closed the descriptor underneath as well, so it must not be closed again through f.
  f->fd = -1;
  if (ok && ::rename(f->tmp, f->path) == 0) return true;
  ::unlink(f->tmp);
  return false;
}

int open_append_regular(const char* path) {
  // O_NONBLOCK: a FIFO opened for writing would otherwise wait for a reader.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure; retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_fully_at(int fd, uint64_t offset, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    // pread leaves the descriptor's own file position alone, so p, size and offset are advanced by
    // hand after a short read.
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
  // unsigned char lets the bytes of non-ASCII UTF-8 names through; as signed values they would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace platform
