// Guard reads of guest memory: RAM, scratchpad, BIOS and the mod areas read
// without side effects; I/O ports are never read (a guard there fails).
#pragma once
#include <cstdint>

#include "core/memory.h"

namespace KorvalithV4 {

inline bool mod_guest_read_byte(uint32_t address, uint8_t& out) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys >= 0x1F801000u && phys <= 0x1F803FFFu) return false;
  out = static_cast<uint8_t>(psx_read_byte_raw(address));
  return true;
}

}  // namespace KorvalithV4
