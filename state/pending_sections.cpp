// Temporary section of the MDEC, whose module is built by a later issue: a
// version-1 section with no parameters and no output, and a reader that
// accepts what the section's layout allows. Removed when the MDEC lands.
#include <cstring>

#include "gpu/mdec.h"

// ---- MDEC: version 1 with no parameters and no output ----
static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }
u32 mdec_snapshot_bytes() { return 340; }
void mdec_snapshot_write(u8* dst) {
  if (dst == nullptr) return;
  std::memset(dst, 0, 340);
  dst[0] = 1;
}
int mdec_snapshot_read(const u8* src, u32 size) {
  if (src == nullptr || size < 340 || le32(src) != 1) return 0;
  const u64 n = le32(src + 324), l = le32(src + 328), read_pos = le32(src + 48);
  return n <= 0x400000 && l <= 0x800000 && l >= read_pos && size - 340u == 2 * n + l ? 1 : 0;
}
