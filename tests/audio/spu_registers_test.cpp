// SPU registers as the guest bus sees them, the data port and transfer
// address, DMA channel 4 and the SPU interrupt.
#include <vector>

#include "core/dma.h"
#include "core/memory.h"
#include "disc/cdrom.h"
#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

class SpuRegisters : public SpuTest {};

TEST_F(SpuRegisters, FixedVolumeReadsAsWrittenAndDoubledInTheVolumeWindow) {
  vw(0, kVolL, 0x3FFF);
  vw(0, kVolR, 0x4000);
  EXPECT_EQ(vr(0, kVolL), 0x3FFF);
  EXPECT_EQ(r(0x1F801E00), 0x7FFE);
  EXPECT_EQ(r(0x1F801E02), 0x8000) << "0x4000 is the volume -0x8000";
  vw(23, kVolR, 0x1234);
  EXPECT_EQ(r(0x1F801E00 + 23 * 4 + 2), 0x2468);
  w(kMainVolL, 0x2000);
  EXPECT_EQ(r(kMainVolL), 0x2000);
  EXPECT_EQ(r(kCurMainVolL), 0x4000);
}

TEST_F(SpuRegisters, SweepModeReadsTheLevel) {
  vw(2, kVolL, 0x1000);  // level 0x2000
  vw(2, kVolL, 0x8020);  // sweep: the level carries on from 0x2000
  EXPECT_EQ(vr(2, kVolL), 0x2000);
  EXPECT_EQ(r(0x1F801E00 + 8), 0x2000);
  w(kMainVolR, 0x0800);
  w(kMainVolR, 0x8000);
  EXPECT_EQ(r(kMainVolR), 0x1000);
  EXPECT_EQ(r(kCurMainVolL + 2), 0x1000);
}

TEST_F(SpuRegisters, OutsideTheWindowReadsZeroAndDropsWrites) {
  EXPECT_EQ(spu_read(0x1F801E60), 0u);
  EXPECT_EQ(spu_read(0x1F801FFE), 0u);
  spu_write(0x1F801E00, 0x1234);
  EXPECT_EQ(spu_read(0x1F801E00), 0u);
  w(0x1F801DA0, 0xBEEF);  // an unassigned register keeps what was written
  EXPECT_EQ(r(0x1F801DA0), 0xBEEF);
  w(0x1F801C00 + 0x10 * 5 + kPitch, 0x12345678);  // a word write keeps its low half
  EXPECT_EQ(vr(5, kPitch), 0x5678);
}

TEST_F(SpuRegisters, DataPortWritesAtTheTransferAddressAndWrapsAtTheEnd) {
  w(kTransferAddr, 0x0100);
  w(kTransferData, 0x1122);
  w(kTransferData, 0x3344);
  EXPECT_EQ(ram16(0x800), 0x1122);
  EXPECT_EQ(ram16(0x802), 0x3344);
  w(kTransferAddr, 0xFFFF);  // 0x7FFF8
  for (u16 v : {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}) w(kTransferData, v);
  EXPECT_EQ(ram16(0x7FFFE), 0xA4);
  EXPECT_EQ(ram16(0x00000), 0xA5) << "the address wraps at 512 KiB";
}

TEST_F(SpuRegisters, DmaWordAtTheLastHalfwordIsDroppedAndTheAddressWrapsToTwo) {
  w(kTransferAddr, 0xFFFF);  // 0x7FFF8
  spu_dma_write(0x11111111);
  spu_dma_write(0x22222222);  // 0x7FFFC: the last whole word
  EXPECT_EQ(ram16(0x7FFFC), 0x2222);
  EXPECT_EQ(ram16(0x7FFFE), 0x2222);
  w(kTransferAddr, 0xFFFF);
  for (int i = 0; i < 3; ++i) w(kTransferData, 0x5555);  // now at 0x7FFFE
  spu_dma_write(0xDEADBEEF);
  EXPECT_EQ(ram16(0x7FFFE), 0x2222) << "a word that would cross the end is dropped";
  EXPECT_EQ(ram16(0x00000), 0);
  spu_dma_write(0xCAFEF00D);
  EXPECT_EQ(ram16(0x0002), static_cast<s16>(0xF00D)) << "the address became 2";
  EXPECT_EQ(ram16(0x0004), static_cast<s16>(0xCAFE));
  w(kTransferAddr, 0xFFFF);
  for (int i = 0; i < 3; ++i) w(kTransferData, 0x5555);
  EXPECT_EQ(spu_dma_read(), 0u);
  EXPECT_EQ(spu_dma_read(), 0xCAFEF00Du);
  EXPECT_EQ(spu_dma_ready(), 1);
}

