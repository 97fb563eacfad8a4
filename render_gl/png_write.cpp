/*
 * Writes a PNG as signature, IHDR, a single IDAT and IEND. png_write_rgb builds the whole pixel
 * stream in memory, wrapping filtered rows in stored deflate blocks inside a zlib stream, and
 * write_chunk adds the length and checksum. png_write_rgb_file runs it on a replacement file and
 * passes the outcome to the close.
 */
#include "render_gl/png_write.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc/crc32.h"
#include "platform/file_util.h"

// A stored block gives its length in 16 bits, so longer data must be split.
static constexpr size_t kStoredMax = 65535;

static void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

static bool write_all(FILE* f, const void* data, size_t n) {
  return n == 0 || std::fwrite(data, 1, n, f) == n;
}

// Length, type, data, CRC over type and data.
static bool write_chunk(FILE* f, const char type[4], const u8* data, size_t n) {
  u8 head[8];
  put_be32(head, static_cast<u32>(n));
  std::memcpy(head + 4, type, 4);
  // The CRC is inverted only after the data, so type and data are summed as one run.
  u32 crc = crc32_update(0xFFFFFFFFu, type, 4);
  crc = ~crc32_update(crc, data, n);
  u8 tail[4];
  put_be32(tail, crc);
  return write_all(f, head, 8) && write_all(f, data, n) && write_all(f, tail, 4);
}

int png_write_rgb(FILE* f, const u8* rgb, int width, int height) {
  if (!f || !rgb || width <= 0 || height <= 0) return 0;
  static const u8 kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  u8 ihdr[13];
  put_be32(ihdr, static_cast<u32>(width));
  put_be32(ihdr + 4, static_cast<u32>(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // colour type RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering (every row uses filter 0)
  ihdr[12] = 0;  // no interlace
  if (!write_all(f, kSignature, 8) || !write_chunk(f, "IHDR", ihdr, sizeof ihdr)) return 0;

  // Filtered data: per row one filter byte 0 and the row's RGB bytes.
  const size_t row = 1 + size_t{3} * static_cast<size_t>(width);
  const size_t raw_n = row * static_cast<size_t>(height);
  // Rounds up: 640x480 gives rows of 1921 bytes, 922080 in all, hence 15 blocks and an IDAT of 2 +
  // 75 + 922080 + 4 = 922161 bytes.
  const size_t blocks = raw_n == 0 ? 1 : (raw_n + kStoredMax - 1) / kStoredMax;
  const size_t idat_n = 2 + blocks * 5 + raw_n + 4;
  std::vector<u8> raw, idat;
  try {
    raw.resize(raw_n);
    idat.resize(idat_n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (int y = 0; y < height; ++y) {
    u8* dst = raw.data() + static_cast<size_t>(y) * row;
    dst[0] = 0;
    std::memcpy(dst + 1, rgb + static_cast<size_t>(y) * (row - 1), row - 1);
  }
  u8* p = idat.data();
  *p++ = 0x78;
  *p++ = 0x01;
  size_t off = 0;
  for (size_t b = 0; b < blocks; ++b) {
    // Each block starts with five bytes: the last-block flag, the length low byte first, then its
    // complement.
    const size_t len = raw_n - off < kStoredMax ? raw_n - off : kStoredMax;
    *p++ = b + 1 == blocks ? 1 : 0;
    *p++ = static_cast<u8>(len);
    *p++ = static_cast<u8>(len >> 8);
    *p++ = static_cast<u8>(~len);
    *p++ = static_cast<u8>(~len >> 8);
    std::memcpy(p, raw.data() + off, len);
    p += len;
    off += len;
  }
  // Adler-32 covers the filtered rows without the block headers and is stored high byte first,
  // unlike the block lengths.
  put_be32(p, static_cast<u32>(adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw_n))));
  if (!write_chunk(f, "IDAT", idat.data(), idat_n)) return 0;
  return write_chunk(f, "IEND", nullptr, 0) ? 1 : 0;
}

bool png_write_rgb_file(const char* path, const u8* rgb, int width, int height) {
  if (!path || !*path) return false;
  platform::ReplacementFile out;
  FILE* f = platform::replacement_fopen(&out, path);
  if (!f) return false;
  const int ok = png_write_rgb(f, rgb, width, height);
  return platform::replacement_fclose(&out, f, ok != 0);
}
