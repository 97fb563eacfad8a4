// The drive's diagnostics (trace, histories, timing records and their
// statistics), warm CD routes, read bursts and load detection, and the
// parts of its save-state section the section tests leave out.
#include <nlohmann/json.hpp>

#include <cstring>

#include "cdrom_fixture.h"
#include "diag/device_trace.h"

namespace {

using namespace cdrom_fixture;

// The statistics functions write JSON members without the enclosing braces, which are added here.
// They return the length they need, so a result below the buffer size shows that nothing was cut
// off.
nlohmann::json fragment(int (*fn)(char*, int)) {
  char buf[2048];
  const int n = fn(buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(sizeof buf));
  return nlohmann::json::parse(std::string("{") + buf + "}");
}

std::vector<u8> section() {
  std::vector<u8> s(cdrom_snapshot_bytes());
  cdrom_snapshot_write(s.data());
  return s;
}

class CdromDiag : public CdromTest {
 protected:
  // Tests move the global frame counter to place sectors in time; it goes back to zero so the next
  // test does not inherit it.
  void TearDown() override {
    s_frame_count = 0;
    CdromTest::TearDown();
  }
  void setloc(u32 lba) {
    // LBA 0 is sector 150 on the disc's clock. LBA 1000 becomes 1150, sent as 00:15:25 in BCD.
    const u32 p = lba + 150;
    answer(0x02, {to_bcd(p / 4500), to_bcd(p / 75 % 60), to_bcd(p % 75)});
  }
  static u8 to_bcd(u32 v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); }
  // ReadN at lba; returns once the command is acknowledged.
  void read_at(u32 lba) {
    setloc(lba);
    answer(0x06);
  }
  // The next data-ready interrupt, acknowledged once the interrupt
  // controller saw it (or at once).
  void next_sector(bool presented = true) {
    // A failed ASSERT leaves just this helper, so callers that loop wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NE(~0ull, run_until_flag());
    ASSERT_EQ(1, flag());
    // The interrupt controller sees the interrupt 5000 cycles after the drive raises it.
    // Acknowledging earlier would leave the timing record without its controller time.
    if (presented) run(5000);
    responses();
    ack();
  }
  // Frame numbers above any an earlier test used, so that bursts of other
  // tests never join these.
  static u64 fresh_frames() {
    // The static keeps its value between tests, so each call lies a million frames beyond the
    // last; the first returns 2,000,000.
    static u64 base = 1'000'000;
    return base += 1'000'000;
  }
  nlohmann::json routes() { return fragment(cdrom_warm_route_stats_json); }
};

TEST_F(CdromDiag, TraceRingKeepsTheNewestEntriesBySequence) {
  const u64 start = cdrom_debug_get_trace(nullptr);
  ASSERT_EQ(1u, start) << "cdrom_init leaves its own entry";
  // The ring holds 65,536 entries. With the one from cdrom_init these reads make 65,537, so the
  // last wraps round into slot 0 with sequence 65,536 while slot 1 still holds sequence 1.
  for (u32 i = 0; i < 65536; ++i) cdrom_read(kPort0);
  const CdTraceEntry* t = nullptr;
  EXPECT_EQ(65537u, cdrom_debug_get_trace(&t));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(65536u, t[0].seq);
  EXPECT_EQ('R', t[0].kind);
  EXPECT_EQ(kPort0, t[0].addr);
  EXPECT_EQ(1u, t[1].seq);
  cdrom_debug_clear_trace();
  EXPECT_EQ(0u, cdrom_debug_get_trace(&t));
  EXPECT_EQ(0u, t[0].seq) << "zeroed";
}

TEST_F(CdromDiag, CommandHistoryKeepsParametersOfQueuedAndExecutedCommands) {
  mount(image_path("diag_hist", true));
  command(0x01);              // INT3 waits for its acknowledge
  command(0x0E, {0x80});      // queued
  ack();                      // runs it
  const CdCommandHistoryEntry* h = nullptr;
  const u64 n = cdrom_debug_get_command_history(&h);
  // Two commands leave three entries: the one that had to wait is recorded as 'Q' when queued and
  // again as 'C' when the acknowledge lets it run.
  ASSERT_EQ(3u, n);
  EXPECT_EQ('C', h[0].kind);
  EXPECT_EQ(0x01, h[0].cmd);
  EXPECT_EQ('Q', h[1].kind);
  EXPECT_EQ(0x0E, h[1].cmd);
  EXPECT_EQ(1, h[1].param_count);
  EXPECT_EQ(0x80, h[1].params[0]);
  EXPECT_EQ(1, h[1].queued);
  EXPECT_EQ('C', h[2].kind);
  EXPECT_EQ(0x80, h[2].params[0]);
  EXPECT_EQ(0x80, h[2].mode) << "written after the command ran";
}

