/*
 * Turns guest addresses into bounded pointers into the RAM and scratchpad buffers and reads
 * through them. guest_bytes picks the buffer and cuts the length for the peek and the word read;
 * diag_guest_jal_target does its own check, for one whole instruction word. In both a null pointer
 * stands for an address outside the two buffers or a buffer that is absent.
 */
#include "diag/guest_peek.h"

#include "core/memory.h"

namespace {
constexpr uint32_t kScratchpadBase = 0x1F800000;
constexpr uint32_t kScratchpadBytes = 1024;
constexpr uint32_t kRamBytes = 2u << 20;

// Cuts *len in place to what is left of the buffer: 64 bytes asked at 0x1F8003F0 become 16.
const uint8_t* guest_bytes(uint32_t addr, uint32_t* len) {
  uint32_t phys = addr & 0x1FFFFFFF;
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  const uint8_t* ram = memory_get_ram_ptr();
  if (phys >= kScratchpadBase && phys < kScratchpadBase + kScratchpadBytes) {
    uint32_t off = phys - kScratchpadBase;
    if (*len > kScratchpadBytes - off) *len = kScratchpadBytes - off;
    return scratch ? scratch + off : nullptr;
  }
  if ((addr & 0x1F800000) == 0) {
    uint32_t off = addr & 0x1FFFFF;
    if (*len > kRamBytes - off) *len = kRamBytes - off;
    return ram ? ram + off : nullptr;
  }
  return nullptr;
}
}  // namespace

bool diag_append_guest_peek(platform::TextBuf& t, uint32_t addr, uint32_t len) {
  const uint8_t* bytes = guest_bytes(addr, &len);
  if (!bytes) len = 0;
  size_t mark = t.size();
  if (t.add("{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, static_cast<int>(len)) &&
      t.add_hex(bytes, len) && t.add("\"}"))
    return true;
  t.truncate(mark);  // whole or nothing
  return false;
}

uint32_t diag_guest_jal_target(uint32_t ra) {
  // Below 8 the subtraction would wrap to the top of the address space.
  if (ra < 8) return 0;
  uint32_t site = ra - 8;
  uint32_t phys = site & 0x1FFFFFFF;
  const uint8_t* scratch = memory_get_scratchpad_ptr();
  const uint8_t* ram = memory_get_ram_ptr();
  const uint8_t* p = nullptr;
  if (phys >= kScratchpadBase && phys + 4 <= kScratchpadBase + kScratchpadBytes)
    p = scratch ? scratch + (phys - kScratchpadBase) : nullptr;
  else if (phys < 0x800000)  // RAM and its mirrors
    p = ram ? ram + (phys & 0x1FFFFF) : nullptr;
  if (!p) return 0;
  uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  uint32_t op = word >> 26;
  if (op != 2 && op != 3) return 0;
  // The 26-bit index times 4 gives the low 28 bits, the call site the top four: word 0x0C059400 at
  // 0x80010000 gives 0x80165000.
  return ((word * 4) & 0x0FFFFFFC) | (site & 0xF0000000);
}


uint32_t diag_guest_word(uint32_t addr) {
  uint32_t len = 4;
  const uint8_t* p = guest_bytes(addr, &len);
  if (!p || len < 4) return 0;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
