// Placeholder until the full code-validity module lands: the default text
// window, and code loads mark their pages dirty.
#include "core/seams_validity.h"

#include <algorithm>

#include "core/dirty_ram.h"

#define WEAK __attribute__((weak))

WEAK u32 g_text_image_lo = 0x10000;
WEAK u32 g_overlay_region_floor = 0x98000;

WEAK void dirty_ram_mark_executable_range(u32 offset, u32 length) {
  if (length == 0 || offset > 0x1FFFFF) return;
  const u32 last = static_cast<u32>(std::min<u64>(u64{offset} + length - 1, 0x1FFFFF));
  for (u32 p = offset >> kRamPageShift; p <= last >> kRamPageShift; ++p)
    dirty_ram_bitmap[p >> 5] |= 1u << (p & 31);
  ++g_dirty_ram_code_gen;
}

// No text image comparison or kernel verification yet: translated code is
// trusted.
WEAK int dirty_ram_text_native_ok(u32) { return 1; }
WEAK int psx_kernel_bless_dispatchable(u32) { return 1; }