TEST_F(CdromDiag, SectorHistoryAndLastSectorCopy) {
  mount(image_path("diag_sector", true));
  read_at(5);
  next_sector();
  const CdSectorHistoryEntry* h = nullptr;
  ASSERT_EQ(1u, cdrom_debug_get_sector_history(&h));
  EXPECT_EQ(5, h[0].lba);
  EXPECT_EQ(2048, h[0].size);
  EXPECT_EQ(1, h[0].data_delivered);
  // The history keeps the first 128 bytes of the 2048-byte sector; the rest is reached through the
  // last-sector copy below.
  EXPECT_EQ(128, h[0].bytes_len);
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(sector_byte(5, i), h[0].bytes[i]) << i;

  u8 out[64];
  CdLastSectorInfo info{};
  // The copy is cut at the end of the sector: from offset 2000, 2048 - 2000 = 48 of the 64 bytes
  // asked for. A start outside the sector, or no room, gives 0.
  EXPECT_EQ(48, cdrom_debug_copy_last_sector(2000, 64, out, &info));
  EXPECT_EQ(sector_byte(5, 2000), out[0]);
  EXPECT_EQ(5, info.lba);
  EXPECT_EQ(2048, info.last_size);
  EXPECT_EQ(0, cdrom_debug_copy_last_sector(-1, 64, out, nullptr)) << "before the buffer";
  EXPECT_EQ(0, cdrom_debug_copy_last_sector(2048, 64, out, nullptr));
  EXPECT_EQ(0, cdrom_debug_copy_last_sector(0, 0, out, nullptr));
}

// Sectors arriving while INT3 is unacknowledged and no DMA runs wait as a
// pended INT1; a second one replaces the first, whose record is then lost.
TEST_F(CdromDiag, TimingRecordsFlagPendedAndLostInterrupts) {
  mount(image_path("diag_timing", true));
  read_at(0);
  next_sector();
  command(0x01);  // INT3 left unacknowledged
  const u64 first = cdrom_timing_total();
  // Two single-speed periods of 451,584 cycles (33,868,800 / 75), enough for two more sectors to
  // arrive behind the waiting INT3.
  run(2 * 0x6E400);
  ASSERT_EQ(first + 2, cdrom_timing_total());
  CdTimingRecord a{}, b{};
  ASSERT_EQ(1, cdrom_timing_record(first, &a));
  ASSERT_EQ(1, cdrom_timing_record(first + 1, &b));
  EXPECT_EQ(kCdTimingData | kCdTimingPended | kCdTimingLost, a.flags);
  EXPECT_EQ(kCdTimingData | kCdTimingPended, b.flags);
  EXPECT_EQ(a.due, a.buffer) << "delivered on schedule";
  ack();
  i_stat = 0;
  ASSERT_NE(~0ull, run_until_line());
  // The second sector's record is completed late: its interrupt is armed once the acknowledge
  // frees the flag, and the controller sees it 5000 cycles after that.
  ASSERT_EQ(1, cdrom_timing_record(first + 1, &b));
  EXPECT_EQ(kCdTimingIrqArmed | kCdTimingIntcSeen, b.flags & (kCdTimingIrqArmed | kCdTimingIntcSeen));
  EXPECT_EQ(b.irq_arm + 5000, b.intc);
}

TEST_F(CdromDiag, OldTimingRecordsAreGone) {
  mount(image_path("diag_old", true));
  // Speed 0 selects instant mode, and the high rate keeps a run of over four thousand sectors
  // short.
  cdrom_set_speed(0);
  cdrom_set_instant_rate(4096);
  read_at(0);
  const u64 first = cdrom_timing_total();
  // One record a sector: 4097 sectors push the first record out.
  for (int n = 0; cdrom_timing_total() < first + 4097; ++n) {
    ASSERT_LT(n, 4097) << "a sector left no timing record";
    ASSERT_NO_FATAL_FAILURE(next_sector(false));
  }
  CdTimingRecord r;
  // The ring keeps 4096 records, so the first is refused while its successor can still be read. An
  // index not yet written and a null destination are refused too.
  EXPECT_EQ(0, cdrom_timing_record(first, &r));
  EXPECT_EQ(1, cdrom_timing_record(first + 1, &r));
  EXPECT_EQ(0, cdrom_timing_record(cdrom_timing_total(), &r));
  EXPECT_EQ(0, cdrom_timing_record(first + 1, nullptr));
}

