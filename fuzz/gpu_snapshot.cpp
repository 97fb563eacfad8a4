// Random GPU save-state sections: a section is refused or restores a state
// from which the port keeps working without leaving its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    gr_set_backend(0);
    return true;
  }();
  (void)once;
  gpu_init();
  // Sections of the right length are what matter; take them from the front.
  const size_t n = size < 288 ? size : 288;
  std::vector<uint8_t> section(data, data + n);
  if (!gpu_snapshot_read(section.data(), static_cast<u32>(section.size()))) return 0;
  // Keep feeding words that are harmless as commands (no-ops) but count as
  // parameters, pixels or polyline vertices in whatever state was restored.
  for (size_t i = n; i + 4 <= size; i += 4) {
    u32 word;
    std::memcpy(&word, data + i, 4);
    gpu_write_gp0(word & 0x00FFFFFF);
    (void)gpu_read_gpuread();
  }
  for (int i = 0; i < 64; ++i) {
    gpu_write_gp0(0x00000000);
    (void)gpu_read_gpuread();
  }
  return 0;
}
