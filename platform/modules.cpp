/*
 * Parses /proc/self/maps in two ways. read_memory_map streams it through stdio into a vector of
 * regions, and read_module_list folds those with an absolute path into one entry per file.
 * MapSnapshot works without allocating: load fills the caller's buffer, and find scans that text
 * afresh on each call, so the buffer must outlive the snapshot's use and the paths it returns.
 */
#include "platform/modules.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>


namespace platform {

std::vector<MappedRegion> read_memory_map() {
  std::vector<MappedRegion> out;
  FILE* f = std::fopen("/proc/self/maps", "re");  // size is 0 to stat; stream it
  if (!f) return out;
  char line[4096 + 256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long lo, hi, off;
    char perms[8] = {0};
    int path_at = 0;
    // The skipped fields and %n don't count towards the result, so a full match gives 4. %n
    // records where the inode ended, and the path follows after padding.
    if (std::sscanf(line, "%llx-%llx %7s %llx %*s %*s%n", &lo, &hi, perms, &off, &path_at) < 4)
      continue;
    MappedRegion r;
    r.lo = static_cast<uintptr_t>(lo);
    r.hi = static_cast<uintptr_t>(hi);
    r.file_offset = off;
    r.readable = perms[0] == 'r';
    r.writable = perms[1] == 'w';
    r.executable = perms[2] == 'x';
    const char* path = line + path_at;
    while (*path == ' ') ++path;
    r.path.assign(path, std::strcspn(path, "\n"));
    out.push_back(std::move(r));
  }
  std::fclose(f);
  return out;
}

std::vector<ModuleInfo> read_module_list() {
  std::vector<ModuleInfo> out;
  for (const MappedRegion& r : read_memory_map()) {
    if (r.path.empty() || r.path[0] != '/') continue;
    ModuleInfo* m = nullptr;
    for (ModuleInfo& e : out) {
      if (e.path == r.path) m = &e;
    }
    if (!m) {
      out.push_back({r.path, r.lo, 0, 0});
      m = &out.back();
    }
    if (r.lo < m->base) m->base = r.lo;
    if (r.executable) {
      // Zero stands for "no executable mapping yet", so the first one sets the lower bound
      // whatever its address.
      if (m->text_lo == 0 || r.lo < m->text_lo) m->text_lo = r.lo;
      if (r.hi > m->text_hi) m->text_hi = r.hi;
    }
  }
  return out;
}

bool MapSnapshot::load(char* buf, size_t cap) {
  text_ = buf;
  len_ = 0;
  if (!buf || cap == 0) return false;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel hands this file out in pieces, so one read may not bring all of it.
  while (len_ < cap) {
    ssize_t n = ::read(fd, buf + len_, cap - len_);
    if (n <= 0) break;
    len_ += static_cast<size_t>(n);
  }
  ::close(fd);
  return len_ > 0;
}

static uintptr_t parse_hex(const char*& p, const char* end) {
  uintptr_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uintptr_t>(d);
  }
  return v;
}

bool MapSnapshot::find(uintptr_t addr, Entry* out) const {
  const char* p = text_;
  const char* end = text_ + len_;
  while (p && p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    const char* q = p;
    uintptr_t lo = parse_hex(q, eol);
    // A line without the dash gets hi 0, which no address is below, so it can't match.
    uintptr_t hi = (q < eol && *q == '-') ? parse_hex(++q, eol) : 0;
    if (addr >= lo && addr < hi && q + 4 < eol) {
      ++q;  // blank before the permissions
      out->lo = lo;
      out->hi = hi;
      out->readable = q[0] == 'r';
      out->executable = q[2] == 'x';
      // The path follows permissions, offset, device and inode.
      const char* f = q;
      // In "r-xp 00000000 08:01 123   /lib/x.so" four rounds skip four fields and their blanks,
      // leaving f at "/lib/x.so"; for an anonymous mapping f reaches eol and the length is 0.
      for (int field = 0; field < 4 && f < eol; ++field) {
        while (f < eol && *f != ' ') ++f;
        while (f < eol && *f == ' ') ++f;
      }
      out->path = f;
      out->path_len = static_cast<size_t>(eol - f);
      return true;
    }
    p = eol + 1;
  }
  return false;
}

}  // namespace platform