TEST_F(SpuRegisters, ManualAndDmaTransfersAgree) {
  std::vector<u32> words;
  for (u32 i = 0; i < 64; ++i) words.push_back(0x01020304u * (i + 1) ^ (i << 20));
  w(kTransferAddr, 0x1000 / 8);
  for (u32 word : words) {
    w(kTransferData, word & 0xFFFF);
    w(kTransferData, word >> 16);
  }
  w(kTransferAddr, 0x2000 / 8);
  for (u32 word : words) spu_dma_write(word);
  EXPECT_EQ(0, std::memcmp(ram() + 0x1000, ram() + 0x2000, 4 * words.size()));
  w(kTransferAddr, 0x1000 / 8);
  for (u32 word : words) EXPECT_EQ(spu_dma_read(), word);
}

// The core's DMA controller moves a block through channel 4 into SPU RAM and
// back: the SPU placeholder would store nothing.
TEST_F(SpuRegisters, DmaChannelFourMovesBlocksBothWays) {
  dma_set_ports_for_tests(nullptr);
  dma_init();
  dma_write(0x1F8010F0, 0x0FEDCBA9);
  u8* main_ram = memory_get_ram_ptr();
  for (u32 i = 0; i < 32; ++i) {
    const u32 v = 0xA5000000u | i * 0x10101u;
    std::memcpy(main_ram + 0x10000 + 4 * i, &v, 4);
  }
  w(kTransferAddr, 0x4000 / 8);
  dma_write(0x1F8010C0, 0x10000);
  dma_write(0x1F8010C4, 0x00020010);             // 2 blocks of 16 words
  dma_write(0x1F8010C8, 0x01000201);             // start, request mode, from RAM
  EXPECT_EQ(0, std::memcmp(spu_get_ram() + 0x4000, main_ram + 0x10000, 128));
  w(kTransferAddr, 0x4000 / 8);
  dma_write(0x1F8010C0, 0x20000);
  dma_write(0x1F8010C4, 0x00020010);
  dma_write(0x1F8010C8, 0x01000200);             // to RAM
  EXPECT_EQ(0, std::memcmp(main_ram + 0x20000, main_ram + 0x10000, 128));
  dma_init();
  std::memset(main_ram + 0x10000, 0, 0x20000);
}

// The memory map routes halfword and word accesses here; the guest sees
// SPUCNT and the interrupt enable the clock's sample grid asks about.
TEST_F(SpuRegisters, MemoryMapReachesTheRegisters) {
  psx_write_half(0x1F801DA4, 0x100);
  psx_write_half(0x1F801DAA, kEnable | kIrqEnable);
  EXPECT_EQ(spu_ctrl_read(), static_cast<u32>(kEnable | kIrqEnable));
  EXPECT_EQ(psx_read_half(0x1F801DAE) & 0x40u, 0u);
  psx_write_word(0x1F801C04, 0xFFFF1000);
  EXPECT_EQ(vr(0, kPitch), 0x1000);
  EXPECT_EQ(psx_read_word(0x1F801C04), 0x1000u) << "a word read returns the halfword";
  w(kSpuCnt, 0);
}

TEST_F(SpuRegisters, StatusMirrorsControlAndTheCaptureHalf) {
  w(kSpuCnt, kEnable | 0x3F);
  EXPECT_EQ(r(kSpuStat), 0x3F | 0x80);
  w(kSpuCnt, kEnable | 0x0F);
  EXPECT_EQ(r(kSpuStat), 0x0F);
  // Bit 11: the capture position crosses 0x200 every 256 frames.
  render(255);
  EXPECT_EQ(r(kSpuStat) & 0x800, 0);
  render(1);
  EXPECT_EQ(r(kSpuStat) & 0x800, 0x800);
  render(255);
  EXPECT_EQ(r(kSpuStat) & 0x800, 0x800);
  render(1);
  EXPECT_EQ(r(kSpuStat) & 0x800, 0);
}

TEST_F(SpuRegisters, KeyLatchesAndEndxReadBack) {
  w(kKonLow, 0x8001);
  w(kKonLow + 2, 0x0080);
  w(kKoffLow + 2, 0x0001);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.kon_latch, 0x808001u);
  EXPECT_EQ(g.koff_latch, 0x010000u);
  EXPECT_EQ(g.active_mask, 0x808001u) << "key off of voice 16, which is not playing, does nothing";
  w(kEndxLow, 0xFFFF);  // ENDX writes have no effect
  EXPECT_EQ(r(kEndxLow), 0);
  EXPECT_EQ(info().key_on_count, 3u);
}

// ---- Interrupt ----

class SpuIrq : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    w(kTransferAddr, 0x2000 / 8);
  }
  // Clears the line in I_STAT as the guest's handler would; the SPU's own
  // latch stays until SPUCNT bit 6 is written clear.
  static void handled() { i_stat = 0; }
  // The guest's acknowledge, with the transfer address parked away from
  // the watched unit (re-enabling tests the unit at the transfer address).
  static void acknowledge() {
    w(kTransferAddr, 0);
    w(kSpuCnt, kEnable);
    w(kSpuCnt, kEnable | kIrqEnable);
    handled();
  }
};

