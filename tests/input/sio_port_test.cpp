// Serial port registers and the byte engine: timing, acknowledge, interrupt 7.
#include "core/psx_cycles.h"
#include "tests/input/sio_fixture.h"

namespace {

bool rx_ready() { return (sio_peek_stat() & 0x2) != 0; }
bool irq7() { return (i_stat & 0x80) != 0; }

TEST_F(SioTest, StartsWithTheResetRegisters) {
  EXPECT_EQ(0x0005u, sio_read(kJoyStat));
  EXPECT_EQ(0xFFu, sio_read(kJoyData));
  EXPECT_EQ(0u, sio_read(kJoyCtrl));
  EXPECT_EQ(0u, sio_read(0x1F801050)) << "other port addresses read 0";
}

// 01 42 00 00 00 on a digital pad: each answer 1088 cycles after its write,
// interrupt 7 170 cycles later after the first four bytes, none after the last.
TEST_F(SioTest, DigitalPollIsPacedByteByByte) {
  plug_pad(0);
  sio_set_pad_state_slot(0, 0xBE7F);
  select();
  const u8 sent[] = {0x01, 0x42, 0x00, 0x00, 0x00};
  const u8 want[] = {0xFF, 0x41, 0x5A, 0x7F, 0xBE};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    sio_write(kJoyData, sent[i]);
    advance(kByte - 1);
    EXPECT_FALSE(rx_ready());
    advance(1);
    ASSERT_TRUE(rx_ready());
    EXPECT_EQ(want[i], sio_read(kJoyData));
    EXPECT_FALSE(rx_ready()) << "reading JOY_DATA clears bit 1";
    advance(kAck - 1);
    EXPECT_FALSE(irq7());
    advance(1);
    if (i < 4) {
      EXPECT_TRUE(irq7());
      EXPECT_TRUE(sio_peek_stat() & 0x200);
      take_irq();
      EXPECT_FALSE(sio_peek_stat() & 0x280) << "JOY_CTRL bit 4 clears bits 7 and 9";
    } else {
      advance(100000);
      EXPECT_FALSE(irq7()) << "no acknowledge after the last byte";
    }
  }
}

// The same timing when the machine's device schedule drives the port.
TEST_F(SioTest, DeviceScheduleLandsEachEventOnItsCycle) {
  static const PsxDeviceRow kSioOnly[] = {
      {[](u32 n) { sio_advance(n); }, [] { return sio_cycles_to_irq(0xFFFFFFFFu); }}};
  psx_cycles_set_devices_for_tests(kSioOnly, 1);
  psx_cycles_reset_for_boot();
  psx_devices_service_to_now();
  plug_pad(0);
  select();
  const u64 t0 = psx_cycle_count;
  sio_write(kJoyData, 0x01);
  auto run_to = [](u64 c) {
    psx_cycle_count = c;
    psx_devices_service_to_now();
  };
  run_to(t0 + kByte - 1);
  EXPECT_FALSE(rx_ready());
  run_to(t0 + kByte);
  EXPECT_TRUE(rx_ready());
  run_to(t0 + kByte + kAck - 1);
  EXPECT_FALSE(irq7());
  run_to(t0 + kByte + kAck + 5000);
  EXPECT_TRUE(irq7());
  psx_cycles_set_devices_for_tests(nullptr, 0);
}

TEST_F(SioTest, AcknowledgeBitIsSeenByTwoStatusReads) {
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  advance(kByte + kAck);
  EXPECT_TRUE(sio_read(kJoyStat) & 0x80);
  EXPECT_TRUE(sio_read(kJoyStat) & 0x80);
  EXPECT_FALSE(sio_read(kJoyStat) & 0x80);
}

// Cycles past an event are not carried over: the device schedule never
// steps past one.
TEST_F(SioTest, OneEventPerAdvanceCall) {
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  sio_advance(kByte + kAck + 1000);
  EXPECT_TRUE(rx_ready());
  EXPECT_FALSE(irq7());
  sio_advance(kAck);
  EXPECT_TRUE(irq7());
}

