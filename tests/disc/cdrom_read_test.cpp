// Read streams: first-sector delay and period, the sector ring, the
// consumer hold, and the words DMA channel 3 takes.
#include "cdrom_fixture.h"

using namespace cdrom_fixture;

namespace {

u8 bcd(u32 v) { return disc_fixture::bcd(v); }

class CdromRead : public CdromTest {
 protected:
  // Turns an LBA into the minute, second and frame that Setloc takes in BCD. LBA 0 lies at
  // 00:02:00, so 150 frames are added first: LBA 20 becomes 170, sent as 0x00, 0x02, 0x20.
  void setloc(u32 lba) {
    const u32 p = lba + 150;
    answer(0x02, {bcd(p / 4500), bcd(p % 4500 / 75), bcd(p % 75)});
  }
  // Setmode, Setloc and ReadN, all acknowledged; the clock stands at the
  // ReadN write.
  void start_read(u32 lba, u8 mode = 0x00) {
    answer(0x0E, {mode});
    setloc(lba);
    EXPECT_EQ(answer(0x06), (std::vector<u8>{0x22}));  // the read bit already shows
  }
  // Cycles to the next INT1, acknowledged on arrival.
  u64 next_int1() {
    // An interrupt still unacknowledged would end this wait at once with 0 cycles, so callers must
    // acknowledge before calling.
    const u64 t = run_until_flag();
    EXPECT_EQ(flag(), 1);
    EXPECT_EQ(responses(), (std::vector<u8>{0x22}));
    ack();
    return t;
  }
  // What DMA channel 3 moves of the current sector: words while the drive
  // says one is ready.
  std::vector<u32> dma_sector() {
    std::vector<u32> words;
    // The count is taken once, before the first word. If the drive runs dry earlier the vector
    // comes out short, which the callers' size checks catch.
    const u32 n = cdrom_dma_sector_word_count();
    while (words.size() < n && cdrom_dma_ready()) words.push_back(cdrom_dma_read());
    return words;
  }
};

// Word w of a sector as DMA must deliver it, lowest byte first. For sector 5, word 0, the bytes
// are 0x41, 0x48, 0x4F, 0x56, giving 0x564F4841.
u32 word_of(uint32_t lba, uint32_t w) {
  return u32(sector_byte(lba, 4 * w)) | u32(sector_byte(lba, 4 * w + 1)) << 8 |
         u32(sector_byte(lba, 4 * w + 2)) << 16 | u32(sector_byte(lba, 4 * w + 3)) << 24;
}

}  // namespace

TEST_F(CdromRead, SingleSpeedFirstSectorThenEveryPeriod) {
  mount(image_path("read1x", true));
  start_read(5);
  const u64 t0 = psx_cycle_count;
  i_stat = 0;
  // At single speed, 75 sectors a second of the 33868800 Hz clock make 451584 cycles each; the
  // first sector takes two such periods.
  EXPECT_EQ(run_until_flag(), 903168u);
  EXPECT_FALSE(line());
  EXPECT_EQ(run_until_line(), 5000u);  // presentation delay on top
  ack();
  for (int i = 1; i <= 3; ++i) {
    run_until_flag();
    // Measured from the ReadN write, so the 5000 cycles spent waiting for the line must not push
    // the later sectors back.
    EXPECT_EQ(psx_cycle_count - t0, 903168u + i * 451584u) << i;
    ack();
  }
}

TEST_F(CdromRead, DoubleSpeedPeriods) {
  mount(image_path("read2x", true));
  start_read(5, 0x80);
  EXPECT_EQ(next_int1(), 0x6E400u);
  EXPECT_EQ(next_int1(), 0x37200u);
  EXPECT_EQ(next_int1(), 0x37200u);
}

TEST_F(CdromRead, DmaTakes512WordsOfEachSector) {
  mount(image_path("dma", true));
  start_read(7);
  for (u32 lba = 7; lba < 10; ++lba) {
    next_int1();
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512u);
    EXPECT_EQ(cdrom_dma_ready(), 0);  // no data request yet
    request(0x80);
    auto words = dma_sector();
    ASSERT_EQ(words.size(), 512u) << lba;
    for (u32 w = 0; w < 512; ++w) ASSERT_EQ(words[w], word_of(lba, w)) << lba << ":" << w;
    EXPECT_EQ(cdrom_dma_ready(), 0);
    EXPECT_EQ(cdrom_dma_read(), 0u);
    // The next pass expects DMA not to be ready before its own request, so this one is withdrawn
    // first.
    request(0x00);
  }
  EXPECT_EQ(cdrom_get_delivered_lba(), 9);
}

