// The command set: first and second responses, their delays, the lid.
#include "cdrom_fixture.h"

#include "disc/disc_identity.h"

using namespace cdrom_fixture;

namespace {

// One command with its parameters and the whole first response it must give. A flag of 3 is the
// normal acknowledge (INT3) and 5 an error (INT5); the comparison covers the length of the
// response as well as its bytes.
struct AnswerRow {
  const char* what;
  u8 cmd;
  std::vector<u8> params;
  u8 flag;
  std::vector<u8> bytes;
};

}  // namespace

class CdromCommands : public CdromTest {
 protected:
  // Each row's command, in order, with the flag and bytes it answers.
  template <size_t N>
  void expect_answers(const AnswerRow (&rows)[N]) {
    for (const auto& r : rows) {
      // Parameters go in ahead of the command byte, since the write to port 1 hands the command
      // over with what has been queued. No cycles are run before the flag is read, so a first
      // response has to be there at once.
      index(0);
      for (u8 p : r.params) cdrom_write(kPort2, p);
      cdrom_write(kPort1, r.cmd);
      EXPECT_EQ(flag(), r.flag) << r.what;
      EXPECT_EQ(responses(), r.bytes) << r.what;
      // Without this, the next row's command would meet an interrupt still waiting and be queued
      // instead of run.
      ack();
    }
  }
};

namespace {

// The licence string the start-up code picks for a region.
const char* scex_for_region(const std::string& region) {
  // A region other than these two, an empty one included, gets the American string.
  if (region == "PAL") return "SCEE";
  if (region == "NTSC-J") return "SCEI";
  return "SCEA";
}

u8 bcd(u32 v) { return disc_fixture::bcd(v); }

}  // namespace

