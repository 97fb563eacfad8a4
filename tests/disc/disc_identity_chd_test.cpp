// Disc identity and the reader on CHD images made by chdman from the
// synthetic volume.
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "chd_fixture.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

using namespace disc_fixture;

namespace {

// Writes image + cue and converts them; empty when that cannot be done here.
fs::path make_chd(const fs::path& dir, const std::vector<uint8_t>& image, const char* image_name,
                  const char* mode) {
  write_file(dir / image_name, image);
  write_text(dir / "disc.cue", std::string("FILE \"") + image_name + "\" BINARY\n  TRACK 01 " + mode +
                                   "\n    INDEX 01 00:00:00\n");
  fs::path chd = dir / "disc.chd";
  if (chd_fixture::run({"chdman", "createcd", "-f", "-i", (dir / "disc.cue").string(), "-o",
                        chd.string()}) != 0)
    return {};
  return chd;
}

Iso padded_volume() {
  Iso iso;
  iso.extra_sectors = 300;  // chdman needs enough hunks for a sound file
  return iso;
}

}  // namespace

TEST(DiscIdentityChd, RawMode2Image) {
  fs::path dir = scratch("ident_chd_raw");
  std::vector<uint8_t> raw = to_raw(padded_volume().build());
  fs::path chd = make_chd(dir, raw, "disc.bin", "MODE2/2352");
  ASSERT_FALSE(chd.empty()) << "chdman createcd failed";
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  EXPECT_EQ(r.GetVolumeID(), "KORVALITH_TEST");
  r.Close();

  KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(chd, "SCES-00001", 0, false, true, nullptr);
  EXPECT_TRUE(id.opened);
  EXPECT_TRUE(id.iso9660);
  EXPECT_EQ(id.volume_id, "KORVALITH_TEST");
  EXPECT_EQ(id.boot_serial, "SCES-00001");
  EXPECT_EQ(id.region, "PAL");
  EXPECT_TRUE(id.serial_match);
  EXPECT_TRUE(id.toc_ok);
  EXPECT_EQ(id.tracks, 1);
  EXPECT_EQ(id.leadout, raw.size() / 2352);
  EXPECT_TRUE(id.crc_done);
  EXPECT_EQ(id.crc32, uint32_t(crc32(0, raw.data(), uInt(raw.size()))));
  EXPECT_TRUE(id.error.empty()) << id.error;
}

// chdman keeps a cooked MODE1 track's 2048 bytes at the start of each frame.
TEST(DiscIdentityChd, CookedMode1Image) {
  fs::path dir = scratch("ident_chd_cooked");
  std::vector<uint8_t> cooked = padded_volume().build();
  fs::path chd = make_chd(dir, cooked, "disc.iso", "MODE1/2048");
  ASSERT_FALSE(chd.empty()) << "chdman createcd failed";
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  EXPECT_EQ(r.GetVolumeID(), "KORVALITH_TEST");
  std::vector<uint8_t> exe(5000);
  EXPECT_EQ(r.ReadFile("SCES_000.01", exe.data(), exe.size()), 5000u);
  EXPECT_EQ(exe, pattern(5000, 3));
  r.Close();
  KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(chd, "", 0, false, false, nullptr);
  EXPECT_TRUE(id.iso9660);
  EXPECT_EQ(id.boot_serial, "SCES-00001");
}

