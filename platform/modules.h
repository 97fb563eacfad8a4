// The process's mapped modules, from /proc/self/maps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct MappedRegion {
  uintptr_t lo = 0, hi = 0;  // [lo, hi)
  uint64_t file_offset = 0;
  bool readable = false, writable = false, executable = false;
  std::string path;  // file, "[stack]", "[heap]", ... or empty for anonymous
};

// Every mapping in address order; empty when the file cannot be read.
std::vector<MappedRegion> read_memory_map();

// One entry per file-backed module: its lowest address and its executable
// range (lo, hi of the executable mappings).
struct ModuleInfo {
  std::string path;
  uintptr_t base = 0;
  uintptr_t text_lo = 0, text_hi = 0;
};
std::vector<ModuleInfo> read_module_list();

// The same map read without allocation, for crash handlers: the caller
// gives the text buffer (a few hundred KiB holds any realistic map).
class MapSnapshot {
 public:
  // Reads /proc/self/maps into buf; false when unreadable (the text may be
  // cut at the end of the buffer).
  bool load(char* buf, size_t cap);
  // The mapping holding addr: its range, permissions and file path (the
  // path points into the buffer and ends at a line feed; path_len gives its
  // length). False when no mapping holds it.
  struct Entry {
    uintptr_t lo, hi;
    bool readable, executable;
    const char* path;
    size_t path_len;
  };
  bool find(uintptr_t addr, Entry* out) const;

 private:
  const char* text_ = nullptr;
  size_t len_ = 0;
};

}  // namespace platform
