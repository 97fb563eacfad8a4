// The real program on a CHD with a damaged hunk: it starts at once (the
// image is not read whole first), and the guest's read of a sector in that
// hunk fails as on a scratched disc, named once on stderr.
#include <gmock/gmock.h>

#include "disc/iso_reader.h"
#include "tests/disc/chd_fixture.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;
using testing::Not;

namespace {

class DamagedDisc : public ProgramTest {};

uint64_t be_at(const std::vector<uint8_t>& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[off + size_t(i)];
  return v;
}

bool readable(const fs::path& chd, uint32_t lba) {
  PS1::ISOReader r;
  uint8_t s[2352];
  return r.Open(chd.string()) && r.ReadRawSector(lba, s);
}

}  // namespace

TEST_F(DamagedDisc, StartsAtOnceAndTheGuestGetsAReadErrorForTheDamagedSector) {
  // The boot disc padded to 320 sectors (chdman wants enough hunks), as a CHD.
  std::vector<uint8_t> bin = chd_fixture::read_file(
      fs::path(KORVALITH_TESTBED_IDLE_DISC).replace_extension(".bin"));
  ASSERT_FALSE(bin.empty());
  bin.resize(320 * 2352, 0);
  ASSERT_TRUE(chd_fixture::write_file(dir / "disc.bin", bin));
  std::ofstream(dir / "disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  ASSERT_TRUE(chd_fixture::make_chd(dir / "disc.cue", dir / "good.chd")) << "chdman createcd failed";
  // One flipped byte in the hunk that holds the volume descriptor (sector
  // 16), the first sector the BIOS reads; every other hunk stays whole.
  const std::vector<uint8_t> bytes = chd_fixture::read_file(dir / "good.chd");
  const uint64_t map = be_at(bytes, 40, 8), first = be_at(bytes, size_t(map) + 4, 6);
  const fs::path chd = dir / "damaged.chd";
  bool made = false;
  testing::internal::CaptureStderr();
  for (uint64_t off = first; off < map && !made; off += 97) {
    std::vector<uint8_t> b = bytes;
    b[size_t(off)] ^= 0x5A;
    chd_fixture::write_file(chd, b);
    made = !readable(chd, 16) && readable(chd, 15) && readable(chd, 24) && readable(chd, 319);
  }
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made) << "no damaged copy of the volume descriptor's hunk";

  const int code = run({"--headless", "--disc", chd.string(), "--memcard-dir", cards()});
  EXPECT_THAT(out, HasSubstr("korvalith runtime: executing from PC=0xBFC00000\n")) << err;
  EXPECT_THAT(out + err, HasSubstr("bios: cannot read the volume descriptor")) << code;
  const std::string named = "cdrom: " + chd.string() +
                            ": sector 16 cannot be read (damaged image); the game gets a read error\n";
  const size_t at = err.find(named);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(named, at + 1), std::string::npos) << err;
  EXPECT_THAT(err, Not(HasSubstr("Disc Image"))) << err;
}
