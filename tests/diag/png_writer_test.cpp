// The PNG writer's files decode with a real PNG reader to the input pixels.
#include <stb_image.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag/png_writer.h"
#include "gtest/gtest.h"
#include "tests/diag/diag_files.h"

namespace {

std::vector<uint8_t> pattern(unsigned w, unsigned h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 3);
  return rgb;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(uint8_t(c));
  std::fclose(f);
  return out;
}

TEST(PngWriter, DecodesToTheInputPixels) {
  const auto dir = diagtest::fresh_dir("png");
  // 1x1; S = 65535 exactly (one block); S = 65536 (two blocks, the second
  // 1 byte); rows that straddle block boundaries.
  struct Size {
    unsigned w, h;
    size_t blocks;
  } sizes[] = {{1, 1, 1}, {1456, 15, 1}, {85, 256, 2}, {300, 200, 3}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const auto rgb = pattern(s.w, s.h);
    const std::string path = (dir / "out.png").string();
    ASSERT_EQ(png_save_rgb(path.c_str(), rgb.data(), s.w, s.h), "");
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << stbi_failure_reason();
    EXPECT_EQ(unsigned(w), s.w);
    EXPECT_EQ(unsigned(h), s.h);
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), px));
    stbi_image_free(px);
    // Signature + IHDR chunk + IDAT framing + zlib header/blocks/Adler + IEND.
    const size_t raw = size_t(s.h) * (size_t(s.w) * 3 + 1);
    EXPECT_EQ(file_bytes(path).size(), 8 + 25 + 12 + 2 + 5 * s.blocks + raw + 4 + 12);
  }
}

TEST(PngWriter, OneByOneHasOneStoredBlock) {
  const auto dir = diagtest::fresh_dir("png1");
  const std::string path = (dir / "p.png").string();
  const uint8_t rgb[3] = {10, 20, 30};
  ASSERT_EQ(png_save_rgb(path.c_str(), rgb, 1, 1), "");
  const auto b = file_bytes(path);
  // IDAT data begins after signature (8), IHDR (25) and its own length+type (8).
  const size_t z = 8 + 25 + 8;
  EXPECT_EQ(b[z], 0x78);
  EXPECT_EQ(b[z + 1], 0x01);
  EXPECT_EQ(b[z + 2], 1);                    // BFINAL, stored
  EXPECT_EQ(b[z + 3] | b[z + 4] << 8, 4);    // LEN
  EXPECT_EQ(b[z + 5] | b[z + 6] << 8, 0xFFFB);  // NLEN
}

TEST(PngWriter, RefusesWhatItCannotWrite) {
  const auto dir = diagtest::fresh_dir("png2");
  const uint8_t rgb[3] = {};
  const std::string path = (dir / "zero.png").string();
  EXPECT_EQ(png_save_rgb(path.c_str(), rgb, 0, 5), "png encode failed");
  EXPECT_EQ(png_save_rgb(path.c_str(), rgb, 5, 0), "png encode failed");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Too large for one chunk: refused before any allocation.
  EXPECT_EQ(png_save_rgb(path.c_str(), rgb, 0xFFFFFFFFu, 0xFFFFFFFFu), "png encode failed");
  const std::string nowhere = (dir / "no" / "such" / "dir.png").string();
  EXPECT_EQ(png_save_rgb(nowhere.c_str(), rgb, 1, 1), "cannot open file " + nowhere + ": No such file or directory");
  // A full device: the failed write is reported.
  if (FILE* full = std::fopen("/dev/full", "wb")) {
    const auto big = pattern(64, 64);
    EXPECT_EQ(png_write_rgb(full, big.data(), 64, 64), 0);
    std::fclose(full);
  }
}

}  // namespace
