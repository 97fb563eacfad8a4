#include "disc/crc32.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#define KORVALITH_CRC_CLMUL 1
#endif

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
#if KORVALITH_CRC_CLMUL
// Carry-less fold constants (see fold_clmul) and whether the CPU has them.
uint64_t s_fold64[2], s_fold16[2];
bool s_clmul = false;
#endif
bool s_force_tables = false;
// Callers on worker threads may race for the first call.
std::once_flag s_table_once;

uint32_t bytewise(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) crc = (crc >> 8) ^ s_table[(crc ^ *p++) & 0xFF];
  return crc;
}

#if KORVALITH_CRC_CLMUL
// x^n mod P in the reflected 64-bit form carry-less multiplies take: the
// coefficient of x^j sits at bit 63 - j.
uint64_t xpow_mod_reflected(unsigned n) {
  uint64_t v = 1;  // normal form, bit j = x^j
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if (v & (uint64_t(1) << 32)) v ^= 0x104C11DB7ull;
  }
  uint64_t r = 0;
  for (int j = 0; j < 32; ++j)
    if (v >> j & 1) r |= uint64_t(1) << (63 - j);
  return r;
}

void build_fold_constants() {
  // Folding a 16-byte chunk forward by D bits multiplies its first (low)
  // half by x^(D+64) and its second half by x^D; a reflected carry-less
  // product carries one extra factor x, hence the -1.
  s_fold64[0] = xpow_mod_reflected(512 + 64 - 1);
  s_fold64[1] = xpow_mod_reflected(512 - 1);
  s_fold16[0] = xpow_mod_reflected(128 + 64 - 1);
  s_fold16[1] = xpow_mod_reflected(128 - 1);
  __builtin_cpu_init();  // the first call may come from a static initialiser
  s_clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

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
#if KORVALITH_CRC_CLMUL
  build_fold_constants();
#endif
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

#if KORVALITH_CRC_CLMUL
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11));
}

// Folds whole 16-byte chunks of the input (n >= 64, a multiple of 16) into
// one chunk that leaves the CRC unchanged, and returns the register after
// it: four accumulators 64 bytes apart, then one. The register enters by
// XOR into the first four bytes, as in the table method.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_clmul(uint32_t crc, const uint8_t* p,
                                                              size_t n) {
  const __m128i k64 = _mm_set_epi64x(int64_t(s_fold64[1]), int64_t(s_fold64[0]));
  const __m128i k16 = _mm_set_epi64x(int64_t(s_fold16[1]), int64_t(s_fold16[0]));
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_xor_si128(fold(a0, k64), load(p));
    a1 = _mm_xor_si128(fold(a1, k64), load(p + 16));
    a2 = _mm_xor_si128(fold(a2, k64), load(p + 32));
    a3 = _mm_xor_si128(fold(a3, k64), load(p + 48));
  }
  __m128i a = _mm_xor_si128(fold(a0, k16), a1);
  a = _mm_xor_si128(fold(a, k16), a2);
  a = _mm_xor_si128(fold(a, k16), a3);
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(fold(a, k16), load(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), a);
  return step8(step8(0, load_le64(last)), load_le64(last + 8));
}
#endif

}  // namespace

extern "C" uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  ensure_tables();
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if KORVALITH_CRC_CLMUL
  // Same CRC, carry-less multiplies instead of lookups where the CPU has them.
  if (s_clmul && !s_force_tables && length >= 256) {
    size_t n = length & ~size_t(15);
    crc = fold_clmul(crc, p, n);
    p += n;
    length -= n;
  }
#endif
  for (; length >= kBlockBytes; p += kBlockBytes, length -= kBlockBytes) crc = block_lanes(crc, p);
  for (; length >= 8; p += 8, length -= 8) crc = step8(crc, load_le64(p));
  return bytewise(crc, p, length);
}

extern "C" uint32_t crc32_compute(const void* data, size_t length) {
  return ~crc32_update(0xFFFFFFFFu, data, length);
}

void crc32_force_tables_for_tests(bool on) { s_force_tables = on; }