TEST_F(SpuIrq, WritingTheIrqAddressOfTheTransferUnitRaisesAtOnce) {
  w(kSpuCnt, kEnable | kIrqEnable);
  EXPECT_FALSE(irq9());
  w(kIrqAddr, 0x2000 / 8);
  EXPECT_TRUE(irq9());
  EXPECT_EQ(r(kSpuStat) & 0x40, 0x40);
  const std::vector<SpuEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, kSpuEvIrq);
  EXPECT_EQ(e[0].voice, 0xFF);
  EXPECT_EQ(e[0].value, 0x2000);
}

TEST_F(SpuIrq, EnablingWithTheTransferInTheUnitRaisesAndClearingAcknowledges) {
  w(kIrqAddr, 0x2000 / 8);
  EXPECT_FALSE(irq9()) << "bit 6 clear: no test";
  w(kSpuCnt, kEnable | kIrqEnable);
  EXPECT_TRUE(irq9());
  w(kSpuCnt, kEnable);
  EXPECT_EQ(r(kSpuStat) & 0x40, 0) << "bit 6 clear is the acknowledge";
}

TEST_F(SpuIrq, FiresOncePerAcknowledge) {
  w(kIrqAddr, 0x3000 / 8);
  w(kSpuCnt, kEnable | kIrqEnable);
  w(kTransferAddr, 0x3000 / 8);  // the transfer address write itself is tested
  EXPECT_TRUE(irq9());
  handled();
  for (int i = 0; i < 8; ++i) {
    w(kTransferAddr, 0x3000 / 8);
    w(kTransferData, 0);
  }
  EXPECT_FALSE(irq9()) << "latched: no second interrupt before the acknowledge";
  acknowledge();
  w(kTransferAddr, 0x3000 / 8);
  EXPECT_TRUE(irq9());
}

TEST_F(SpuIrq, TransfersHitTheWatchedUnit) {
  w(kIrqAddr, 0x3008 / 8);
  w(kSpuCnt, kEnable | kIrqEnable);
  w(kTransferAddr, 0x3000 / 8);
  spu_dma_write(1);
  EXPECT_FALSE(irq9());
  spu_dma_write(2);
  EXPECT_FALSE(irq9());
  spu_dma_write(3);  // 0x3008
  EXPECT_TRUE(irq9());
  acknowledge();
  w(kTransferAddr, 0x3000 / 8);
  for (int i = 0; i < 4; ++i) w(kTransferData, 0);
  EXPECT_FALSE(irq9());
  w(kTransferData, 0);  // 0x3008 through the data port
  EXPECT_TRUE(irq9());
  acknowledge();
  w(kTransferAddr, 0x3000 / 8);
  for (int i = 0; i < 4; ++i) spu_dma_read();
  EXPECT_TRUE(irq9()) << "reads test the unit too";
}

TEST_F(SpuIrq, LoopingVoiceFetchRaisesOncePerAcknowledge) {
  // One block that loops on itself (flags 7), watched at its second unit.
  put(0x1000, {0x00, 0x07});
  setup_identity_voice(0, 0x1000, 0x3FFF, 0x000F, 0x1FC0);
  w(kIrqAddr, 0x1008 / 8);
  w(kTransferAddr, 0);
  w(kSpuCnt, kEnable | kIrqEnable);
  key_on(0);
  render(1);
  EXPECT_TRUE(irq9()) << "the first fetch covers bytes 0x1000-0x100F";
  handled();
  render(64);  // the block is fetched again every 7 frames
  EXPECT_FALSE(irq9());
  acknowledge();
  render(8);
  EXPECT_TRUE(irq9());
  u32 irq_events = 0;
  for (const SpuEvent& e : events()) irq_events += e.type == kSpuEvIrq;
  EXPECT_EQ(irq_events, 2u);
}

TEST_F(SpuIrq, CaptureBufferWritesAreWatched) {
  w(kIrqAddr, (0x800 + 0x10) / 8);  // voice 1's capture buffer, frame 8
  w(kTransferAddr, 0);
  w(kSpuCnt, kEnable | kIrqEnable);
  render(8);
  EXPECT_FALSE(irq9());
  render(1);
  EXPECT_TRUE(irq9());
}

// The drive empties the CD-audio ring whenever it resets: the SPU's own
// reset is the one linked.
TEST_F(SpuRegisters, DriveResetEmptiesTheCdRing) {
  const std::vector<s16> frames(2 * 100, 7);
  spu_cd_audio_push(frames.data(), 100);
  EXPECT_EQ(info().cd_frames_queued, 100u);
  cdrom_init(nullptr);
  EXPECT_EQ(info().cd_frames_queued, 0u);
  EXPECT_EQ(info().cd_push_frames, 0u);
}

}  // namespace
}  // namespace spu_test
