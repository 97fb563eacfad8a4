#include "disc/crc32.h"

#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// Large inputs run as kLanes independent slice-by-8 chains over adjacent
// kLaneBytes stretches, so the table lookups of one chain overlap the
// latency of the others; the lane registers are then joined by shifting
// each over the kLaneBytes that follow it (s_shift tables).
constexpr size_t kLanes = 3;
constexpr size_t kLaneBytes = 512;
constexpr size_t kBlockBytes = kLanes * kLaneBytes;

uint32_t s_table[256];
uint32_t s_table8[8][256];
// s_shift[k][b]: the register (b << 8k) advanced over kLaneBytes zero bytes.
uint32_t s_shift[4][256];
bool s_table_ready = false;
bool s_table8_ready = false;
// Callers on worker threads may race for the first call.
std::once_flag s_table_once;

uint32_t bytewise(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) crc = (crc >> 8) ^ s_table[(crc ^ *p++) & 0xFF];
  return crc;
}

void build_tables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    s_table[i] = c;
  }
  s_table_ready = true;
  for (uint32_t i = 0; i < 256; ++i) s_table8[0][i] = s_table[i];
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = s_table8[k - 1][i];
      s_table8[k][i] = (prev >> 8) ^ s_table[prev & 0xFF];
    }
  s_table8_ready = true;
  // Advancing over zeros is linear in the register: shift one bit at a time,
  // then every byte value is the XOR of its bits' images.
  static const uint8_t zeros[kLaneBytes] = {};
  uint32_t bit_image[32];
  for (int b = 0; b < 32; ++b) bit_image[b] = bytewise(1u << b, zeros, kLaneBytes);
  for (int k = 0; k < 4; ++k) {
    s_shift[k][0] = 0;
    for (uint32_t v = 1; v < 256; ++v)
      s_shift[k][v] = s_shift[k][v & (v - 1)] ^ bit_image[8 * k + __builtin_ctz(v)];
  }
}

inline void ensure_tables() { std::call_once(s_table_once, build_tables); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// One slice-by-8 step: the register folds into the group's first four bytes,
// then each byte is looked up in the table for its distance from the end.
// The upper four lookups do not wait for the register.
inline uint32_t step8(uint32_t crc, uint64_t w) {
  uint32_t lo = uint32_t(w) ^ crc;
  uint32_t hi = uint32_t(w >> 32);
  uint32_t h = s_table8[3][hi & 0xFF] ^ s_table8[2][(hi >> 8) & 0xFF] ^
               s_table8[1][(hi >> 16) & 0xFF] ^ s_table8[0][hi >> 24];
  return h ^ s_table8[7][lo & 0xFF] ^ s_table8[6][(lo >> 8) & 0xFF] ^
         s_table8[5][(lo >> 16) & 0xFF] ^ s_table8[4][lo >> 24];
}

inline uint32_t shift_lane(uint32_t crc) {
  return s_shift[0][crc & 0xFF] ^ s_shift[1][(crc >> 8) & 0xFF] ^
         s_shift[2][(crc >> 16) & 0xFF] ^ s_shift[3][crc >> 24];
}

// One block of kLanes adjacent lanes; lanes after the first start from 0 and
// are joined in order, which the linearity of the CRC makes exact.
inline uint32_t block_lanes(uint32_t crc, const uint8_t* p) {
  uint32_t c[kLanes] = {crc};
  for (size_t off = 0; off < kLaneBytes; off += 8)
#pragma GCC unroll 8
    for (size_t l = 0; l < kLanes; ++l) c[l] = step8(c[l], load_le64(p + l * kLaneBytes + off));
  uint32_t r = c[0];
  for (size_t l = 1; l < kLanes; ++l) r = shift_lane(r) ^ c[l];
  return r;
}

}  // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  ensure_tables();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; length >= kBlockBytes; p += kBlockBytes, length -= kBlockBytes) crc = block_lanes(crc, p);
  for (; length >= 8; p += 8, length -= 8) crc = step8(crc, load_le64(p));
  return bytewise(crc, p, length);
}

extern "C" uint32_t crc32_compute(const void* data, size_t length) {
  return ~crc32_update(0xFFFFFFFFu, data, length);
}
