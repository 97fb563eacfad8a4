// The CHD reader's five calls: chdman-made files, hand-built files for the
// map types and codecs chdman does not write here, and damaged files.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "disc/chd.h"
#include "tests/disc/chd_fixture.h"

namespace fs = std::filesystem;
using namespace chd_fixture;

namespace {

// Tests the CHD reader on real, damaged and hand-built files. chdman_file() makes one real CHD for
// the tests to share; its hunks are read through to the end, and the damage test patches copies of
// its bytes and expects an error code and a message. Built assembles small files in memory, with
// map entries, payloads and CRCs it computes itself. Such a file goes to disk through
// write_built(), is opened like the others, and its hunks are compared with the frames that went
// in.
const fs::path kDir = scratch_dir("reader");

const fs::path& chdman_file() {
  // Built on the first call and then shared. If chdman fails, the path is empty, so callers check
  // the path or the file size before they go on.
  static const fs::path p = [] {
    const Disc d = make_disc(kDir / "src");
    const fs::path out = kDir / "disc.chd";
    return make_chd(d.cue, out) ? out : fs::path();
  }();
  return p;
}

// Overwrites `bytes` bytes at `at` with the low bytes of v, highest first: put_be(b, 8, 108, 4)
// stores 00 00 00 6C. The vector is not grown, so at + bytes must lie within it.
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF and the high bit first. Built uses it for the
// hunk CRCs and for the map CRC. With n == 0 it returns c unchanged.
uint16_t crc16(const uint8_t* p, size_t n, uint16_t c = 0xFFFF) {
  for (size_t i = 0; i < n; ++i) {
    c ^= uint16_t(p[i] << 8);
    for (int k = 0; k < 8; ++k) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

TEST(ChdFixture, EccMatchesKnownParity) {
  // Known P/Q of a Mode 1 and a Mode 2 form 1 test sector.
  struct Row {
    uint8_t mode;
    // The first 8 bytes of P, the first 8 of Q, and Q bytes 96 to 103, the last of its 104.
    uint8_t p[8], q[8], q96[8];
  };
  const Row rows[] = {
      {1, {0x42, 0x13, 0xc7, 0x94, 0x21, 0x72, 0xd5, 0x86},
       {0x46, 0xe9, 0x44, 0x86, 0xf1, 0x2a, 0xe2, 0x0b},
       {0xd9, 0xd2, 0x2a, 0x7d, 0xd0, 0x7c, 0x65, 0x23}},
      {2, {0x59, 0xff, 0x7f, 0xd9, 0xa8, 0x0e, 0x3f, 0x62},
       {0x13, 0xfd, 0x68, 0xaa, 0x3f, 0xe4, 0x00, 0xe9},
       {0xec, 0x81, 0x02, 0x0d, 0x61, 0x61, 0xd3, 0x87}},
  };
  for (const Row& r : rows) {
    uint8_t s[kSector] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                          0, 2, 0, r.mode};
    const int data = r.mode == 1 ? 16 : 24;
    // Marks the sector as form 1 in both copies of the subheader: bit 3 (data) is set and bit 5
    // (form 2) is clear. Form 1 is the layout that has P and Q.
    if (r.mode == 2) s[18] = s[22] = 8;
    for (int i = 0; i < 2048; ++i) s[data + i] = uint8_t(i);
    make_ecc(s);
    // P takes 172 bytes from 2076 and Q 104 bytes from 2248, which ends the sector at 2352.
    EXPECT_EQ(std::memcmp(s + 2076, r.p, 8), 0) << int(r.mode);
    EXPECT_EQ(std::memcmp(s + 2248, r.q, 8), 0) << int(r.mode);
    EXPECT_EQ(std::memcmp(s + 2248 + 96, r.q96, 8), 0) << int(r.mode);
  }
}

TEST(ChdReader, HeaderMetadataAndHunksOfAChdmanFile) {
  ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
  ASSERT_FALSE(chdman_file().empty());
  chd_file* f = nullptr;
  ASSERT_EQ(chd_open(chdman_file().c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
  const chd_header* h = chd_get_header(f);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version, 5u);
  EXPECT_EQ(h->hunkbytes, 19584u);
  EXPECT_EQ(h->unitbytes, 2448u);
  EXPECT_EQ(h->compression[0], CHD_CODEC_CD_LZMA);
  EXPECT_EQ(h->compression[1], CHD_CODEC_CD_ZLIB);
  EXPECT_EQ(h->compression[2], CHD_CODEC_CD_FLAC);
  EXPECT_EQ(h->hunkcount, (h->logicalbytes + 19583) / 19584);

  char text[256] = {};
  uint32_t len = 0, tag = 0;
  uint8_t flags = 0;
  // Indexes count from 0, so 1 is track 2. Offering 255 of the 256 zeroed bytes leaves a NUL at
  // the end in any case.
  ASSERT_EQ(chd_get_metadata(f, CDROM_TRACK_METADATA2_TAG, 1, text, 255, &len, &tag, &flags),
            CHDERR_NONE);
  EXPECT_STREQ(text,
               "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:350 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE "
               "POSTGAP:0");
  EXPECT_EQ(len, std::strlen(text) + 1);  // the length counts the NUL
  EXPECT_EQ(tag, CDROM_TRACK_METADATA2_TAG);
  EXPECT_EQ(flags & 1, 1);
  // A short buffer gets a prefix and the full length; any tag (0) counts all.
  char small[8] = {};
  ASSERT_EQ(chd_get_metadata(f, 0, 2, small, 7, &len, nullptr, nullptr), CHDERR_NONE);
  EXPECT_STREQ(small, "TRACK:3");
  EXPECT_GT(len, 7u);
  EXPECT_EQ(chd_get_metadata(f, CDROM_TRACK_METADATA2_TAG, 3, text, 255, &len, nullptr, nullptr),
            CHDERR_METADATA_NOT_FOUND);
  EXPECT_EQ(chd_get_metadata(f, CDROM_TRACK_METADATA_TAG, 0, text, 255, &len, nullptr, nullptr),
            CHDERR_METADATA_NOT_FOUND);

  std::vector<uint8_t> hunk(h->hunkbytes);
  for (uint32_t i = 0; i < h->hunkcount; ++i) ASSERT_EQ(chd_read(f, i, hunk.data()), CHDERR_NONE) << i;
  EXPECT_EQ(chd_read(f, h->hunkcount, hunk.data()), CHDERR_HUNK_OUT_OF_RANGE);
  EXPECT_EQ(chd_read(f, 0, nullptr), CHDERR_INVALID_PARAMETER);
  chd_close(f);
  chd_close(nullptr);
  EXPECT_EQ(chd_get_header(nullptr), nullptr);
}

// Damaged copies of the chdman file: each must fail to open, print a line
// naming the file, and leave no handle.
TEST(ChdReader, DamagedFilesFailToOpen) {
  ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
  const std::vector<uint8_t> good = read_file(chdman_file());
  ASSERT_GT(good.size(), 1000u);
  uint64_t mapoff = 0;
  for (int i = 0; i < 8; ++i) mapoff = mapoff << 8 | good[40 + i];
  using Edit = void (*)(std::vector<uint8_t>&, uint64_t);
  struct Row {
    const char* name;
    Edit edit;
    chd_error err;
    const char* message;
  };
  // Header fields patched here: length at 8, version 12, codecs from 16, logical size 32, map
  // offset 40, metadata offset 48, hunk size 56, unit size 60. The map has a 16-byte header (first
  // offset at 4, CRC at 10, widths from 12) before its bit stream. The metadata rows take the
  // first entry to lie right after the file header, at 124; metadata_loop makes it name itself as
  // the next one. map_first_offset shows as a CRC mismatch because the CRC covers the hunk offsets
  // derived from it.
  const Row rows[] = {
      {"empty", [](auto& b, uint64_t) { b.clear(); }, CHDERR_INVALID_FILE, "too short"},
      {"cut_in_header", [](auto& b, uint64_t) { b.resize(100); }, CHDERR_INVALID_FILE, "truncated header"},
      {"cut_in_metadata", [](auto& b, uint64_t) { b.resize(200); }, CHDERR_INVALID_FILE, "past the end"},
      {"cut_in_hunks", [](auto& b, uint64_t) { b.resize(b.size() / 2); }, CHDERR_INVALID_FILE, "past the end"},
      {"cut_last_byte", [](auto& b, uint64_t) { b.pop_back(); }, CHDERR_INVALID_FILE, "truncated"},
      {"not_a_chd", [](auto& b, uint64_t) { b[0] = 'X'; }, CHDERR_INVALID_FILE, "not a CHD file"},
      {"version_4", [](auto& b, uint64_t) { put_be(b, 8, 108, 4); put_be(b, 12, 4, 4); },
       CHDERR_UNSUPPORTED_VERSION, "unsupported CHD version 4"},
      {"version_3", [](auto& b, uint64_t) { put_be(b, 8, 120, 4); put_be(b, 12, 3, 4); },
       CHDERR_UNSUPPORTED_VERSION, "unsupported CHD version 3"},
      {"header_length", [](auto& b, uint64_t) { put_be(b, 8, 120, 4); }, CHDERR_INVALID_FILE, "header length"},
      {"needs_parent", [](auto& b, uint64_t) { b[110] = 0x42; }, CHDERR_REQUIRES_PARENT, "requires parent"},
      {"hunk_size_zero", [](auto& b, uint64_t) { put_be(b, 56, 0, 4); }, CHDERR_INVALID_FILE, "hunk size 0"},
      {"hunk_size_huge", [](auto& b, uint64_t) { put_be(b, 56, 2448u * 4096, 4); }, CHDERR_INVALID_FILE, "out of range"},
      {"hunk_size_raw_sectors", [](auto& b, uint64_t) { put_be(b, 56, 2352 * 8, 4); }, CHDERR_INVALID_FILE, "whole number"},
      {"unit_size_zero", [](auto& b, uint64_t) { put_be(b, 60, 0, 4); }, CHDERR_INVALID_FILE, "unit size"},
      {"unknown_codec", [](auto& b, uint64_t) { put_be(b, 20, 0x61766875, 4); }, CHDERR_UNSUPPORTED, "codec 'avhu'"},
      {"logical_huge", [](auto& b, uint64_t) { put_be(b, 32, uint64_t(1) << 50, 8); }, CHDERR_INVALID_FILE, "hunks"},
      {"map_offset_past_end", [](auto& b, uint64_t) { put_be(b, 40, b.size() - 4, 8); }, CHDERR_INVALID_FILE, "past the end"},
      {"map_crc", [](auto& b, uint64_t m) { b[m + 11] ^= 1; }, CHDERR_INVALID_FILE, "CRC mismatch"},
      {"map_bits", [](auto& b, uint64_t m) { b[m + 16 + 20] ^= 0x10; }, CHDERR_INVALID_FILE, "hunk map"},
      {"map_first_offset", [](auto& b, uint64_t m) { put_be(b, m + 4, b.size(), 6); }, CHDERR_INVALID_FILE, "CRC mismatch"},
      {"map_widths", [](auto& b, uint64_t m) { b[m + 12] = 40; }, CHDERR_INVALID_FILE, "field widths"},
      {"metadata_past_end", [](auto& b, uint64_t) { put_be(b, 48, b.size() - 8, 8); }, CHDERR_INVALID_FILE, "metadata"},
      {"metadata_loop", [](auto& b, uint64_t) { put_be(b, 124 + 8, 124, 8); }, CHDERR_INVALID_FILE, "metadata chain"},
      {"metadata_length", [](auto& b, uint64_t) { put_be(b, 124 + 5, 0xFFFFFF, 3); }, CHDERR_INVALID_FILE, "metadata"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> b = good;
    r.edit(b, mapoff);
    const fs::path p = kDir / (std::string(r.name) + ".chd");
    write_file(p, b);
    chd_file* f = reinterpret_cast<chd_file*>(&b);  // must be reset to null
    testing::internal::CaptureStderr();
    EXPECT_EQ(chd_open(p.c_str(), CHD_OPEN_READ, nullptr, &f), r.err);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(err.find("chd: " + p.string() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
}

TEST(ChdReader, OpenArgumentsAndMissingFiles) {
  chd_file* f = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(chd_open((kDir / "missing.chd").c_str(), CHD_OPEN_READ, nullptr, &f),
            CHDERR_FILE_NOT_FOUND);
  EXPECT_EQ(chd_open(kDir.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_INVALID_FILE);
  EXPECT_EQ(chd_open(nullptr, CHD_OPEN_READ, nullptr, &f), CHDERR_INVALID_PARAMETER);
  // With no such file on disk, CHDERR_INVALID_PARAMETER instead of CHDERR_FILE_NOT_FOUND shows
  // that the arguments are checked before the file is opened.
  EXPECT_EQ(chd_open("x.chd", 2, nullptr, &f), CHDERR_INVALID_PARAMETER);
  EXPECT_EQ(chd_open("x.chd", CHD_OPEN_READ, reinterpret_cast<chd_file*>(&f), &f),
            CHDERR_INVALID_PARAMETER);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing.chd: cannot open"), std::string::npos) << err;
  EXPECT_EQ(f, nullptr);
}

// A hand-built compressed CHD of one-frame hunks (2448 bytes), for the map
// types and codecs chdman 0.251 does not produce for us.
class Built {
 public:
  static constexpr uint32_t kHunk = 2448;
  enum Kind { kDeflate, kZstd, kNone, kSelf, kParent, kBadType };
  struct Hunk {
    Kind kind;
    std::vector<uint8_t> data;  // decoded hunk (kDeflate, kZstd, kNone)
    // Index of the hunk referred to; file() writes it in 8 bits, so it must stay below 256.
    uint32_t ref = 0;           // kSelf
    bool strip_ecc = false;     // kDeflate / kZstd: sync + P/Q removed, bitmap bit set
  };

  std::vector<Hunk> hunks;
  // Flips the lowest bit of the hunk CRCs in the stream and in the entries alike. The map CRC then
  // still matches, the file opens, and the error shows up only in chd_read.
  bool bad_crc = false;

  // Lays out the 124-byte header, the hunk payloads, the 16-byte map header and the map's bit
  // stream. Bytes 48 to 55 stay 0, which means no metadata.
  std::vector<uint8_t> file() const {
    std::vector<uint8_t> f(124, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(f, 8, 124, 4);
    put_be(f, 12, 5, 4);
    put_be(f, 16, CHD_CODEC_CD_ZLIB, 4);
    put_be(f, 20, CHD_CODEC_CD_ZSTD, 4);
    put_be(f, 32, uint64_t(kHunk) * hunks.size(), 8);
    put_be(f, 56, kHunk, 4);
    put_be(f, 60, 2448, 4);
    // Stored hunks, then the map's bit stream: 16 four-bit code lengths of
    // 4 make every type symbol its own 4-bit value.
    Bits bits;
    for (int i = 0; i < 16; ++i) bits.put(4, 4);
    std::vector<uint8_t> entries;
    std::vector<std::vector<uint8_t>> payloads;
    // The type codes of all hunks come first in the stream; lengths, CRCs and references follow in
    // a second pass, so the hunks are walked twice.
    for (const Hunk& h : hunks) {
      // 0 and 1 select a codec slot of the header (zlib at 16, zstd at 20), 4 is a hunk stored as
      // is, 5 refers to an earlier hunk and 6 to the parent. 14 is refused as invalid.
      const int t = h.kind == kDeflate ? 0 : h.kind == kZstd ? 1 : h.kind == kNone ? 4
                    : h.kind == kSelf ? 5 : h.kind == kParent ? 6 : 14;
      bits.put(uint32_t(t), 4);
      payloads.push_back(h.kind == kNone ? h.data : pack(h));
    }
    uint64_t cur = f.size();
    for (size_t i = 0; i < hunks.size(); ++i) {
      const Hunk& h = hunks[i];
      const uint16_t crc = uint16_t(crc16(h.data.data(), h.data.size()) ^ (bad_crc ? 1 : 0));
      uint8_t e[12] = {};
      if (h.kind == kDeflate || h.kind == kZstd || h.kind == kNone) {
        if (h.kind != kNone) bits.put(uint32_t(payloads[i].size()), 16);
        bits.put(crc, 16);
        e[0] = h.kind == kDeflate ? 0 : h.kind == kZstd ? 1 : 4;
        // Entry layout: type, 3-byte length, 6-byte file offset, 2-byte CRC. Entry and stream must
        // describe the same hunk, since the reader decodes the stream while the map CRC is taken
        // over the entries.
        put24(e + 1, uint32_t(payloads[i].size()));
        for (int k = 0; k < 6; ++k) e[4 + k] = uint8_t(cur >> (40 - 8 * k));
        e[10] = uint8_t(crc >> 8), e[11] = uint8_t(crc);
        f.insert(f.end(), payloads[i].begin(), payloads[i].end());
        cur += payloads[i].size();
      } else if (h.kind == kSelf || h.kind == kParent) {
        bits.put(h.ref, 8);
        e[0] = h.kind == kSelf ? 5 : 6;
        e[9] = uint8_t(h.ref);
      }
      entries.insert(entries.end(), e, e + 12);
    }
    const uint64_t map = f.size();
    put_be(f, 40, map, 8);
    std::vector<uint8_t> mh(16, 0);
    put_be(mh, 0, bits.bytes.size(), 4);
    put_be(mh, 4, 124, 6);
    // The entries themselves are not written; a reader has to rebuild them from the stream before
    // it can check this CRC.
    put_be(mh, 10, crc16(entries.data(), entries.size()), 2);
    // Bit widths of the length, self and parent fields; they must match the widths given to put()
    // above.
    mh[12] = 16, mh[13] = 8, mh[14] = 8;
    f.insert(f.end(), mh.begin(), mh.end());
    f.insert(f.end(), bits.bytes.begin(), bits.bytes.end());
    return f;
  }

 private:
  struct Bits {
    std::vector<uint8_t> bytes;
    uint64_t n = 0;
    // Appends the low `width` bits of v, highest first, opening a new zero byte whenever n is a
    // multiple of 8. put(5, 4) on an empty stream gives 0x50; the unused low bits stay 0.
    void put(uint32_t v, int width) {
      for (int i = width - 1; i >= 0; --i, ++n) {
        if (n % 8 == 0) bytes.push_back(0);
        if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n % 8));
      }
    }
  };
  static void put24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v); }

  static std::vector<uint8_t> squeeze(Kind kind, const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(n + 1024);
    if (kind == kZstd) {
      out.resize(ZSTD_compress(out.data(), out.size(), p, n, 19));
      return out;
    }
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib header and checksum.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  // ECC bitmap byte, base length (2 bytes), base stream, subcode stream.
  static std::vector<uint8_t> pack(const Hunk& h) {
    // Must come before the copy below: a reference or invalid hunk may have empty data, and
    // begin() + kSector would run past it.
    if (h.kind != kDeflate && h.kind != kZstd) return {};
    std::vector<uint8_t> sector(h.data.begin(), h.data.begin() + kSector);
    // Works on the copy, so h.data stays the full sector. The hunk CRC is taken over h.data, so a
    // reader passes it only if it rebuilds sync, P and Q exactly.
    if (h.strip_ecc) {
      std::memset(sector.data(), 0, 12);
      std::memset(sector.data() + 2076, 0, kSector - 2076);
    }
    const auto base = squeeze(h.kind, sector.data(), kSector);
    const auto sub = squeeze(h.kind, h.data.data() + kSector, 96);
    // Bit 0 of the bitmap stands for the single frame. Two length bytes are enough for a hunk
    // below 65536 bytes.
    std::vector<uint8_t> out = {uint8_t(h.strip_ecc ? 1 : 0), uint8_t(base.size() >> 8),
                                uint8_t(base.size())};
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
  }
};

std::vector<uint8_t> frame_of(uint32_t seed) {
  std::vector<uint8_t> f(Built::kHunk, 0);
  // A generator seeded here makes the frame depend on the seed alone, so frame_of(1) can be called
  // again for the expected bytes of a kSelf hunk.
  Rng rng{seed};
  data_sector(seed * 4 + 2, f.data(), rng);  // valid ECC
  for (int i = 0; i < 96; ++i) f[kSector + i] = uint8_t(i * seed);
  return f;
}

fs::path write_built(const Built& b, const char* name) {
  const fs::path p = kDir / name;
  write_file(p, b.file());
  return p;
}

TEST(ChdReader, HandBuiltMapTypesAndCodecs) {
  Built b;
  // In the kSelf rows the data is only what the read must return; the file stores just the index.
  // Hunk 7 leads to 6, then to 4, and must give frame_of(5).
  b.hunks = {
      {Built::kDeflate, frame_of(1)},
      {Built::kZstd, frame_of(2)},
      {Built::kDeflate, frame_of(3), 0, true},  // sync and parity rebuilt
      {Built::kZstd, frame_of(4), 0, true},
      {Built::kNone, frame_of(5)},
      {Built::kSelf, frame_of(1), 0},
      {Built::kSelf, frame_of(5), 4},
      {Built::kSelf, frame_of(5), 6},  // a reference to a reference
  };
  const fs::path p = write_built(b, "built.chd");
  chd_file* f = nullptr;
  ASSERT_EQ(chd_open(p.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
  EXPECT_EQ(chd_get_header(f)->hunkcount, b.hunks.size());
  EXPECT_EQ(chd_get_metadata(f, 0, 0, nullptr, 0, nullptr, nullptr, nullptr),
            CHDERR_METADATA_NOT_FOUND);
  std::vector<uint8_t> out(Built::kHunk);
  for (size_t i = 0; i < b.hunks.size(); ++i) {
    ASSERT_EQ(chd_read(f, uint32_t(i), out.data()), CHDERR_NONE) << i;
    ASSERT_EQ(out, b.hunks[i].data) << i;
  }
  chd_close(f);
}

TEST(ChdReader, HandBuiltFilesThatMustBeRefused) {
  struct Row {
    const char* name;
    Built::Hunk second;
    const char* message;
  };
  const Row rows[] = {
      {"self_forward", {Built::kSelf, {}, 2}, "not an earlier hunk"},
      {"self_itself", {Built::kSelf, {}, 1}, "not an earlier hunk"},
      {"parent", {Built::kParent, {}, 0}, "requires parent"},
      {"bad_type", {Built::kBadType, {}, 0}, "invalid hunk type 14"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Built b;
    // The third hunk makes reference 2 in self_forward an existing index, so it is refused for its
    // order alone. As references must point backwards, a chain of them cannot loop.
    b.hunks = {{Built::kDeflate, frame_of(1)}, r.second, {Built::kDeflate, frame_of(2)}};
    const fs::path p = write_built(b, (std::string(r.name) + ".chd").c_str());
    chd_file* f = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_NE(chd_open(p.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
}

TEST(ChdReader, HunkCrcMismatchFailsTheReadEveryTime) {
  Built b;
  b.hunks = {{Built::kDeflate, frame_of(1)}, {Built::kNone, frame_of(2)}};
  b.bad_crc = true;
  const fs::path p = write_built(b, "bad_crc.chd");
  chd_file* f = nullptr;
  ASSERT_EQ(chd_open(p.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
  std::vector<uint8_t> out(Built::kHunk);
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(chd_read(f, 0, out.data()), CHDERR_DECOMPRESSION_ERROR);
    EXPECT_EQ(chd_read(f, 1, out.data()), CHDERR_DECOMPRESSION_ERROR);
  }
  // Hunk 0 is now read 12 times and hunk 1 twice, still with two lines in all.
  for (int i = 0; i < 10; ++i) chd_read(f, 0, out.data());
  const std::string err = testing::internal::GetCapturedStderr();
  // Each damaged hunk is named once, however often it is read again.
  EXPECT_NE(err.find("hunk 0: CRC mismatch"), std::string::npos) << err;
  EXPECT_NE(err.find("hunk 1: CRC mismatch"), std::string::npos) << err;
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << err;
  chd_close(f);
}

}  // namespace
