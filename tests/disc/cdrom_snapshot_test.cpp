// The drive's save-state section and the boost after a load.
#include "cdrom_fixture.h"

using namespace cdrom_fixture;

namespace {

std::vector<u8> section() {
  std::vector<u8> s(cdrom_snapshot_bytes());
  cdrom_snapshot_write(s.data());
  return s;
}

// Stores v at byte offset at, lowest byte first: 4097 becomes 0x01, 0x10, 0x00, 0x00.
void put32(std::vector<u8>& s, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

class CdromSnapshot : public CdromTest {
 protected:
  // ReadN from LBA 0 until the first data-ready interrupt is raised.
  void read_first_sector(const std::string& disc) {
    mount(disc);
    enable(0x1F);
    command(0x02, {0x00, 0x02, 0x00});
    ack();
    command(0x06);
    ack();
    // A fatal assertion here leaves only this helper, and the calling test goes on. On success
    // INT1 is left unacknowledged for the caller.
    ASSERT_NE(run_until_flag(), ~0ull);
    ASSERT_EQ(flag(), 1);
  }
};

TEST_F(CdromSnapshot, SectionSizeAndFixedBytes) {
  // The refusal rows below patch the section at fixed byte offsets, so a change of layout must be
  // carried over to them.
  EXPECT_EQ(cdrom_snapshot_bytes(), 4931u);
  const std::vector<u8> a = section(), b = section();
  EXPECT_EQ(a, b) << "nothing changed, nothing moved";
  for (size_t i = 4765; i < 4785; ++i) ASSERT_EQ(a[i], 0) << "reserved and frame byte " << i;
}

TEST_F(CdromSnapshot, InterruptPresentedAsLongAfterTheLoadAsItWasAhead) {
  const std::string disc = image_path("snap_int1", false);
  read_first_sector(disc);
  i_stat = 0;
  run(4000);  // the interrupt reaches the controller 5000 cycles after it is raised
  ASSERT_FALSE(line());
  const std::vector<u8> saved = section();

  cdrom_init(disc.c_str());
  // Jumps the clock without advancing the drive, so a deadline restored as an absolute time would
  // miss. At the save 1000 of the 5000 cycles were left, hence 999 and then 1 below.
  psx_cycle_count += 7777777;
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<u32>(saved.size())), 1);
  EXPECT_EQ(flag(), 1);
  run(999);
  EXPECT_FALSE(line());
  run(1);
  EXPECT_TRUE(line());
  // The sector in the ring is the one the state held.
  request(0x80);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(cdrom_read(kPort2), sector_byte(0, i)) << i;
}

TEST_F(CdromSnapshot, RefusedSectionsChangeNothing) {
  read_first_sector(image_path("snap_refuse", false));
  const std::vector<u8> before = section();
  struct Row {
    const char* what;
    size_t at;  // 0 = change the size instead
    u32 value;
  } rows[] = {
      {"one byte short", 0, 4930},
      {"one byte long", 0, 4932},
      {"17 parameters", 37, 17},
      {"17 responses", 61, 17},
      {"response read past the FIFO", 57, 17},
      {"last sector of 2341 bytes", 4761, 2341},
      {"instant budget 0", 4887, 0},
      {"instant budget 4097", 4887, 4097},
      {"negative speed divisor", 4879, 0xFFFFFFFF},
      {"17 queued parameters", 4921, 17},
  };
  // Each row spoils one thing in a fresh copy, often by the smallest step past a limit: the
  // parameter FIFO holds 16 and a whole sector is 2340 bytes.
  for (const Row& r : rows) {
    std::vector<u8> bad = before;
    if (r.at == 0)
      bad.resize(r.value);
    else
      put32(bad, r.at, r.value);
    EXPECT_EQ(cdrom_snapshot_read(bad.data(), static_cast<u32>(bad.size())), 0) << r.what;
    // Comparing whole sections shows that nothing was applied before the refusal; a load given up
    // halfway would differ here.
    EXPECT_EQ(section(), before) << r.what;
  }
  EXPECT_EQ(cdrom_snapshot_read(nullptr, 4931), 0);
}

TEST_F(CdromSnapshot, OpenLidWithItsErrorOpensAgainForTwoSeconds) {
  const std::string disc = image_path("snap_lid", false);
  mount(disc);
  std::vector<u8> s = section();
  s[1] = 0x11;  // stat: shell open, error raised
  psx_cycle_count = 5000000;
  ASSERT_EQ(cdrom_snapshot_read(s.data(), static_cast<u32>(s.size())), 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  // Two seconds of the 33868800 Hz clock, counted from the load; the disc must return on the last
  // cycle and not before.
  run(67737600 - 1);
  EXPECT_EQ(cdrom_has_disc(), 0);
  run(1);
  EXPECT_EQ(cdrom_has_disc(), 1);
}

TEST_F(CdromSnapshot, BoostCapsAPauseDelayAfterALoad) {
  const std::string disc = image_path("snap_pause", false);
  read_first_sector(disc);
  ack();
  command(0x09);  // Pause: the second response comes millions of cycles later
  ASSERT_EQ(flag(), 3);
  // With the first response acknowledged, the distant second one is what the boost has to shorten
  // after the load.
  ack();
  const std::vector<u8> saved = section();
  cdrom_init(disc.c_str());
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), static_cast<u32>(saved.size())), 1);
  cdrom_accelerate_after_savestate();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
  EXPECT_EQ(run_until_flag(), 4096u);
  EXPECT_EQ(flag(), 2);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
  ack();

  // While the boost lasts, each vblank caps new delays again.
  command(0x09);
  ack();
  // This Pause was issued after the boost began, so its delay is capped by the vblank call and not
  // by the load.
  cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 179);
  EXPECT_EQ(run_until_flag(), 4096u);
  for (int i = 0; i < 179; ++i) cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
  // One call past the end must leave the counter at 0 and not wrap it.
  cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
}
