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

}  // namespace platform