namespace {

// The same CHD with one byte flipped.
fs::path damaged_copy(const fs::path& chd, const char* name, uint64_t offset) {
  std::vector<uint8_t> bytes = chd_fixture::read_file(chd);
  EXPECT_LT(offset, bytes.size());
  bytes[size_t(offset)] ^= 0x5A;
  const fs::path out = chd.parent_path() / name;
  write_file(out, bytes);
  return out;
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

}  // namespace

// Identification reads the scan area, not the whole image: the SHA-1 values
// a CHD records of its data and metadata (chdman writes them for compressed
// images; an uncompressed one carries zeros) are not checked against every
// hunk at each start, and the scan stops once its answer is settled. Hunks
// are checked by their own CRC as they are read, so a damaged hunk the scan
// reads shows there, naming the file.
TEST(DiscIdentityChd, OnlyTheScanAreaIsRead) {
  fs::path dir = scratch("ident_chd_damaged");
  write_file(dir / "disc.bin", to_raw(padded_volume().build()));
  write_text(dir / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const fs::path plain = dir / "plain.chd", packed = dir / "packed.chd";
  ASSERT_EQ(chd_fixture::run({"chdman", "createcd", "-f", "-c", "none", "-i",
                              (dir / "disc.cue").string(), "-o", plain.string()}),
            0);
  ASSERT_EQ(chd_fixture::run({"chdman", "createcd", "-f", "-i", (dir / "disc.cue").string(), "-o",
                              packed.string()}),
            0);
  // Stored hunks lie between the metadata and the map, which ends the file.
  const std::vector<uint8_t> bytes = chd_fixture::read_file(packed);
  const uint64_t map = uint64_t(be32_at(bytes, 40)) << 32 | be32_at(bytes, 44);
  const fs::path hunk = damaged_copy(packed, "hunk.chd", (1024 + map) / 2);
  const std::string no_scan = "The CHD header is present, but its data track could not be scanned.";
  struct Row {
    const char* name;
    fs::path chd;
    const char* expected;
    std::string error;  // empty: identified, the serial matched
  } rows[] = {
      {"good compressed", packed, "SCES-00001", ""},
      {"good uncompressed", plain, "SCES-00001", ""},
      {"raw SHA-1 field", damaged_copy(packed, "raw_sha1.chd", 64 + 7), "SCES-00001", ""},
      {"overall SHA-1 field", damaged_copy(packed, "sha1.chd", 84 + 19), "SCES-00001", ""},
      {"SHA-1 field of an uncompressed CHD", damaged_copy(plain, "plain_sha1.chd", 64), "SCES-00001", ""},
      {"a stored hunk after the serial", hunk, "SCES-00001", ""},
      {"a stored hunk, the whole area read for a serial the disc lacks", hunk, "SCES-99999", no_scan},
  };
  for (const Row& r : rows) {
    testing::internal::CaptureStderr();
    KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(r.chd, r.expected, 0, false, false, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(id.opened && id.iso9660) << r.name;
    EXPECT_EQ(id.error, r.error) << r.name;
    EXPECT_EQ(id.region, "PAL") << r.name;
    EXPECT_EQ(id.serial_match, r.error.empty()) << r.name;
    EXPECT_EQ(id.boot_serial, r.error.empty() ? "SCES-00001" : "") << r.name;
    if (r.error.empty())
      EXPECT_EQ(err, "") << r.name;
    else
      EXPECT_NE(err.find(r.chd.filename().string() + ": hunk "), std::string::npos) << r.name << ": " << err;
  }
}

// The edges of the 16 MiB scan area (8192 sectors of a CHD) and the reads'
// step boundaries give one answer in each form the area comes from: a
// cooked .iso and the CHD of it (the area is the same 2048-byte sectors)
// and a raw .bin (the area is its first 16 MiB as stored). Bytes past the
// area are not part of it: a line or text they would complete is not found.
// Each disc holds a boot line case and a case of the expected serial's text
// (SLUS-12345), which are judged apart.
TEST(DiscIdentityChd, TheScanAreasEdgesGiveOneAnswerInEachForm) {
  const fs::path dir = scratch("ident_area_edges");
  constexpr size_t kArea = 16u << 20, kStep = 32 * 2048;
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, std::string>> pokes;  // area offset, bytes
    const char* serial;
    bool match;
  } rows[] = {
      {"boot line at the area's first byte; serial text ending at its last byte",
       {{0, "cdrom:SCES_000.01;1"}, {kArea - 11, "SLUS_123.45"}}, "SCES-00001", true},
      {"boot line ending at the area's last byte; serial text across a step's end",
       {{7 * kStep - 4, "SLUS-12345"}, {kArea - 17, "cdrom:SLUS_000.02"}}, "SLUS-00002", true},
      {"boot line the area's end cuts; no serial text",
       {{kArea - 15, "cdrom:SLUS_000.02"}}, "", false},
      {"a line without a serial, then one across a step's end; serial text the area's end cuts",
       {{100, "cdrom:\\PSX.EXE;1"}, {3 * kStep - 9, "CDROM:\\SLPS_012.34;1"}, {kArea - 10, "SLUS_123.45"}},
       "SLPS-01234", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Iso iso;
    iso.boot_line = "TCB = 4\r\n";
    iso.extra_sectors = 9000;  // past the area
    std::vector<uint8_t> cooked = iso.build();
    std::vector<uint8_t> raw = to_raw(cooked);
    for (const auto& [at, bytes] : r.pokes) {
      std::memcpy(&cooked[at], bytes.data(), bytes.size());
      std::memcpy(&raw[at], bytes.data(), bytes.size());
    }
    write_file(dir / "disc.bin", raw);
    const fs::path chd = make_chd(dir, cooked, "disc.iso", "MODE1/2048");
    ASSERT_FALSE(chd.empty()) << "chdman createcd failed";
    for (const fs::path& disc : {dir / "disc.iso", dir / "disc.bin", chd}) {
      const KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(disc, "SLUS-12345", 0, false, false, nullptr);
      ASSERT_TRUE(id.iso9660) << disc.filename();
      ASSERT_EQ(id.boot_serial, r.serial) << disc.filename();
      ASSERT_EQ(id.serial_match, r.match) << disc.filename();
      ASSERT_EQ(id.error, "") << disc.filename();
    }
  }
}
