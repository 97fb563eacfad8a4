#include "platform/modules.h"

#include <cstdio>
#include <cstring>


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
      if (m->text_lo == 0 || r.lo < m->text_lo) m->text_lo = r.lo;
      if (r.hi > m->text_hi) m->text_hi = r.hi;
    }
  }
  return out;
}

}  // namespace platform
