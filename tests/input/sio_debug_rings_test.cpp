// The serial port's byte trace, interrupt ring and card transactions are read
// only by the debug server: a run without it never allocates them however
// long the pads are polled, and once armed they hold every byte, interrupt
// and transaction.
#include "tests/input/sio_fixture.h"

namespace {

using Bytes = std::vector<u8>;

class SioDebugRings : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    sio_debug_rings_release_for_tests();
  }
  void TearDown() override { sio_debug_rings_release_for_tests(); }

  // A game's frame: the pad polled (five bytes, four acknowledged).
  void poll_frames(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ((Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}), exchange({0x01, 0x42, 0, 0, 0}));
  }

  struct Rings {
    const SioTraceRecord* trace = nullptr;
    u32 trace_index = 0;
    const SioIrqRecord* irqs = nullptr;
    u32 irq_total = 0;
    const SioCardTxn* txns = nullptr;
    u32 txn_total = 0;
  };
  static Rings rings() {
    Rings r;
    sio_get_trace(&r.trace, &r.trace_index);
    r.irq_total = sio_get_irq_ring(&r.irqs, nullptr);
    int open = 0;
    r.txn_total = sio_get_card_txns(&r.txns, nullptr, &open);
    return r;
  }
};

TEST_F(SioDebugRings, ARunWithoutTheDebugServerKeepsNone) {
  plug_pad(0);
  insert_fresh_card(1);
  // Two passes of the same traffic: the second finds the rings as the first
  // left them, unallocated and empty.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_NO_FATAL_FAILURE(poll_frames(200));
    EXPECT_EQ('G', exchange(card_read_cmd(3), 1).back()) << "the card still answers";
    const Rings r = rings();
    EXPECT_EQ(nullptr, r.trace) << "pass " << pass;
    EXPECT_EQ(0u, r.trace_index);
    EXPECT_EQ(nullptr, r.irqs);
    EXPECT_EQ(0u, r.irq_total);
    EXPECT_EQ(nullptr, r.txns);
    EXPECT_EQ(0u, r.txn_total);
  }
}

TEST_F(SioDebugRings, ArmedTheyHoldEveryByteInterruptAndTransaction) {
  sio_debug_rings_arm();
  plug_pad(0);
  insert_fresh_card(1);
  poll_frames(200);
  EXPECT_EQ('G', exchange(card_read_cmd(3), 1).back());
  const Rings r = rings();
  ASSERT_NE(nullptr, r.trace);
  EXPECT_EQ(200u * 5 + 140, r.trace_index) << "one record per byte";
  EXPECT_EQ(0x01, r.trace[0].written);
  EXPECT_EQ(0x42, r.trace[1].written);
  ASSERT_NE(nullptr, r.irqs);
  EXPECT_EQ(200u * 4 + 139, r.irq_total) << "one record per acknowledge";
  ASSERT_NE(nullptr, r.txns);
  ASSERT_EQ(1u, r.txn_total);
  EXPECT_EQ('R', r.txns[0].command);
  EXPECT_EQ(3, r.txns[0].sector);
}

}  // namespace