TEST_F(CdromCommands, FirstResponsesWithADisc) {
  // The lead-out row follows from the 400 sectors: 400 + 150 = 550 sectors, which is 7 seconds and
  // 25 frames, so GetTD answers 00:07. Track 1 starts at sector 150, hence 00:02.
  mount(image_path("answers", false, 400));
  // The rows share one drive and their order matters: Getparam reads back the mode 0x80 and the
  // filter 0x01, 0x05 that the Setmode and Setfilter rows before it have set.
  const AnswerRow rows[] = {
      {"Test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {"Test other", 0x19, {0x04}, 3, {0x02}},
      {"GetStat", 0x01, {}, 3, {0x02}},
      {"MotorOn with the motor on", 0x07, {}, 5, {0x03, 0x20}},
      {"Setmode", 0x0E, {0x80}, 3, {0x02}},
      {"Setfilter", 0x0D, {0x01, 0x05}, 3, {0x02}},
      {"Getparam", 0x0F, {}, 3, {0x02, 0x80, 0x00, 0x01, 0x05}},
      {"GetTN", 0x13, {}, 3, {0x02, 0x01, 0x01}},
      {"GetTD lead-out", 0x14, {}, 3, {0x02, 0x00, 0x07}},
      {"GetTD 0xAA", 0x14, {0xAA}, 3, {0x02, 0x00, 0x07}},
      {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
      {"GetTD missing track", 0x14, {0x05}, 3, {0x02, 0x00, 0x02}},
      {"GetlocL before any sector", 0x10, {}, 3, {0, 0, 0, 0x02, 0, 0, 0, 0}},
      {"Mute", 0x0B, {}, 3, {0x02}},
      {"Demute", 0x0C, {}, 3, {0x02}},
      {"Play of a missing track", 0x03, {0x02}, 5, {0x03, 0x10}},
      {"Play of a data track", 0x03, {0x01}, 5, {0x03, 0x10}},
      {"invalid 0x00", 0x00, {}, 5, {0x03}},
      {"invalid 0x12", 0x12, {}, 5, {0x03}},
      {"invalid 0x1D", 0x1D, {}, 5, {0x03}},
      {"invalid 0x50", 0x50, {}, 5, {0x03}},
  };
  expect_answers(rows);
}

TEST_F(CdromCommands, FirstResponsesWithoutADisc) {
  // The status is built from bits: 0x10 for the open shell, plus 0x01 for an error gives 0x11,
  // plus 0x04 for a failed seek gives 0x15. GetStat, GetTN and Test still succeed with no disc.
  const AnswerRow rows[] = {
      {"GetStat", 0x01, {}, 3, {0x10}},
      {"ReadN", 0x06, {}, 5, {0x11}},
      {"ReadS", 0x1B, {}, 5, {0x11}},
      {"Play", 0x03, {}, 5, {0x11}},
      {"SeekL", 0x15, {}, 5, {0x15}},
      {"SeekP", 0x16, {}, 5, {0x15}},
      {"GetTD", 0x14, {0x01}, 5, {0x11, 0x80}},
      {"GetTN", 0x13, {}, 3, {0x10, 0x01, 0x01}},
      {"Test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
  };
  expect_answers(rows);
}

TEST_F(CdromCommands, GetIdWithoutADisc) {
  EXPECT_EQ(answer(0x1A), (std::vector<u8>{0x10}));
  // The missing disc shows up in the second response, not the first: INT3 comes as usual, then
  // INT5 about a millisecond later (33,868 cycles at 33.8688 MHz). Its status 0x18 is the open
  // shell 0x10 with the ID error 0x08.
  EXPECT_EQ(run_until_flag(), 33868u);
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(responses(), (std::vector<u8>{0x18, 0x80}));
}

TEST_F(CdromCommands, GetIdReportsTheRegionOfTheDisc) {
  struct Row {
    const char* boot_line;
    const char* region;
    char last;
  } rows[] = {
      {"BOOT = cdrom:\\SCES_000.01;1\r\n", "PAL", 'E'},
      {"BOOT = cdrom:\\SLPS_012.34;1\r\n", "NTSC-J", 'I'},
      {"BOOT = cdrom:\\SLUS_005.94;1\r\n", "NTSC-U", 'A'},
  };
  for (const auto& r : rows) {
    disc_fixture::Iso iso;
    iso.boot_line = r.boot_line;
    auto dir = disc_fixture::scratch(std::string("cdrom_region_") + r.region);
    disc_fixture::write_file(dir / "game.bin", disc_fixture::to_raw(iso.build()));
    auto id = KorvalithV4::identify_disc(dir / "game.bin", "", 0, false, false, nullptr);
    // Stops here on a wrong region, because the licence string set below is picked from it and the
    // GetID answer would then prove nothing.
    ASSERT_EQ(id.region, r.region);
    mount((dir / "game.bin").string());
    cdrom_set_disc_scex(scex_for_region(id.region));
    EXPECT_EQ(answer(0x1A), (std::vector<u8>{0x02})) << r.region;
    EXPECT_EQ(run_until_flag(), 33868u) << r.region;
    EXPECT_EQ(flag(), 2) << r.region;
    EXPECT_EQ(responses(),
              (std::vector<u8>{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', u8(r.last)}))
        << r.region;
    ack();
  }
}

TEST_F(CdromCommands, SecondResponseWaitsForTheAcknowledge) {
  command(0x1A);  // INT3 left unacknowledged
  // Well beyond the 33,868 cycles the second response takes, so it is due long before the
  // acknowledge and is held back by the waiting INT3 alone.
  run(100000);
  EXPECT_EQ(flag(), 3);
  // Presented and waiting for the guest: no drive event until it acknowledges.
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  ack();
  // Delivered inside the acknowledge write.
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(responses(), (std::vector<u8>{0x18, 0x80}));
}

TEST_F(CdromCommands, NewCommandCancelsTheSecondResponse) {
  answer(0x1A);
  // Short of the 33,868 cycles GetID needs, so its second response is still pending when GetStat
  // arrives. From then on run_until_flag finds no interrupt and returns ~0.
  run(1000);
  answer(0x01);
  EXPECT_EQ(run_until_flag(40000000), ~0ull);
  EXPECT_EQ(snap().pending_active, 0);
}

TEST_F(CdromCommands, SecondResponseDelays) {
  mount(image_path("delays", false));
  struct Row {
    const char* what;
    u8 cmd;
    u64 delay;
    u8 flag;
    std::vector<u8> first, second;
  } rows[] = {
      {"Stop", 0x08, 30000, 2, {0x02}, {0x00}},
      {"MotorOn", 0x07, 30000, 2, {0x00}, {0x02}},
      {"Init", 0x0A, 0x20000, 2, {0x02}, {0x02}},
      {"ReadTOC", 0x1E, 30000000, 2, {0x02}, {0x02}},
      {"Pause while idle", 0x09, 5000, 2, {0x02}, {0x02}},
  };
  // One drive runs all rows in order. Stop leaves the motor off, which is why MotorOn is accepted
  // and first answers 0x00; with the motor already running it would be refused with INT5.
  for (const auto& r : rows) {
    EXPECT_EQ(answer(r.cmd), r.first) << r.what;
    EXPECT_EQ(run_until_flag(), r.delay) << r.what;
    EXPECT_EQ(flag(), r.flag) << r.what;
    EXPECT_EQ(responses(), r.second) << r.what;
    ack();
  }
}

TEST_F(CdromCommands, SeekDelayFollowsDistanceAndSpeed) {
  mount(image_path("seek", false));
  // The far target lies 75 sectors past 00:02:00 and the near one 10. The divisor shortens the
  // delay down to a floor: near at 1024x would be 2048 / 1024 = 2 cycles, but 500 are expected.
  // Divisor 0 selects instant mode, 564,480 / 32 = 17,640.
  struct Row {
    const char* what;
    int divisor;  // -1: console pace before game start
    std::vector<u8> from, to;
    u64 delay;
  } rows[] = {
      {"far at 1x", 1, {0x00, 0x02, 0x00}, {0x00, 0x03, 0x00}, 0x1B9000},
      {"near at 1x", 1, {0x00, 0x02, 0x00}, {0x00, 0x02, 0x10}, 2048},
      {"far at 4x", 4, {0x00, 0x02, 0x00}, {0x00, 0x03, 0x00}, 0x1B9000 / 4},
      {"near at 4x", 4, {0x00, 0x02, 0x00}, {0x00, 0x02, 0x10}, 512},
      {"near at 1024x", 1024, {0x00, 0x02, 0x00}, {0x00, 0x02, 0x10}, 500},
      {"instant 32/frame", 0, {0x00, 0x02, 0x00}, {0x00, 0x03, 0x00}, 17640},
      {"set but not started", -1, {0x00, 0x02, 0x00}, {0x00, 0x02, 0x10}, 2048},
  };
  for (const auto& r : rows) {
    // Starts each row from a freshly initialised drive. The mounted disc survives a null path:
    // SeekL would otherwise answer with an error instead of 0x42, motor on and seeking.
    cdrom_init(nullptr);
    // The row with -1 sets 4x without reporting the game start, so its near seek must still take
    // the 2048 cycles of 1x.
    cdrom_set_game_speed(r.divisor < 0 ? 4 : r.divisor);
    if (r.divisor >= 0) cdrom_notify_game_started();
    answer(0x02, {r.from[0], r.from[1], r.from[2]});
    answer(0x02, {r.to[0], r.to[1], r.to[2]});
    EXPECT_EQ(answer(0x15), (std::vector<u8>{0x42})) << r.what;
    EXPECT_EQ(run_until_flag(), r.delay) << r.what;
    EXPECT_EQ(responses(), (std::vector<u8>{0x22})) << r.what;  // read bit set, seek clear
    ack();
  }
  EXPECT_EQ(cdrom_get_setloc_lba(), 0 * 4500 + 2 * 75 + 10 - 150);
}

TEST_F(CdromCommands, PauseDelayFromThePosition) {
  mount(image_path("pause", false));
  // The sum in the comment below is the double-speed figure. Single speed doubles it: 2 x
  // 3,964,317 = 7,928,634, and at LBA 0 2 x 1,124,584 = 2,249,168.
  struct Row {
    const char* what;
    u32 lba;
    u8 mode;
    u64 delay;
  } rows[] = {
      // Literal delays: 300,000 x 42,596 / 4,500 = 2,839,733, plus 1,124,584.
      {"LBA 0 at 1x", 0, 0x00, 2249168},
      {"LBA 300,000 at 1x", 300000, 0x00, 7928634},
      {"LBA 300,000 at 2x", 300000, 0x80, 3964317},
  };
  for (const auto& r : rows) {
    cdrom_init(nullptr);
    // Setloc takes minutes, seconds and frames counted from 150 sectors before LBA 0. LBA 300,000
    // becomes 300,150, or 66:42:00.
    const u32 p = r.lba + 150;
    answer(0x0E, {r.mode});
    answer(0x02, {bcd(p / 4500), bcd(p % 4500 / 75), bcd(p % 75)});
    answer(0x06);
    EXPECT_EQ(answer(0x09), (std::vector<u8>{0x02})) << r.what;  // read bit gone
    // Read before any cycle runs, so the pending response still has its whole delay left.
    EXPECT_EQ(snap().pending_remaining, s32(r.delay)) << r.what;
    EXPECT_EQ(run_until_flag(), r.delay) << r.what;
    EXPECT_EQ(flag(), 2) << r.what;
    ack();
  }
}

TEST_F(CdromCommands, PlayWithoutTrackInADataTrackStartsNothing) {
  mount(image_path("play", false));
  answer(0x02, {0x00, 0x02, 0x10});
  // Play is accepted and the play bit 0x80 shows in the status, yet no sector stream starts from
  // LBA 10 of the data track.
  EXPECT_EQ(answer(0x03), (std::vector<u8>{0x82}));
  EXPECT_EQ(snap().reading, 0);
  EXPECT_EQ(run_until_flag(2000000), ~0ull);  // no end report ever
}

TEST_F(CdromCommands, ForcedReinsertWhileInt3Waits) {
  mount(image_path("lid", false));
  command(0x01);
  debug_force_cd_reinsert();
  EXPECT_EQ(flag(), 3);  // the lid error waits
  EXPECT_EQ(cdrom_has_disc(), 0);
  ack();
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(responses(), (std::vector<u8>{0x11, 0x08}));
  ack();
  EXPECT_EQ(answer(0x01), (std::vector<u8>{0x11}));
  EXPECT_EQ(answer(0x06), (std::vector<u8>{0x11}));  // not ready while open
  // Two seconds at 33,868,800 cycles each, after which the forced reinsertion has ended and the
  // disc is back.
  run(67737600);
  EXPECT_EQ(cdrom_has_disc(), 1);
  EXPECT_EQ(snap().stat, 0x12);
  // The open-shell bit outlasts the closing until a GetStat has reported it: the first answer
  // still carries 0x10 and the second has it cleared.
  EXPECT_EQ(answer(0x01), (std::vector<u8>{0x12}));
  EXPECT_EQ(answer(0x01), (std::vector<u8>{0x02}));
}

TEST_F(CdromCommands, ForcedReinsertWithTheFlagClearRaisesAtOnce) {
  debug_force_cd_reinsert();
  EXPECT_EQ(flag(), 5);
  EXPECT_EQ(responses(), (std::vector<u8>{0x11, 0x08}));
  ack();
  run(67737600);
  EXPECT_EQ(snap().stat, 0x10);  // no disc: the shell stays open
}