TEST_F(CdromDiag, TimingStatisticsFromAResetWindow) {
  mount(image_path("diag_stats", true));
  EXPECT_EQ(psx_cycle_count, cdrom_timing_reset());
  nlohmann::json j = fragment(cdrom_timing_stats_json);
  EXPECT_EQ(0, j["records"]);
  EXPECT_EQ(0, j["data_sectors"]);
  EXPECT_EQ(0, j["window_cycles"]);
  EXPECT_EQ(5u, j["late_bins"].size());
  // Starts inside the window opened by the reset, so the stream start is counted along with its
  // sectors.
  read_at(0);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(next_sector());
  j = fragment(cdrom_timing_stats_json);
  EXPECT_EQ(1, j["stream_starts"]);
  EXPECT_EQ(3, j["records"]);
  EXPECT_EQ(3, j["data_sectors"]);
  EXPECT_EQ(3, j["schedule_exact"]);
  EXPECT_EQ(3, j["irq_armed"]);
  EXPECT_EQ(3, j["intc_exposed"]);
  EXPECT_EQ(5000, j["exposure_delay_max"]);
  // Three sectors are two periods apart from first to last. The read start below is also two
  // periods, 0xDC800 = 2 x 0x6E400, the wait from ReadN to the first sector.
  EXPECT_EQ(2 * 0x6E400, j["data_span_cycles"]);
  EXPECT_EQ(0xDC800, j["read_start_cycles"]);
  char small[8];
  EXPECT_GT(cdrom_timing_stats_json(small, sizeof small), 8) << "snprintf semantics";
  EXPECT_EQ(0, cdrom_timing_stats_json(nullptr, 10));
}

// ---- Warm routes -------------------------------------------------------------

TEST_F(CdromDiag, RouteFollowedThenAbandoned) {
  const u32 targets[] = {1200, 1300};
  cdrom_register_warm_route(1000, targets, 2, 64);
  // Setloc 1000 arms the route, 1200 starts following it and 1300 moves it on to entry 2. The
  // repeated 1200 is accepted without advancing the route or counting as a mismatch.
  for (u32 lba : {1000u, 1200u, 1200u, 1300u}) setloc(lba);
  nlohmann::json j = routes();
  EXPECT_EQ(1, j["active"]);
  EXPECT_EQ(0, j["active_route"]);
  EXPECT_EQ(2, j["next_entry"]);
  // A target outside the route ends it. The match is counted once for the route, not once for each
  // target reached.
  setloc(1400);
  j = routes();
  EXPECT_EQ(1, j["matches"]);
  EXPECT_EQ(1, j["mismatches"]);
  EXPECT_EQ(0, j["active"]);
  EXPECT_EQ(-1, j["active_route"]);
  EXPECT_EQ(1000, j["arm_lba"]) << "route 0 shown when none is active";
}

TEST_F(CdromDiag, ArmedRouteMissedOrReArmed) {
  const u32 targets[] = {1200, 1300};
  cdrom_register_warm_route(1000, targets, 2, 64);
  setloc(1000);
  // An armed route must see its first target next; anything else disarms it and counts as a
  // mismatch.
  setloc(5000);
  EXPECT_EQ(1, routes()["mismatches"]);
  EXPECT_EQ(0, routes()["armed"]);
  setloc(1000);
  setloc(1200);
  setloc(1000);  // an arm target re-arms instead of continuing
  EXPECT_EQ(1, routes()["armed"]);
  EXPECT_EQ(0, routes()["active"]);
  // Switching routes off also drops the armed one. The return value is the new setting.
  EXPECT_EQ(0, cdrom_warm_route_set_enabled(0));
  EXPECT_EQ(0, routes()["armed"]);
  EXPECT_EQ(1, cdrom_warm_route_set_enabled(1));
}

TEST_F(CdromDiag, RegistrationRefusesWhatCannotBeARoute) {
  // One element more than a route may have, so the call with a count of 65 still points at valid
  // memory. Refused registrations leave no trace in the counts.
  u32 targets[65] = {};
  cdrom_register_warm_route(1000, targets, 0, 8);
  cdrom_register_warm_route(1000, targets, 65, 8);
  cdrom_register_warm_route(-1, targets, 1, 8);
  cdrom_register_warm_route(1000, nullptr, 1, 8);
  EXPECT_EQ(0, routes()["routes"]);
  EXPECT_EQ(0, routes()["configured"]);
  // Seventeen valid routes with different arm targets: the table takes 16 and ignores the last.
  for (int i = 0; i < 17; ++i) cdrom_register_warm_route(i, targets, 1, 99999);
  EXPECT_EQ(16, routes()["routes"]);
  EXPECT_EQ(4096, routes()["rate"]) << "rate clamped";
  cdrom_init("");
  EXPECT_EQ(0, routes()["routes"]) << "cdrom_init drops the routes";
}

