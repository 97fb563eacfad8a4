// A CHD mounted through the disc image reader.
#include <gtest/gtest.h>

#include "disc/iso_reader.h"
#include "tests/disc/chd_fixture.h"

namespace fs = std::filesystem;
using namespace chd_fixture;

namespace {

// Mounts a chdman-made CHD through PS1::ISOReader and compares the track table, the sector count
// and every raw sector with the disc the fixture built. One reader object goes through the whole
// sequence: open, read, a refused open of a shortened copy, reopen and close. The order matters,
// because the refused open has to find a disc already mounted.
TEST(ChdIsoReader, MountsReadsAndClosesAChd) {
  ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
  const fs::path dir = scratch_dir("iso_reader");
  const Disc d = make_disc(dir / "src");
  const fs::path chd = dir / "Disc.CHD";  // the extension is matched in any case
  ASSERT_TRUE(make_chd(d.cue, chd));

  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(chd.string()));
  EXPECT_TRUE(r.IsOpen());
  EXPECT_EQ(r.GetBinPath(), chd.string());
  EXPECT_EQ(r.GetSectorCount(), d.total_lba);
  ASSERT_EQ(r.TrackCount(), 3);
  for (const ExpectedTrack& t : d.toc) {
    EXPECT_EQ(r.TrackStartLBA(t.number), t.start_lba) << t.number;
    EXPECT_EQ(r.TrackPregapLBA(t.number), t.pregap_lba) << t.number;
    EXPECT_EQ(r.TrackIsAudio(t.number), t.audio) << t.number;
  }
  uint8_t raw[kSector], user[2048];
  for (uint32_t lba = 0; lba < d.total_lba; ++lba) {
    ASSERT_TRUE(r.ReadRawSector(lba, raw)) << lba;
    ASSERT_EQ(std::memcmp(raw, &d.disc[size_t(lba) * kSector], kSector), 0) << lba;
  }
  ASSERT_TRUE(r.ReadSector(5, user));  // MODE2_RAW: user data after the subheader
  // 24 = 12 sync + 4 header + 8 subheader bytes.
  EXPECT_EQ(std::memcmp(user, &d.disc[5 * kSector + 24], 2048), 0);
  // LBAs run from 0 to total_lba - 1, so total_lba is the first one refused.
  EXPECT_FALSE(r.ReadRawSector(d.total_lba, raw));

  // A damaged CHD leaves the reader closed, even one that was mounted.
  std::vector<uint8_t> bytes = read_file(chd);
  bytes.resize(bytes.size() - 1);
  const fs::path bad = dir / "bad.chd";
  write_file(bad, bytes);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r.Open(bad.string()));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.TrackCount(), 0);
  EXPECT_EQ(r.GetSectorCount(), 0u);
  EXPECT_FALSE(r.ReadRawSector(0, raw));

  // The same object must mount again after a refused open.
  ASSERT_TRUE(r.Open(chd.string()));
  r.Close();
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.chd, nullptr);
}

}  // namespace
