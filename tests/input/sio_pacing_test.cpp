// Card-exchange pacing, the card hand-off workaround and the recorders.
#include "core/memory.h"
#include "input/card_data_writes.h"
#include "input/card_read_summary.h"
#include "tests/input/sio_fixture.h"

namespace {

constexpr u32 kWordB = 0x0B4E30, kWordC = 0x0B4E38;  // game words B and C (RAM offsets)
constexpr u32 kIMask = 0x1F801074;

void put_word(u32 ram_offset, u32 v) { std::memcpy(memory_get_ram_ptr() + ram_offset, &v, 4); }

class CardPacing : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    insert_fresh_card(0);
  }
  // 81 52 00, then a deselect: a read aborted behind its third byte.
  void torn_read() { exchange({0x81, 0x52, 0x00}); }
  u32 handoff_kinds_seen(u8 kind) {
    u32 index = 0, count = 0, n = 0;
    const SioHandoffRecord* r = sio_get_card_handoff(&index, &count);
    for (u32 i = 0; i < count; ++i) n += r[i].kind == kind;
    return n;
  }
};

TEST_F(CardPacing, PresentationWaitsForAStalledExchangeOneSixthOfASecond) {
  EXPECT_EQ(0, sio_hold_present_for_card());
  select();
  xfer(0x81);
  xfer(0x52);
  EXPECT_EQ(1, sio_hold_present_for_card());
  advance(5644799);
  EXPECT_EQ(1, sio_hold_present_for_card());
  advance(1);
  EXPECT_EQ(0, sio_hold_present_for_card());
  xfer(0x00);  // progress
  EXPECT_EQ(1, sio_hold_present_for_card());
  deselect();
  EXPECT_EQ(0, sio_hold_present_for_card());
}

TEST_F(CardPacing, AbortedReadPulsesInterrupt7AndBKeepsRePulsingBoundedly) {
  put_word(kWordB, 1);
  torn_read();
  EXPECT_TRUE(i_mask & 0x80);
  EXPECT_TRUE(i_stat & 0x80);
  EXPECT_EQ(1u, handoff_kinds_seen(1));
  EXPECT_EQ(1u, handoff_kinds_seen(9));
  EXPECT_EQ(1, sio_card_handoff_armed());
  EXPECT_EQ(1, sio_should_defer_thread_switch());
  EXPECT_EQ(1u, handoff_kinds_seen(6)) << "B non-zero: the check re-pulses at once";
  // Then at most every 17640 cycles, at most 128 times in all.
  u32 pulses = 0, since_last = 4;
  for (int i = 0; i < 200 * 4; ++i) {
    i_stat = 0;
    advance(17640 / 4);
    sio_vusk_card_unstick_pump();
    ++since_last;
    if (!(i_stat & 0x80)) continue;
    ++pulses;
    EXPECT_GE(since_last, 4u);
    since_last = 0;
  }
  EXPECT_EQ(127u, pulses);
  EXPECT_EQ(128u, handoff_kinds_seen(6));
}

TEST_F(CardPacing, GameWordsAndTheSwitchGateTheWorkaround) {
  put_word(kWordC, 1);  // C non-zero: no action
  torn_read();
  EXPECT_FALSE(i_mask & 0x80);
  EXPECT_EQ(1u, handoff_kinds_seen(1));

  sio_card_pacing_reset_for_tests();
  put_word(kWordC, 0);
  put_word(kWordB, 1);
  ScopedSioEnv off("PSX_VUSK_CARD_UNSTICK", "0");
  torn_read();
  advance(100000);
  sio_vusk_card_unstick_pump();
  EXPECT_FALSE(i_mask & 0x80);
  EXPECT_FALSE(i_stat & 0x80);
  EXPECT_EQ(1, sio_card_handoff_armed()) << "the recorder still arms and records";
  EXPECT_GE(handoff_kinds_seen(4), 2u);
  i_mask = 0x80;
  psx_write_word(kIMask, 0);
  EXPECT_EQ(0u, i_mask) << "no hold with the switch off";
}

TEST_F(CardPacing, CompletedReadTriggersNothing) {
  sio_debug_rings_release_for_tests();
  sio_debug_rings_arm();  // the transaction ring, as the debug server has it
  const u32 before = sio_get_card_txns(nullptr, nullptr, nullptr);
  EXPECT_EQ('G', exchange(card_read_cmd(3)).back());
  EXPECT_EQ(0u, handoff_kinds_seen(1));
  EXPECT_EQ(0u, handoff_kinds_seen(6));
  u32 index = 0;
  int open = 1;
  const SioCardTxn* ring = nullptr;
  EXPECT_EQ(before + 1, sio_get_card_txns(&ring, &index, &open));
  ASSERT_NE(nullptr, ring);
  const SioCardTxn& t = ring[(index + kSioTxnCap - 1) % kSioTxnCap];
  EXPECT_EQ(0, open);
  EXPECT_EQ(1, t.close_kind) << "completed";
  EXPECT_EQ('R', t.command);
  EXPECT_EQ(3, t.sector);
  EXPECT_EQ(140, t.bytes);
}

// While the recorder is armed, at most 32 I_MASK writes in a row keep bit 7.
TEST_F(CardPacing, ImaskHoldIsBounded) {
  exchange(card_read_cmd(0));  // arms the recorder
  i_mask = 0x80;
  u32 kept = 0;
  for (int i = 0; i < 40; ++i) {
    psx_write_word(kIMask, 0);
    kept += (i_mask & 0x80) ? 1 : 0;
  }
  EXPECT_EQ(32u, kept);
  EXPECT_EQ(32u, handoff_kinds_seen(10));
}

TEST_F(CardPacing, ReadSummaryStopsAt32Records) {
  card_read_summary_reset();
  for (int i = 0; i < 33; ++i) exchange(card_read_cmd(static_cast<u16>(i)));
  const CardReadSummaryRecord* r = nullptr;
  EXPECT_EQ(32u, card_read_summary_get(&r));
  EXPECT_EQ(31, r[31].sector);
  EXPECT_EQ('M', r[0].first_data[0]);
}

// A data byte 0x5A read from JOY_DATA and stored as the halfword 0x015A
// gives one record; later stores give none until the next data read.
TEST_F(CardPacing, DataByteWatchFindsTheStoreThatConsumesIt) {
  card_data_writes_reset();
  u8 sector[128];
  std::memset(sector, 0x11, sizeof sector);
  sector[0] = 0x5A;
  memcard_write_sector(0, 40, sector);
  select();
  const std::vector<u8> cmd = card_read_cmd(40);
  for (size_t i = 0; i < 11; ++i) xfer(cmd[i]);  // up to the first data byte
  psx_write_half(0x80001000u, 0x015A);
  psx_write_half(0x80001002u, 0x005A);
  const CardDataWriteRecord* r = nullptr;
  u64 total = 0;
  EXPECT_EQ(1u, card_data_writes_get(&r, &total, nullptr));
  EXPECT_EQ(0x1000, r[0].address);
  EXPECT_EQ(0x015A, r[0].value);
  EXPECT_EQ(10, r[0].card_state);
  deselect();
  EXPECT_EQ(0u, g_ram_store_hooks_armed) << "quick stores again once the watch is off";
}

}  // namespace