TEST_F(CdromRead, DataPortReadsTheSameBytes) {
  mount(image_path("port", false));
  start_read(3);
  next_int1();
  request(0x80);
  for (u32 i = 0; i < 2048; ++i) ASSERT_EQ(cdrom_read(kPort2), sector_byte(3, i)) << i;
  EXPECT_FALSE(status() & 0x40);
  EXPECT_EQ(cdrom_read(kPort2), 0u);
}

TEST_F(CdromRead, NinthUnreadSectorIsDropped) {
  mount(image_path("drop", true));
  start_read(0);
  const u64 dropped = snap().ring_dropped;  // counters live for the whole run
  for (int i = 0; i < 8; ++i) next_int1();
  EXPECT_EQ(snap().ring_dropped, dropped);
  // The ninth INT1 still arrives; only the drop counter shows that the ring had no room, since
  // next_int1() acknowledges but never reads the data.
  next_int1();
  EXPECT_EQ(snap().ring_dropped, dropped + 1);
}

TEST_F(CdromRead, SectorWhileFlagSetWaitsAndReplacesAnOlderOne) {
  mount(image_path("pended", true));
  start_read(0);
  const CdDebugSnapshot before = snap();
  next_int1();            // sector 0
  answer(0x01);           // keeps the flag clear...
  command(0x01);          // ...this INT3 stays unacknowledged
  responses();
  // The clock has not moved since sector 0 arrived, so exactly one period brings sector 1.
  run(451584);            // sector 1 arrives while the flag is set
  EXPECT_EQ(snap().int1_pended, before.int1_pended + 1);
  EXPECT_EQ(snap().int1_pending_now, 1);
  run(451584);            // sector 2 replaces it
  EXPECT_EQ(snap().int1_lost, before.int1_lost + 1);
  ack();
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(run_until_flag(), 500u);  // armed by the acknowledge
  EXPECT_EQ(responses(), (std::vector<u8>{0x22}));
  ack();
  request(0x80);
  // Only one sector waits behind the flag: sector 1 is lost and the delayed INT1 hands over sector
  // 2.
  EXPECT_EQ(cdrom_dma_read(), word_of(2, 0));
}

TEST_F(CdromRead, ReadNAgainContinuesTheStream) {
  mount(image_path("again", true));
  start_read(4);
  next_int1();
  // Part of the way into a period: 351584 cycles then remain, and the repeated ReadN must not
  // reset them.
  run(100000);
  EXPECT_EQ(answer(0x06), (std::vector<u8>{0x22}));
  // The next sector keeps the old schedule.
  EXPECT_EQ(next_int1(), 451584u - 100000u);
  request(0x80);
  EXPECT_EQ(cdrom_dma_read(), word_of(5, 0));
  request(0x00);
  // A new Setloc elsewhere restarts it with the first-sector wait.
  setloc(20);
  answer(0x06);
  EXPECT_EQ(next_int1(), 903168u);
  request(0x80);
  EXPECT_EQ(cdrom_dma_read(), word_of(20, 0));
}

TEST_F(CdromRead, SpeedSettingsAfterGameStart) {
  mount(image_path("speed", true));
  struct Row {
    const char* what;
    int divisor;
    u8 mode;
    u64 first, period;
  } rows[] = {
      {"not started yet", -1, 0x00, 903168, 451584},
      {"instant, 32 per frame", 0, 0x00, 17640, 17640},
      {"4x at double speed", 4, 0x80, 0x6E400 / 4, 56448},
      {"2x", 2, 0x00, 451584, 225792},
      {"XA-ADPCM mode keeps the console's pace", 0, 0x40, 903168, 451584},
  };
  for (const auto& r : rows) {
    cdrom_init(nullptr);
    // A divisor of -1 marks the row where instant speed is set but the game start is never
    // notified, so the console's pace remains. Instant speed at 32 sectors per frame gives
    // 33868800 / 60 / 32 = 17640 cycles, with no longer first wait.
    cdrom_set_game_speed(r.divisor < 0 ? 0 : r.divisor);
    if (r.divisor >= 0) cdrom_notify_game_started();
    start_read(0, r.mode);
    EXPECT_EQ(next_int1(), r.first) << r.what;
    EXPECT_EQ(next_int1(), r.period) << r.what;
    answer(0x09);
  }
}

TEST_F(CdromRead, InstantReadsWaitForTheConsumer) {
  mount(image_path("hold", true));
  cdrom_set_game_speed(0);
  cdrom_notify_game_started();
  start_read(0);
  const CdDebugSnapshot before = snap();
  EXPECT_EQ(run_until_flag(), 17640u);  // sector 0, left unacknowledged
  // At 17640 cycles a sector, 25 more would fall due in this time; the unacknowledged INT1 holds
  // them all back.
  run(451584);
  EXPECT_EQ(snap().int1_pended, before.int1_pended);  // held for a whole normal period
  EXPECT_GT(snap().accel_consumer_waits, before.accel_consumer_waits);
  run(17640);
  EXPECT_EQ(snap().int1_pended, before.int1_pended + 1);  // then it goes on
}