TEST_F(SioTest, CardInterruptWaitsForTheGuestButAPadInterruptDoesNot) {
  insert_fresh_card(0);
  select();
  i_stat = 0x80;  // the previous interrupt is still unacknowledged
  sio_write(kJoyData, 0x81);
  advance(kByte + kAck);
  EXPECT_EQ(16u, sio_cycles_to_irq(0x80)) << "retried every 16 cycles";
  advance(16 * 5);
  EXPECT_EQ(16u, sio_cycles_to_irq(0x80));
  i_stat = 0;
  advance(16);
  EXPECT_TRUE(irq7());
  deselect();

  plug_pad(0);
  select();
  i_stat = 0x80;
  sio_write(kJoyData, 0x01);
  advance(kByte + kAck);
  EXPECT_EQ(0xFFFFFFFFu, sio_cycles_to_irq(0x80)) << "a pad raises at once, no retry";
  EXPECT_TRUE(sio_peek_stat() & 0x200);
}

// Turning transmit off in the same write cancels the acknowledge first.
TEST_F(SioTest, DeselectFiresAPendingCardAcknowledge) {
  const struct {
    const char* what;
    u16 ctrl;
    bool irq;
  } rows[] = {
      {"deselect, transmit still enabled", 0x1001, true},
      {"deselect and transmit off", 0x1000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sio_init();
    i_stat = 0;
    ASSERT_NO_FATAL_FAILURE(insert_fresh_card(0));
    select();
    sio_write(kJoyData, 0x81);
    advance(kByte + 10);
    ASSERT_FALSE(irq7());
    sio_write(kJoyCtrl, r.ctrl);
    EXPECT_EQ(irq7(), r.irq);
    EXPECT_EQ(0, g_sio_timing_active);
  }
}

TEST_F(SioTest, ByteWrittenDuringAShiftStartsWithoutAGapAndAThirdIsLost) {
  plug_pad(0);
  sio_set_pad_state_slot(0, 0x1234);
  select();
  sio_write(kJoyData, 0x01);
  advance(100);
  sio_write(kJoyData, 0x42);
  sio_write(kJoyData, 0x99);  // dropped: one shifting, one buffered
  advance(kByte - 100);
  EXPECT_EQ(0xFFu, sio_read(kJoyData));
  advance(kByte - 1);
  EXPECT_EQ(0xFFu, sio_peek_rx_data()) << "the buffered byte is still shifting";
  advance(1);
  EXPECT_EQ(0x41u, sio_read(kJoyData));
  u64 pace[16];
  sio_get_pace_state(pace);
  EXPECT_EQ(1u, pace[9]) << "bytes buffered";
  EXPECT_EQ(1u, pace[10]) << "bytes dropped while busy";
}

// Transmit switched off while still selected: whatever is in flight (a byte
// shifting, one waiting behind it, an acknowledge) is cancelled and never
// arrives, and the port reads idle at once.
TEST_F(SioTest, TransmitOffCancelsWhatIsInFlight) {
  struct {
    const char* name;
    u32 wait;      // after the first byte
    bool second;   // a second byte written after the wait
  } cases[] = {
      {"byte shifting", 100, false},
      {"second byte waiting behind the shift", 100, true},
      {"acknowledge pending", kByte + 10, false},
      {"acknowledge pending and the next byte shifting", kByte + 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sio_init();
    i_stat = 0;
    plug_pad(0);
    select();
    sio_write(kJoyData, 0x01);
    advance(c.wait);
    if (c.second) sio_write(kJoyData, 0x42);
    ASSERT_EQ(1, g_sio_timing_active);
    const u32 seq = sio_get_seq();
    const u32 rx = sio_peek_rx_data();
    u64 before[16], after[16];
    sio_get_pace_state(before);
    sio_write(kJoyCtrl, 0x1002);  // still selected, ACK interrupt on, transmit off
    EXPECT_EQ(0, g_sio_timing_active);
    sio_get_pace_state(after);
    EXPECT_EQ(before[7], after[7]) << "the bus owner stays while selected";
    EXPECT_EQ(before[8], after[8]) << "so does the byte count";
    EXPECT_EQ(0x5u, sio_peek_stat() & 0x5u) << "transmit ready and finished";
    EXPECT_EQ(0xFFFFFFFFu, sio_cycles_to_irq(0x80));
    advance(4 * (kByte + kAck));
    EXPECT_FALSE(irq7()) << "no acknowledge";
    EXPECT_EQ(seq, sio_get_seq()) << "no byte routed";
    EXPECT_EQ(rx, sio_peek_rx_data());
    // Transmit on again: the next byte written goes out on its own time and
    // alone; no shift, buffered byte or acknowledge of the cancelled
    // transfer comes back.
    sio_write(kJoyCtrl, 0x1003);
    sio_write(kJoyData, 0x01);
    advance(kByte - 1);
    EXPECT_FALSE(irq7()) << "an acknowledge of the cancelled transfer";
    EXPECT_EQ(seq, sio_get_seq()) << "a byte routed before the new one completed";
    advance(1);
    EXPECT_EQ(seq + 1, sio_get_seq()) << "the new byte completes 1088 cycles after its write";
    advance(4 * (kByte + kAck));
    EXPECT_EQ(seq + 1, sio_get_seq()) << "a byte of the cancelled transfer went out after it";
  }
}

TEST_F(SioTest, WriteWithTransmitDisabledIsCountedAndIgnored) {
  plug_pad(0);
  sio_write(kJoyCtrl, 0x1002);  // selected, transmit off
  sio_write(kJoyData, 0x01);
  advance(5000);
  EXPECT_EQ(1u, sio_get_tx_gated());
  EXPECT_EQ(0, g_sio_timing_active);
  EXPECT_EQ(0u, sio_get_seq());
}

TEST_F(SioTest, ByteNoDeviceTakesReadsFFWithoutAcknowledge) {
  const std::vector<u8> out = exchange({0x01, 0x42});
  EXPECT_EQ((std::vector<u8>{0xFF, 0xFF}), out);
  EXPECT_FALSE(irq7());
}

TEST_F(SioTest, ResetBitRestoresStatusAndClearsControl) {
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  advance(300);
  sio_write(kJoyCtrl, 0x40);
  EXPECT_EQ(0x0005u, sio_read(kJoyStat));
  EXPECT_EQ(0u, sio_read(kJoyCtrl));
  EXPECT_EQ(0, g_sio_timing_active);
  advance(5000);
  EXPECT_FALSE(irq7());
}

TEST_F(SioTest, NoDeadlineWhileInterrupt7IsMasked) {
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  EXPECT_EQ(0xFFFFFFFFu, sio_cycles_to_irq(0));
  EXPECT_EQ(kByte, sio_cycles_to_irq(0x80));
  advance(kByte);
  EXPECT_EQ(kAck, sio_cycles_to_irq(0x80));
}

// "PSX_SIO_PAD_SYNC_RX=1": pad bytes are answered at once and the interrupt
// follows 1258 cycles later; card bytes keep the paced timing.
TEST_F(SioTest, SynchronousPadModeAnswersAtOnce) {
  ScopedSioEnv sync("PSX_SIO_PAD_SYNC_RX", "1");
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  EXPECT_TRUE(rx_ready());
  EXPECT_EQ(0xFFu, sio_read(kJoyData));
  advance(1257);
  EXPECT_FALSE(irq7());
  advance(1);
  EXPECT_TRUE(irq7());
  take_irq();
  sio_write(kJoyData, 0x42);
  EXPECT_EQ(0x41u, sio_read(kJoyData));
  SioArmAudit audit[3];
  sio_get_card_arm_audit(audit);
  EXPECT_EQ(2u, audit[1].count);
  EXPECT_EQ(2u, audit[1].acks_scheduled);
  deselect();

  insert_fresh_card(0);
  select();
  sio_write(kJoyData, 0x81);
  EXPECT_FALSE(rx_ready());
  advance(kByte);
  EXPECT_TRUE(rx_ready());
}

// The placeholder of the port read 0 everywhere and never interrupted; the
// real port must be the one linked.
TEST_F(SioTest, RealPortIsLinkedNotAPlaceholder) {
  EXPECT_EQ(0x0005u, sio_read(kJoyStat));
  insert_fresh_card(0);
  select();
  sio_write(kJoyData, 0x81);
  advance(kByte);
  EXPECT_EQ(1, sio_card_protocol_active());
  EXPECT_EQ(1, sio_hold_present_for_card());
}

}  // namespace
