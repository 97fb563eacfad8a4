/*
 * Checks the PNG writer's output in two ways: byte by byte against the layout of stored deflate
 * blocks, and by decoding the file with stb_image and comparing the pixels. The byte checks read
 * the whole file into memory and step through it by fixed offsets and block lengths. The last test
 * makes writing fail and expects a false result with no file left behind.
 */
#include "render_gl/png_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "png_support.h"

namespace fs = std::filesystem;

namespace {

fs::path tmp_dir() {
  fs::path d = fs::path(KORVALITH_TEST_TMP) / "png";
  fs::create_directories(d);
  return d;
}

std::vector<u8> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

// PNG chunk lengths are stored high byte first, while the block lengths inside the deflate data
// are low byte first.
u32 be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

TEST(PngWrite, OnePixelIsOneStoredBlockThatDecodes) {
  const fs::path path = tmp_dir() / "one.png";
  const u8 rgb[3] = {0x12, 0x34, 0x56};
  ASSERT_TRUE(png_write_rgb_file(path.c_str(), rgb, 1, 1));
  const std::vector<u8> bytes = read_all(path);
  // Signature, IHDR (25), IDAT of 2 + 5 + 4 data + 4 Adler (27), IEND (12).
  ASSERT_EQ(bytes.size(), 8u + 25 + 27 + 12);
  EXPECT_EQ(be32(&bytes[33]), 15u);  // IDAT length
  EXPECT_EQ(bytes[41], 0x78);
  EXPECT_EQ(bytes[43], 1) << "the only block is final";
  EXPECT_EQ(bytes[44] | bytes[45] << 8, 4) << "filter byte and one pixel";
  DecodedPng png;
  ASSERT_TRUE(decode_png_file(path, &png));
  EXPECT_EQ(png.width, 1);
  EXPECT_EQ(png.rgb, std::vector<u8>(rgb, rgb + 3));
}

TEST(PngWrite, LargePicturesSplitIntoStoredBlocksOnlyTheLastFinal) {
  const int w = 200, h = 500;  // 100000 pixels: 300500 bytes of rows
  std::vector<u8> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<u8>(i * 7 + i / 601);
  const fs::path path = tmp_dir() / "big.png";
  ASSERT_TRUE(png_write_rgb_file(path.c_str(), rgb.data(), w, h));
  const std::vector<u8> bytes = read_all(path);
  // Past the signature (8), IHDR (25), IDAT's length and type (8) and the zlib header (2), p
  // starts at 43. Each pass then steps over a 5-byte block header and its data.
  size_t p = 8 + 25 + 8 + 2;  // first block header inside IDAT
  size_t total = 0;
  int blocks = 0;
  for (;;) {
    const int final_block = bytes[p];
    const size_t len = bytes[p + 1] | bytes[p + 2] << 8;
    EXPECT_EQ((bytes[p + 3] | bytes[p + 4] << 8), (~len) & 0xFFFF);
    total += len;
    ++blocks;
    p += 5 + len;
    if (final_block) break;
    EXPECT_EQ(len, 65535u);
  }
  EXPECT_EQ(total, static_cast<size_t>(h) * (1 + 3 * w));
  // Four full blocks of 65535 hold 262140 bytes; the fifth holds the remaining 38360.
  EXPECT_EQ(blocks, 5);
  DecodedPng png;
  ASSERT_TRUE(decode_png_file(path, &png));
  EXPECT_EQ(png.width, w);
  EXPECT_EQ(png.height, h);
  EXPECT_EQ(png.rgb, rgb);
}

TEST(PngWrite, AFailedWriteLeavesNoFile) {
  const fs::path path = tmp_dir() / "cut.png";
  std::vector<u8> rgb(64 * 64 * 3, 0x80);
  // A file size limit makes the writes fail part-way, as a full disk would.
  struct sigaction ignore{}, old{};
  // Exceeding the limit raises SIGXFSZ, which by default ends the process; when it is ignored, the
  // write returns an error instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  const bool ok = png_write_rgb_file(path.c_str(), rgb.data(), 64, 64);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(png_write_rgb_file((tmp_dir() / "no-such-dir" / "x.png").c_str(), rgb.data(), 64, 64));
  EXPECT_EQ(png_write_rgb(nullptr, rgb.data(), 64, 64), 0);
}

}  // namespace
