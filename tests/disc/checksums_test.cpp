/*
 * Checks the CRC-32 and SHA-256 code against fixed digests and zlib, and checks that data fed in
 * pieces gives the one-call result. The CRC has two entry points: one takes a whole buffer, the
 * other carries a raw register that starts at all ones and is inverted by the caller at the end.
 * The SHA tests turn 32-byte digests into lower-case hex to compare them as text, and a context
 * goes through init, then updates, then final.
 */
#include "disc/crc32.h"
#include "disc/psx_sha256.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t d[32]) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha_hex(const std::string& m) {
  uint8_t d[32];
  psx_sha256_compute(m.data(), m.size(), d);
  return hex(d);
}

}  // namespace

TEST(Crc32, CheckValueAndEmpty) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
  // The update works on the bare register with no inversion, so zero bytes leave all ones as they
  // were; the compute call inverts, which turns the same state into 0.
  EXPECT_EQ(crc32_update(0xFFFFFFFFu, "", 0), 0xFFFFFFFFu);
}

TEST(Crc32, EveryLengthAndAlignmentMatchesZlib) {
  std::vector<uint8_t> buf(700);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 37 + 11);
  // Offsets 0 to 7 cover each alignment within an 8-byte word, and the lengths reach each leftover
  // tail size, so wide steps and byte steps are both compared.
  for (size_t off = 0; off < 8; ++off)
    for (size_t len = 0; off + len <= buf.size(); ++len)
      ASSERT_EQ(crc32_compute(buf.data() + off, len),
                uint32_t(crc32(0, buf.data() + off, uInt(len))))
          << "off " << off << " len " << len;
}

TEST(Crc32, RandomBuffersInRandomChunksMatchZlib) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> buf(rng() % 200000);
    for (auto& b : buf) b = uint8_t(rng());
    uint32_t expect = uint32_t(crc32(0, buf.data(), uInt(buf.size())));
    uint32_t reg = 0xFFFFFFFFu;
    size_t pos = 0;
    while (pos < buf.size()) {
      // A piece can be 0 bytes long; the loop then draws again, so an empty update in mid-stream
      // must leave the register unchanged.
      size_t n = std::min<size_t>(buf.size() - pos, rng() % 5000);
      reg = crc32_update(reg, buf.data() + pos, n);
      pos += n;
    }
    ASSERT_EQ(~reg, expect) << "size " << buf.size();
    ASSERT_EQ(crc32_compute(buf.data(), buf.size()), expect);
  }
}

TEST(Sha256, Fips180Vectors) {
  struct Row {
    std::string msg;
    const char* digest;
  } rows[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
       "pqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& r : rows) EXPECT_EQ(sha_hex(r.msg), r.digest) << r.msg;
}

// Lengths around the one-block / two-block padding boundary; expected values
// from sha256sum over runs of 'a'.
TEST(Sha256, PaddingBoundariesMatchSha256sum) {
  // SHA-256 adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block, while 56
  // spills the padding into a second.
  struct Row {
    size_t n;
    const char* digest;
  } rows[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& r : rows) EXPECT_EQ(sha_hex(std::string(r.n, 'a')), r.digest) << r.n;
}

TEST(Sha256, PiecesOfAnySizeGiveOneShotDigest) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(10000);
  for (auto& b : buf) b = uint8_t(rng());
  uint8_t want[32];
  psx_sha256_compute(buf.data(), buf.size(), want);
  for (int round = 0; round < 40; ++round) {
    Sha256Context ctx;
    psx_sha256_init(&ctx);
    size_t pos = 0;
    while (pos < buf.size()) {
      size_t n = std::min<size_t>(buf.size() - pos, rng() % 150);
      psx_sha256_update(&ctx, buf.data() + pos, n);
      pos += n;
    }
    uint8_t got[32];
    psx_sha256_final(&ctx, got);
    ASSERT_EQ(hex(got), hex(want));
  }
}
