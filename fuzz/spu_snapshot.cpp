// SPU save-state sections: a section is refused with the SPU exactly as it
// was, or it is taken whole (writing it back gives the same bytes) and the
// mixer then runs from it without leaving its buffers. Inputs of a whole
// section's length are read as they are; shorter ones patch a section taken
// from a playing SPU (two bytes of offset, then the bytes to put there), so
// that most of them reach the checks past the first field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/spu.h"

namespace {

std::vector<uint8_t> section() {
  std::vector<uint8_t> s(spu_snapshot_bytes());
  spu_snapshot_write(s.data());
  return s;
}

// Two looping voices with reverb, sweeps and the interrupt armed.
std::vector<uint8_t> playing_section() {
  spu_init();
  uint8_t* ram = spu_get_ram();
  for (u32 a = 0x1000; a < 0x1100; a += 16) {
    ram[a] = 0x23;
    ram[a + 1] = a == 0x1000 ? 0x04 : a == 0x10F0 ? 0x03 : 0x00;
    for (u32 k = 2; k < 16; ++k) ram[a + k] = static_cast<uint8_t>(a * 7 + k * 29);
  }
  const u32 regs[][2] = {
      {0x1F801C00, 0x3000}, {0x1F801C02, 0x8010}, {0x1F801C04, 0x1234}, {0x1F801C06, 0x0200},
      {0x1F801C08, 0x8F4F}, {0x1F801C0A, 0x5FD3}, {0x1F801C10, 0xC050}, {0x1F801C12, 0x2000},
      {0x1F801C14, 0x3FFF}, {0x1F801C16, 0x0200}, {0x1F801C18, 0x00FF}, {0x1F801C1A, 0x1FC0},
      {0x1F801D80, 0x3FFF}, {0x1F801D82, 0xB020}, {0x1F801D84, 0x4000}, {0x1F801D86, 0x3000},
      {0x1F801DA2, 0xE000}, {0x1F801DC4, 0x7000}, {0x1F801DC6, 0x5000}, {0x1F801DD8, 0x0040},
      {0x1F801DD4, 0x0080}, {0x1F801DFC, 0x7FFF}, {0x1F801DFE, 0x7FFF}, {0x1F801D98, 0x0003},
      {0x1F801DA4, 0x0210}, {0x1F801DA6, 0x0100}, {0x1F801D94, 0x0002}, {0x1F801DAA, 0xBDC5},
      {0x1F801D88, 0x0003},
  };
  for (const auto& r : regs) spu_write(r[0], r[1]);
  std::vector<s16> frames(2 * 300);
  spu_render(frames.data(), 300);
  return section();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = playing_section();
  if (!spu_snapshot_read(base.data(), static_cast<u32>(base.size()))) std::abort();
  std::vector<uint8_t> s = base;
  if (size >= s.size()) {
    std::memcpy(s.data(), data, s.size());
  } else if (size >= 2) {
    const size_t at = (data[0] | data[1] << 8) % s.size();
    const size_t n = std::min(size - 2, s.size() - at);
    std::memcpy(s.data() + at, data + 2, n);
  }
  if (!spu_snapshot_read(s.data(), static_cast<u32>(s.size()))) {
    if (section() != base) std::abort();  // a refusal must change nothing
    return 0;
  }
  if (section() != s) std::abort();  // taken whole and exactly
  std::vector<s16> frames(2 * 512);
  spu_render(frames.data(), 512);
  (void)spu_read(0x1F801DAE);
  return 0;
}
