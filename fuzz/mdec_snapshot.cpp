// MDEC save-state sections: a section is refused with the decoder exactly
// as it was, or taken (writing it back gives the same bytes, apart from the
// reserved words and the colour-decode age), after which the decoder takes
// words, decodes and hands out its output without leaving its buffers.
// An input whose first byte is even is a whole section; an odd one patches
// a section taken from a decoder in the middle of a decode command (two
// bytes of offset, then the bytes to put there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "gpu/mdec.h"

namespace {

constexpr u32 kData = 0x1F801820, kControl = 0x1F801824;

std::vector<uint8_t> section() {
  std::vector<uint8_t> s(mdec_snapshot_bytes());
  mdec_snapshot_write(s.data());
  return s;
}

// A table upload, a finished decode with unread output and a second decode
// half collected.
std::vector<uint8_t> busy_section() {
  mdec_init();
  mdec_write(kData, 3u << 29);
  for (u32 i = 0; i < 32; ++i) mdec_write(kData, (i * 0x0B0D0707u) & 0x7FFF7FFFu);
  mdec_write(kData, 1u << 29 | 3u << 27 | 6);
  for (u32 i = 0; i < 6; ++i) mdec_write(kData, 0xFE000400u + i);
  (void)mdec_read(kData);
  mdec_write(kData, 1u << 29 | 2u << 27 | 40);
  for (u32 i = 0; i < 9; ++i) mdec_write(kData, i * 0x00010403u);
  return section();
}

bool same_but_free_fields(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() > b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((i >= 52 && i < 60) || (i >= 332 && i < 340)) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

void exercise(uint32_t seed) {
  for (int i = 0; i < 64; ++i) {
    seed = seed * 1664525u + 1013904223u;
    mdec_write(kData, seed);
    if ((seed >> 28) == 0) mdec_write(kControl, seed << 1);
  }
  u32 words[64];
  for (int i = 0; i < 8 && mdec_dma_read_ready(); ++i) mdec_dma_read_words(words, 64);
  (void)mdec_dma_write_words(words, 64);
  (void)mdec_read(kControl);
  (void)mdec_peek(kData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = busy_section();
  psx_cycle_count = u64{1} << 41;
  if (!mdec_snapshot_read(base.data(), static_cast<u32>(base.size()))) std::abort();
  const std::vector<uint8_t> before = section();
  std::vector<uint8_t> s;
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    s.assign(data + 1, data + size);
  } else {
    s = base;
    if (size >= 3) {
      const size_t at = (data[1] | data[2] << 8) % s.size();
      std::memcpy(s.data() + at, data + 3, std::min(size - 3, s.size() - at));
    }
  }
  if (!mdec_snapshot_read(s.data(), static_cast<u32>(s.size()))) {
    if (section() != before) std::abort();  // a refusal must change nothing
    return 0;
  }
  if (!same_but_free_fields(section(), s)) std::abort();  // taken whole and exactly
  exercise(static_cast<uint32_t>(size));
  return 0;
}
