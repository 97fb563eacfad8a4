// The drive's ports: status, FIFOs, interrupt enable and flag, the
// acknowledge with a queued command, and the interrupt's way to I_STAT.
#include "cdrom_fixture.h"

#include "core/psx_cycles.h"

using namespace cdrom_fixture;

using CdromRegisters = CdromTest;

TEST_F(CdromRegisters, StateAfterInit) {
  EXPECT_EQ(status(), 0x18);  // index 0, parameter FIFO empty and not full
  index(1);
  EXPECT_EQ(cdrom_read(kPort3), 0xE0u);  // no interrupt
  index(0);
  EXPECT_EQ(cdrom_read(kPort3), 0x1Fu);  // enable mask as stored
  EXPECT_EQ(cdrom_read(kPort1), 0u);     // empty response FIFO
  EXPECT_EQ(cdrom_read(0x1F801804), 0u);
  EXPECT_EQ(cdrom_has_disc(), 0);
}

TEST_F(CdromRegisters, ParameterFifoHoldsSixteen) {
  for (int i = 0; i < 15; ++i) cdrom_write(kPort2, i);
  EXPECT_EQ(status() & 0x18, 0x10);
  cdrom_write(kPort2, 15);
  EXPECT_EQ(status() & 0x18, 0x00);  // full
  cdrom_write(kPort2, 16);           // dropped
  EXPECT_EQ(snap().param_count, 16);
  // Acknowledge bit 6 empties it although no interrupt is pending.
  ack(0x40);
  EXPECT_EQ(status() & 0x18, 0x18);
}

TEST_F(CdromRegisters, ResponseReadPastTheEndGivesZero) {
  command(0x19, {0x20});
  EXPECT_EQ(responses(), (std::vector<u8>{0x94, 0x09, 0x19, 0xC0}));
  EXPECT_EQ(cdrom_read(kPort1), 0u);
  EXPECT_EQ(cdrom_read(kPort1), 0u);
  EXPECT_EQ(flag(), 3);
}

TEST_F(CdromRegisters, CommandWhileFlagSetIsQueuedUntilAcknowledged) {
  command(0x01);  // INT3, unacknowledged
  responses();
  command(0x19, {0x20});
  EXPECT_TRUE(status() & 0x80);
  command(0x0E, {0x80});  // replaces the queued Test
  EXPECT_TRUE(status() & 0x80);
  ack(0x07);  // runs Setmode inside the write
  EXPECT_FALSE(status() & 0x80);
  EXPECT_EQ(flag(), 3);
  EXPECT_EQ(responses(), (std::vector<u8>{0x10}));
  EXPECT_EQ(snap().mode, 0x80);
}

TEST_F(CdromRegisters, PartialAcknowledgeKeepsTheLatchAndTheQueue) {
  enable(0x1F);
  command(0x01);
  run(5000);
  EXPECT_TRUE(line());
  command(0x19, {0x20});
  ack(0x01);  // 3 -> 2
  EXPECT_EQ(flag(), 2);
  EXPECT_TRUE(status() & 0x80);
  i_stat = 0;
  run(10000);
  EXPECT_FALSE(line());  // still latched: not raised again
  ack(0x02);
  EXPECT_FALSE(status() & 0x80);
  EXPECT_EQ(responses(), (std::vector<u8>{0x94, 0x09, 0x19, 0xC0}));
}

TEST_F(CdromRegisters, Int3ReachesIStatExactly5000CyclesLater) {
  command(0x01);
  EXPECT_EQ(flag(), 3);
  run(4999);
  EXPECT_FALSE(line());
  run(1);
  EXPECT_TRUE(line());
}

TEST_F(CdromRegisters, MaskedInterruptNeverReachesIStatUntilEnabled) {
  enable(0);
  command(0x01);
  run(100000);
  EXPECT_EQ(flag(), 3);  // readable, but not presented
  EXPECT_FALSE(line());
  index(1);
  EXPECT_EQ(cdrom_read(kPort3), 0xE3u);
  index(0);
  // INT5 is presented through enable bit 0 or 2 (the type is a bit pattern).
  ack();
  command(0x00);
  enable(0x04);
  run(5000);
  EXPECT_TRUE(line());
  EXPECT_EQ(flag(), 5);
}

TEST_F(CdromRegisters, EnablingLaterRaisesAtTheNextAdvance) {
  enable(0);
  command(0x01);
  run(20000);
  EXPECT_FALSE(line());
  enable(0x1F);
  run(1);
  EXPECT_TRUE(line());
}

TEST_F(CdromRegisters, DeadlineFollowsTheInterruptMask) {
  command(0x01);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFBu), 0xFFFFFFFFu);
  run(5000);
  // Presented and not yet acknowledged: nothing more to wait for (answering
  // 0 would make the service loop step one cycle at a time).
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  ack();
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);  // idle
}

// The same through the machine's device service, in its order of devices.
TEST_F(CdromRegisters, Int3ThroughTheDeviceServiceAt5000) {
  psx_cycles_reset_for_boot();
  psx_devices_service_to_now();
  i_stat = 0;
  const u64 t0 = psx_cycle_count;
  command(0x01);
  psx_cycle_count = t0 + 4999;
  psx_devices_service_to_now();
  EXPECT_FALSE(line());
  psx_cycle_count = t0 + 5000;
  psx_devices_service_to_now();
  EXPECT_TRUE(line());
}

TEST_F(CdromRegisters, RequestBitClearedRewindsTheSector) {
  mount(image_path("rewind", false));
  command(0x02, {0x00, 0x02, 0x05});  // LBA 5
  responses();
  ack();
  command(0x06);
  ack();
  EXPECT_NE(run_until_flag(), ~0ull);
  ack();
  request(0x80);
  EXPECT_TRUE(status() & 0x40);
  for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(cdrom_read(kPort2), sector_byte(5, i));
  request(0x00);
  EXPECT_FALSE(status() & 0x40);
  EXPECT_EQ(cdrom_read(kPort2), 0u);  // no data request: 0
  request(0x80);
  EXPECT_EQ(cdrom_read(kPort2), sector_byte(5, 0));
  request(0x00);
  request(0x80);
  EXPECT_EQ(cdrom_dma_read(), u32(sector_byte(5, 0)) | u32(sector_byte(5, 1)) << 8 |
                                  u32(sector_byte(5, 2)) << 16 | u32(sector_byte(5, 3)) << 24);
}

TEST_F(CdromRegisters, InitWithoutPathKeepsTheImage) {
  mount(image_path("keep", false));
  EXPECT_EQ(snap().stat, 0x02);
  cdrom_init(nullptr);
  EXPECT_EQ(snap().stat, 0x02);
  EXPECT_EQ(cdrom_has_disc(), 1);
  cdrom_init("/nonexistent/disc.iso");
  EXPECT_EQ(snap().stat, 0x10);
  EXPECT_EQ(cdrom_has_disc(), 0);
}