TEST_F(CdromRead, WholeSectorMode) {
  struct Row {
    const char* what;
    bool raw;
    u32 words;
    std::vector<u8> head;
    u32 user_at;
  } rows[] = {
      {"raw image", true, 585, {0x00, 0x02, 0x06, 0x02, 0x00, 0x00, 0x08, 0x00}, 12},
      {"2048-byte image", false, 515, {0x00, 0x02, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00}, 12},
  };
  for (const auto& r : rows) {
    mount(image_path(r.raw ? "whole_raw" : "whole_iso", r.raw));
    // The second row comes here after the first left mode 0x20, so mounting must bring back the
    // 512-word size.
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512u) << r.what;
    answer(0x0E, {0x20});
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585u) << r.what;  // empty slot
    setloc(6);
    answer(0x06);
    next_int1();
    // Once a sector is in, the count follows the data it holds: 2340 bytes after the sync field
    // for a raw image, 12 + 2048 = 2060 bytes for the other.
    EXPECT_EQ(cdrom_dma_sector_word_count(), r.words) << r.what;
    request(0x80);
    std::vector<u8> bytes;
    for (u32 i = 0; i < r.words * 4; ++i) bytes.push_back(u8(cdrom_read(kPort2)));
    EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 8), r.head) << r.what;
    if (r.raw) {
      EXPECT_EQ(std::vector<u8>(bytes.begin() + 8, bytes.begin() + 12),
                (std::vector<u8>{0x00, 0x00, 0x08, 0x00}));
    }
    for (u32 i = 0; i < 2048; ++i) ASSERT_EQ(bytes[r.user_at + i], sector_byte(6, i)) << r.what;
  }
}

TEST_F(CdromRead, PositionsOutsideTheImageReadZeros) {
  mount(image_path("outside", true));
  struct Row {
    const char* what;
    std::vector<u8> msf;
  } rows[] = {
      {"before the disc (00:00:00)", {0x00, 0x00, 0x00}},
      {"past the end", {0x66, 0x42, 0x00}},
      {"unchecked BCD 99:FF:FF", {0x99, 0xFF, 0xFF}},
  };
  for (const auto& r : rows) {
    cdrom_init(nullptr);
    // 99:FF:FF is not BCD and setloc() could not send it, so the bytes go out directly. 66:42:00
    // is LBA 300000, in an image of 40 sectors.
    answer(0x02, {r.msf[0], r.msf[1], r.msf[2]});
    answer(0x06);
    next_int1();
    request(0x80);
    auto words = dma_sector();
    ASSERT_EQ(words.size(), 512u) << r.what;
    for (u32 w : words) ASSERT_EQ(w, 0u) << r.what;
    answer(0x09);
  }
}

TEST_F(CdromRead, XaFilterSkipsRealTimeAudioSectors) {
  auto dir = disc_fixture::scratch("cdrom_xa_skip");
  auto raw = disc_fixture::to_raw(numbered_sectors(20));
  // Bytes 18 and 22 are the two copies of the submode in the subheader; 0x64 sets its real-time,
  // Form 2 and audio bits.
  for (u32 lba : {5u, 6u}) raw[size_t(lba) * 2352 + 18] = raw[size_t(lba) * 2352 + 22] = 0x64;
  disc_fixture::write_file(dir / "xa.bin", raw);
  mount((dir / "xa.bin").string());
  start_read(4, 0x08);
  next_int1();  // 4
  // 5 and 6 are audio of another channel: no INT1 for them.
  EXPECT_EQ(run_until_flag(), 3 * 451584u);
  EXPECT_EQ(responses(), (std::vector<u8>{0x22}));
  ack();
  request(0x80);
  EXPECT_EQ(cdrom_dma_read(), word_of(7, 0));
}

TEST_F(CdromRead, MaskedLineGivesNoDeadlineEvenWithASectorDue) {
  mount(image_path("mask", true));
  start_read(0);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 903168u);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFBu), 0xFFFFFFFFu);
}

TEST_F(CdromRead, StopEndsTheStream) {
  mount(image_path("stop", true));
  start_read(0);
  next_int1();
  EXPECT_EQ(cdrom_data_read_active(), 1);
  EXPECT_EQ(answer(0x08), (std::vector<u8>{0x02}));
  EXPECT_EQ(cdrom_data_read_active(), 0);
  EXPECT_EQ(run_until_flag(), 30000u);
  EXPECT_EQ(responses(), (std::vector<u8>{0x00}));  // INT2, motor off
  ack();
  // The limit outlasts both the 903168-cycle first wait and four periods, so a stream still alive
  // would show itself.
  EXPECT_EQ(run_until_flag(2000000), ~0ull);  // no sector follows
}