// A followed route reads at its own rate whatever the speed divisor says.
TEST_F(CdromDiag, FollowedRouteReadsAtItsRate) {
  mount(image_path("diag_route", true));
  const u32 targets[] = {3};
  cdrom_register_warm_route(1, targets, 1, 64);  // 564480 / 64 = 8820 cycles
  // Arms the route; the Setloc inside read_at(3) then hits its one target, so the route is already
  // active when ReadN starts.
  setloc(1);
  read_at(3);
  EXPECT_EQ(8820u, run_until_flag()) << "first sector after one route period";
  EXPECT_EQ(1, flag());
  responses();
  ack();
  EXPECT_EQ(8820u, run_until_flag());
  EXPECT_EQ(2, routes()["sectors"]);
}

// ---- Bursts and load detection ---------------------------------------------

TEST_F(CdromDiag, SectorsFortyFramesApartStartANewBurst) {
  mount(image_path("diag_burst", true));
  // Burst records outlive a test, so the total is compared with its value from before the read.
  const u32 before = cdrom_get_burst_total();
  const u64 base = fresh_frames();
  read_at(0);
  // The gap of 20 frames keeps the first two sectors in one burst, and the gap of 40 opens a
  // second. The counter is set before each sector is delivered, because the burst takes its frame
  // from it.
  for (u64 frame : {100, 120, 160}) {
    s_frame_count = base + frame;
    ASSERT_NO_FATAL_FAILURE(next_sector(false));
  }
  EXPECT_EQ(before + 2, cdrom_get_burst_total());
  CdReadBurst b[2];
  ASSERT_EQ(2, cdrom_get_bursts(b, 2)) << "newest first";
  EXPECT_EQ(static_cast<u32>(base + 160), b[0].start_frame);
  EXPECT_EQ(1u, b[0].sectors);
  EXPECT_EQ(static_cast<u32>(base + 100), b[1].start_frame);
  EXPECT_EQ(static_cast<u32>(base + 120), b[1].end_frame);
  EXPECT_EQ(2u, b[1].sectors);
  EXPECT_EQ(1u, b[1].divisor);
  EXPECT_LE(b[1].start_ms, b[1].end_ms);
  EXPECT_EQ(0, cdrom_get_bursts(b, 0));
}

TEST_F(CdromDiag, LoadInProgressLastsThirtyFramesAfterTheLastSector) {
  mount(image_path("diag_load", true));
  const u64 base = fresh_frames();
  s_frame_count = base;
  EXPECT_EQ(0, cdrom_load_in_progress());
  read_at(0);
  EXPECT_EQ(1, cdrom_load_in_progress()) << "a read runs";
  next_sector(false);
  // A running read counts as loading by itself, so it has to stop before the frame limit can be
  // seen. Frame base + 30 still counts, base + 31 no longer does.
  answer(0x09);  // Pause: no read any more
  for (u64 f = base; f <= base + 30; ++f) {
    s_frame_count = f;
    EXPECT_EQ(1, cdrom_load_in_progress()) << f - base;
  }
  s_frame_count = base + 31;
  EXPECT_EQ(0, cdrom_load_in_progress());
}

// ---- Save-state section: the parts the section tests leave out ------------

TEST_F(CdromDiag, SectionResumesTheCurrentSectorWhereTheGuestLeftIt) {
  const std::string disc = image_path("diag_mid_read", true);
  mount(disc);
  read_at(0);
  next_sector(false);
  request(0x80);
  for (int i = 0; i < 100; ++i) cdrom_read(kPort2);
  const std::vector<u8> saved = section();
  // Clears the drive, so that the position and data checked below can come from nothing but the
  // saved section.
  cdrom_init(disc.c_str());
  ASSERT_EQ(1, cdrom_snapshot_read(saved.data(), static_cast<u32>(saved.size())));
  EXPECT_EQ(100, snap().sector_read_pos);
  std::vector<u8> rest;
  while (status() & 0x40) rest.push_back(static_cast<u8>(cdrom_read(kPort2)));
  // The 100 bytes read before saving are not given again: 2048 - 100 = 1948 remain, starting at
  // offset 100.
  ASSERT_EQ(1948u, rest.size());
  for (u32 i = 0; i < rest.size(); ++i) ASSERT_EQ(sector_byte(0, 100 + i), rest[i]) << i;
}

TEST_F(CdromDiag, SectionCarriesTheCddaSectorCount) {
  std::vector<u8> s = section();
  // Needs more than 32 bits, so a count cut to 32 bits on the way through would show. The whole
  // section is compared, which also proves the other fields come back unchanged.
  const u64 played = 0x123456789ull;
  std::memcpy(&s[4848], &played, 8);
  ASSERT_EQ(1, cdrom_snapshot_read(s.data(), static_cast<u32>(s.size())));
  EXPECT_EQ(s, section());
}

}  // namespace
