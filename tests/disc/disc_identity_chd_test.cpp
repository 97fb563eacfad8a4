// Disc identity and the reader on CHD images made by chdman from the
// synthetic volume. Skipped where chdman is missing.
#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "chd_fixture.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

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
  if (chd.empty()) GTEST_SKIP() << "chdman not available";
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
  if (chd.empty()) GTEST_SKIP() << "chdman not available";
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
