// A disc image that cannot give a sector (a damaged CHD hunk): the drive
// answers the read with an error, as for a scratch, and names the image and
// the sector once however often the guest tries again; the rest of the
// disc reads as ever.
#include "cdrom_fixture.h"
#include "chd_fixture.h"
#include "disc/iso_reader.h"

using namespace cdrom_fixture;
namespace fs = std::filesystem;

namespace {

uint64_t be_at(const std::vector<uint8_t>& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[off + size_t(i)];
  return v;
}

// The LBAs the reader cannot give.
std::vector<uint32_t> unreadable(const fs::path& chd) {
  PS1::ISOReader r;
  std::vector<uint32_t> bad;
  if (!r.Open(chd.string())) return {~0u};
  uint8_t s[2352];
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba)
    if (!r.ReadRawSector(lba, s)) bad.push_back(lba);
  return bad;
}

struct Damaged {
  fs::path chd;
  chd_fixture::Disc disc;
  std::vector<uint32_t> bad;  // one hunk's sectors of the data track
};

// The fixture disc as a CHD with one byte of one stored data-track hunk
// flipped (found by trying offsets among the stored hunks).
Damaged damaged_chd() {
  Damaged d;
  const fs::path dir = chd_fixture::scratch_dir("cdrom_damaged");
  d.disc = chd_fixture::make_disc(dir);
  const fs::path good = dir / "good.chd";
  if (!chd_fixture::make_chd(d.disc.cue, good)) return d;
  const std::vector<uint8_t> bytes = chd_fixture::read_file(good);
  const uint64_t map = be_at(bytes, 40, 8), first = be_at(bytes, size_t(map) + 4, 6);
  d.chd = dir / "damaged.chd";
  testing::internal::CaptureStderr();
  for (uint64_t off = first + 64; off < map && d.bad.empty(); off += 1001) {
    std::vector<uint8_t> b = bytes;
    b[size_t(off)] ^= 0x5A;
    chd_fixture::write_file(d.chd, b);
    d.bad = unreadable(d.chd);
    if (d.bad.size() != 8 || d.bad.front() == 0 || d.bad.back() >= 300) d.bad.clear();
  }
  testing::internal::GetCapturedStderr();
  return d;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class CdromDamaged : public CdromTest {
 protected:
  void read_at(u32 lba) {
    const u32 p = lba + 150;
    answer(0x02, {disc_fixture::bcd(p / 4500), disc_fixture::bcd(p % 4500 / 75), disc_fixture::bcd(p % 75)});
    EXPECT_EQ(answer(0x06), (std::vector<u8>{0x22}));
  }
};

}  // namespace

TEST_F(CdromDamaged, ASectorOfADamagedHunkGivesAReadErrorNamedOnce) {
  const Damaged d = damaged_chd();
  ASSERT_FALSE(d.bad.empty()) << "no damaged CHD could be made";
  mount(d.chd.string());
  ASSERT_EQ(cdrom_has_disc(), 1);
  const u32 bad = d.bad[3];
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 3; ++attempt) {
    read_at(bad);
    ASSERT_NE(run_until_flag(), ~0ull) << attempt;
    EXPECT_EQ(flag(), 5) << attempt;
    EXPECT_EQ(responses(), (std::vector<u8>{0x07, 0x04})) << attempt;  // error + seek error, "seek failed"
    ack();
    EXPECT_EQ(cdrom_data_read_active(), 0) << attempt;
    EXPECT_EQ(answer(0x01), (std::vector<u8>{0x02})) << attempt;  // motor on, no longer reading
    EXPECT_EQ(run_until_flag(2000000), ~0ull) << attempt;         // nothing follows
  }
  // The sectors around the damaged hunk read as ever.
  for (u32 good : {d.bad.front() - 1, d.bad.back() + 1}) {
    read_at(good);
    ASSERT_NE(run_until_flag(), ~0ull) << good;
    EXPECT_EQ(flag(), 1) << good;
    EXPECT_EQ(responses(), (std::vector<u8>{0x22})) << good;
    ack();
    request(0x80);
    for (u32 w = 0; w < 512; ++w) {
      const uint8_t* user = &d.disc.disc[size_t(good) * 2352 + 24 + 4 * w];
      ASSERT_EQ(cdrom_dma_read(), u32(user[0]) | u32(user[1]) << 8 | u32(user[2]) << 16 |
                                      u32(user[3]) << 24)
          << good << " word " << w;
    }
    answer(0x09);
    run_until_flag();
    ack();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "cdrom: " + d.chd.string() + ": sector " + std::to_string(bad) +
                           " cannot be read (damaged image); the game gets a read error\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, "cdrom: "), 1u) << err;
  EXPECT_EQ(count(err, ": hunk "), 1u) << err;  // the reader names the hunk once too
}

// A damaged sector falls due while the guest has not acknowledged the
// interrupt before it (the ReadN's INT3, or the INT1 of the sector before):
// that interrupt and its response stay as they are, the stream goes on
// trying the same sector every period, and the read error comes at the
// first attempt after the acknowledge.
TEST_F(CdromDamaged, ADamagedSectorWaitsForTheInterruptBeforeIt) {
  const Damaged d = damaged_chd();
  ASSERT_FALSE(d.bad.empty()) << "no damaged CHD could be made";
  mount(d.chd.string());
  ASSERT_EQ(cdrom_has_disc(), 1);
  constexpr u64 kFirst = 903168, kPeriod = 451584;  // single speed
  struct Case {
    const char* name;
    u32 start;   // the Setloc target
    u8 waiting;  // the interrupt left unacknowledged
  };
  // The ReadN starts on the hunk's last sector: an attempt that moved on
  // would find a whole sector behind it.
  const Case cases[] = {{"the ReadN's INT3", d.bad.back(), 3},
                        {"the INT1 of the sector before", d.bad.front() - 1, 1}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 p = c.start + 150;
    answer(0x02, {disc_fixture::bcd(p / 4500), disc_fixture::bcd(p % 4500 / 75), disc_fixture::bcd(p % 75)});
    command(0x06);
    u64 first_attempt = kFirst;
    if (c.waiting == 1) {
      ASSERT_EQ(responses(), (std::vector<u8>{0x22}));
      ack();
      ASSERT_EQ(run_until_flag(), kFirst);
      first_attempt = kPeriod;
    }
    // Three attempts pass with the interrupt waiting.
    run(first_attempt + 2 * kPeriod + kPeriod / 2);
    ASSERT_EQ(flag(), c.waiting);
    ASSERT_EQ(responses(), (std::vector<u8>{0x22}));
    ASSERT_EQ(cdrom_data_read_active(), 1);
    ack();
    ASSERT_EQ(run_until_flag(), kPeriod / 2) << "the next attempt, a period after the last";
    EXPECT_EQ(flag(), 5);
    EXPECT_EQ(responses(), (std::vector<u8>{0x07, 0x04}));
    ack();
    EXPECT_EQ(cdrom_data_read_active(), 0);
    EXPECT_EQ(run_until_flag(2000000), ~0ull) << "nothing follows";
  }
  testing::internal::GetCapturedStderr();
}
