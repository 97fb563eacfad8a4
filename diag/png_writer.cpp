/*
 * Encodes an RGB picture as a PNG in memory and writes it chunk by chunk to a stream, or to a
 * named file through a replacement that takes the name only on success. png_save_rgb opens the
 * replacement, png_write_rgb builds the zlib stream, and png_chunk frames each piece with its
 * length and CRC. Sizes are checked before the first byte goes out, but a later failure leaves a
 * partial stream, which the caller must discard.
 */
#include "diag/png_writer.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_util.h"

namespace {

// Built once, safely from any thread: helper threads write PNGs too.
const uint32_t* crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table.data();
}

// Carries the raw running value, so calls can be chained over split data. The caller starts with
// all ones and inverts the final result.
uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
  const uint32_t* t = crc_table();
  for (size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n > 0) {
    // 5552 bytes is the longest run for which b cannot overflow 32 bits before the modulo,
    // whatever the data.
    const size_t run = n < 5552 ? n : 5552;
    for (size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    p += run;
    n -= run;
  }
  return (b << 16) | a;
}

bool put(FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

}  // namespace

int png_chunk(FILE* file, const char type[4], const void* data, size_t length) {
  if (length > 0x7FFFFFFFu) return 0;  // a chunk length must fit in 31 bits
  uint8_t head[8];
  put_be32(head, uint32_t(length));
  std::memcpy(head + 4, type, 4);
  // The CRC starts at the type, at head + 4; the length field is not covered.
  uint32_t crc = crc_update(0xFFFFFFFFu, head + 4, 4);
  crc = crc_update(crc, static_cast<const uint8_t*>(data), length) ^ 0xFFFFFFFFu;
  uint8_t tail[4];
  put_be32(tail, crc);
  // An empty chunk skips the data write, which lets IEND pass a null pointer.
  return put(file, head, 8) && (length == 0 || put(file, data, length)) && put(file, tail, 4) ? 1 : 0;
}

int png_write_rgb(FILE* file, const uint8_t* rgb, unsigned width, unsigned height) {
  if (!file || !rgb || width == 0 || height == 0) return 0;
  // Sizes in 64 bits; the zlib stream must fit one chunk.
  const uint64_t row = uint64_t(width) * 3 + 1;
  // Each row gains one filter byte, each stored block costs 5 header bytes, and the stream adds a
  // 2-byte header and a 4-byte Adler sum. A 2 by 2 picture has rows of 7, so s = 14, blocks = 1
  // and z = 14 + 5 + 6 = 25.
  const uint64_t s = row * height;
  const uint64_t blocks = (s + 65534) / 65535;
  const uint64_t z = s + 5 * blocks + 6;
  if (z > 0x7FFFFFFFu) return 0;

  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter
  ihdr[12] = 0;  // interlace
  if (!put(file, kSignature, 8) || !png_chunk(file, "IHDR", ihdr, 13)) return 0;

  std::unique_ptr<uint8_t[]> lines(new (std::nothrow) uint8_t[s]);
  std::unique_ptr<uint8_t[]> zs(new (std::nothrow) uint8_t[z]);
  if (!lines || !zs) return 0;
  for (uint64_t y = 0; y < height; ++y) {
    lines[y * row] = 0;  // filter None
    std::memcpy(&lines[y * row + 1], rgb + y * (row - 1), row - 1);
  }
  size_t o = 0;
  zs[o++] = 0x78;
  zs[o++] = 0x01;
  for (uint64_t done = 0; done < s;) {
    const uint32_t len = uint32_t(s - done < 65535 ? s - done : 65535);
    // The low bit marks the last block and the zero type bits mean stored. The length and its
    // complement follow low byte first, unlike the big-endian checksum after the loop.
    zs[o++] = done + len == s ? 1 : 0;
    zs[o++] = uint8_t(len);
    zs[o++] = uint8_t(len >> 8);
    zs[o++] = uint8_t(~len);
    zs[o++] = uint8_t(~len >> 8);
    std::memcpy(&zs[o], &lines[done], len);
    o += len;
    done += len;
  }
  put_be32(&zs[o], adler32(lines.get(), s));
  o += 4;
  return png_chunk(file, "IDAT", zs.get(), o) && png_chunk(file, "IEND", nullptr, 0) ? 1 : 0;
}

std::string png_file_error(const char* path, int err, bool writing) {
  struct stat st {};
  const char* why = std::strerror(err);
  // The rename over a folder fails late; name the real obstacle.
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    why = "it is a folder";
    writing = false;
  }
  return std::string(writing ? "cannot write file " : "cannot open file ") + path + ": " + why;
}

std::string png_save_rgb(const char* path, const uint8_t* rgb, unsigned width, unsigned height) {
  if (!path) return "cannot open file";
  platform::ReplacementFile out;
  FILE* f = platform::replacement_fopen(&out, path);
  if (!f) return png_file_error(path, errno);
  const int ok = png_write_rgb(f, rgb, width, height);
  // Read before the close, because the stream is gone afterwards. It separates a failed write from
  // a picture the encoder refused.
  const bool write_error = std::ferror(f) != 0;
  // A failed encode or write leaves the old file (and what a link there points at) alone.
  if (platform::replacement_fclose(&out, f, ok != 0)) return {};
  if (!ok && !write_error) return "png encode failed";
  return png_file_error(path, errno, true);
}
