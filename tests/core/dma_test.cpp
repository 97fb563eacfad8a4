// DMA controller: registers, the seven channels' transfers and timing,
// interrupt 3, the CD-ROM log and the save-state section.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/dma.h"
#include "core/interrupts.h"
#include "tests/core/core_fixture.h"

namespace {

constexpr u32 kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
// Offsets inside a channel's block of 16 bytes.
constexpr u32 kMadr = 0, kBcr = 4, kChcr = 8;
constexpr u32 kStart = 0x01000000, kTrigger = 0x10000000;
// Bits of the channel control register: direction, address step, and the sync mode in bits 9 and
// 10.
constexpr u32 kToDevice = 1, kStepBack = 2, kMode1 = 1u << 9, kMode2 = 2u << 9;
constexpr u32 kAllEnabled = 0x0FEDCBA9;  // reset priorities, every enable bit set
// Channel blocks are 16 bytes apart, so the control register of channel 2 is 0x1F801080 + 0x20 + 8
// = 0x1F8010A8.
u32 reg(u32 ch, u32 r) { return 0x1F801080u + 16 * ch + r; }

// A scripted set of devices.
struct FakeDevices {
  std::vector<u32> gp0;
  std::vector<u32> spu_in;
  // Every read port draws from this one counter, so the words found in RAM show both their order
  // and how many were read.
  u32 next_word = 0x1000;
  s32 cd_ready = 1;
  s32 setloc = 1234;
  u32 sector_words = 512;
  s32 mdec_out_ready = 1;
  u32 mdec_out_read = 0;
} g_dev;

// The entries are matched by position, and several have the same type, so a swapped pair would
// still compile. Lambdas without captures turn into plain function pointers, which is why the
// state sits in g_dev.
const DmaDevicePorts kFakePorts = {
    [] { return g_dev.cd_ready; },
    [] { return g_dev.next_word++; },
    [] { return g_dev.sector_words; },
    [] { return g_dev.setloc; },
    [] { return s32{1}; },
    [] { return g_dev.mdec_out_ready; },
    [](u32) {},
    [](const u32*, u32 n) { return n; },
    [] {
      ++g_dev.mdec_out_read;
      return g_dev.next_word++;
    },
    [](u32 w) { g_dev.spu_in.push_back(w); },
    [] { return g_dev.next_word++; },
    [](u32 w) { g_dev.gp0.push_back(w); },
    [] { return g_dev.next_word++; },
};

class Dma : public CoreTest {
 protected:
  // The ports go in before the controller is reset. The reset disables every channel, so the
  // enable bits have to be written after it.
  void SetUp() override {
    CoreTest::SetUp();
    g_dev = FakeDevices{};
    dma_set_ports_for_tests(&kFakePorts);
    dma_init();
    dma_write(kDpcr, kAllEnabled);
    i_stat = 0;
  }
  // The real ports return before the reset, so the next test finds no fake device attached.
  void TearDown() override {
    dma_set_ports_for_tests(nullptr);
    dma_init();
    dirty_ram_reset_for_boot();  // DMA into RAM marked pages other tests expect clean
    CoreTest::TearDown();
  }
  // The control register comes last because writing its start bit begins the transfer with
  // whatever address and count are then in place.
  void start(u32 ch, u32 madr, u32 bcr, u32 chcr) {
    dma_write(reg(ch, kMadr), madr);
    dma_write(reg(ch, kBcr), bcr);
    dma_write(reg(ch, kChcr), chcr | kStart);
  }
  bool busy(u32 ch) { return (dma_read(reg(ch, kChcr)) & kStart) != 0; }
  bool irq3() const { return (i_stat >> 3) & 1u; }
  // Advances one cycle at a time until the channel is idle; the cycles taken.
  u32 cycles_until_idle(u32 ch, u32 limit = 100000) {
    u32 n = 0;
    // The limit keeps a channel that never finishes from hanging the test; the count then comes
    // back as the limit and fails the comparison.
    while (busy(ch) && n < limit) {
      dma_advance(1);
      ++n;
    }
    return n;
  }
};

TEST_F(Dma, OrderingTableClear) {
  // Bit 23 is the master enable and bit 22 the enable of channel 6.
  dma_write(kDicr, 0x00C00000);
  start(6, 0x8010, 4, kStepBack | kTrigger);
  // Each word points to the one 4 bytes below it, and the lowest gets the end mark. All of it is
  // done within start(), with no cycle advanced.
  EXPECT_EQ(ram_word(0x8010), 0x800Cu);
  EXPECT_EQ(ram_word(0x800C), 0x8008u);
  EXPECT_EQ(ram_word(0x8008), 0x8004u);
  EXPECT_EQ(ram_word(0x8004), 0x00FFFFFFu);
  EXPECT_EQ(dma_read(reg(6, kMadr)), 0x8010u) << "MADR keeps its value";
  EXPECT_FALSE(busy(6));
  EXPECT_EQ(dma_read(reg(6, kChcr)) & kTrigger, 0u);
  // Bit 30 is the flag of channel 6, and bit 31 shows that an enabled flag is up.
  EXPECT_EQ(dma_read(kDicr), 0x80C00000u | (1u << 30));
  EXPECT_TRUE(irq3());
}

TEST_F(Dma, DicrReadFormAcknowledgeAndForce) {
  // A stored flag with the master enable reads with bit 31.
  u8 section[249];
  dma_snapshot_write(section);
  const u32 stored = 0x04840000;
  // The stored interrupt register sits at byte 88 of the section. A flag cannot be set by an
  // ordinary write, since writing 1 clears it, so the value is planted here: flag bit 26, master
  // bit 23 and channel enable bit 18.
  std::memcpy(section + 88, &stored, 4);
  ASSERT_EQ(dma_snapshot_read(section, 249), 1);
  EXPECT_EQ(dma_read(kDicr), 0x84840000u);
  dma_write(kDicr, 0x04840000);
  EXPECT_EQ(dma_read(kDicr), 0x00840000u) << "writing 1 to a flag acknowledges it";
  EXPECT_FALSE(irq3());

  dma_init();
  dma_write(kDicr, 0x00008000);
  EXPECT_TRUE(irq3()) << "force bit on an idle DICR";
  EXPECT_EQ(dma_read(kDicr), 0x80008000u);

  // Masked writes: byte lanes only touch their bits; bits 7-14 never stick.
  dma_init();
  // The mask picks bits 16 to 23, so the 0x7F80 in the value never reaches the register.
  dma_write_masked(kDicr, 0x00FF7F80, 0x00FF0000);
  EXPECT_EQ(dma_read(kDicr), 0x00FF0000u);
}

TEST_F(Dma, ChannelRegistersAndOpenBus) {
  dma_write(reg(3, kMadr), 0x12345678);
  dma_write_masked(reg(3, kBcr), 0x00AB0000, 0x00FF0000);
  // The fourth word of a channel's block holds nothing: the write is dropped and the read gives 0.
  dma_write(reg(3, 0xC), 0xFFFFFFFF);
  EXPECT_EQ(dma_read(reg(3, kMadr)), 0x12345678u);
  EXPECT_EQ(dma_read(reg(3, kBcr)), 0x00AB0000u);
  EXPECT_EQ(dma_read(reg(3, 0xC)), 0u);
  dma_init();
  EXPECT_EQ(dma_read(kDpcr), 0x07654321u) << "reset: every channel disabled";
  // The 0xFF lies outside the mask. The byte under the mask is 0, so 0x43 becomes 0x00 and the
  // other three bytes keep their reset values.
  dma_write_masked(kDpcr, 0x000000FF, 0x0000FF00);
  EXPECT_EQ(dma_read(kDpcr), 0x07650021u);
  // These counters run on across tests, so only the increase is compared.
  const u64 reads = g_io_openbus_reads, writes = g_io_openbus_writes;
  EXPECT_EQ(dma_read(0x1F8010F8), 0u);
  dma_write(0x1F8010FC, 1);
  EXPECT_EQ(g_io_openbus_reads, reads + 1);
  EXPECT_EQ(g_io_openbus_writes, writes + 1);
}

TEST_F(Dma, BlockTransfersMoveAtOnceAndCompleteLater) {
  for (u32 i = 0; i < 16; ++i) put_ram_word(0x2000 + 4 * i, 0xA0 + i);
  start(2, 0x2000, 16, kToDevice);
  ASSERT_EQ(g_dev.gp0.size(), 16u) << "all words reach GP0 at once";
  EXPECT_EQ(g_dev.gp0.front(), 0xA0u);
  EXPECT_EQ(dma_read(reg(2, kMadr)), 0x2040u);
  // The data is already out; what lasts 16 cycles, one for each word, is the start bit.
  EXPECT_EQ(cycles_until_idle(2), 16u);

  start(4, 0x4000, 256, kToDevice);
  EXPECT_EQ(g_dev.spu_in.size(), 256u);
  EXPECT_EQ(cycles_until_idle(4), 12288u) << "48 cycles per word";

  // Sync mode 1 with a zero count: the GPU moves nothing and completes at
  // once; the SPU counts it as one block of 16.
  g_dev.gp0.clear();
  g_dev.spu_in.clear();
  // The low half of the count register is the block size, 16, and the high half the number of
  // blocks, here 0.
  start(2, 0x2000, 0x00000010, kToDevice | kMode1);
  EXPECT_TRUE(g_dev.gp0.empty());
  EXPECT_FALSE(busy(2));
  start(4, 0x4000, 0x00000010, kToDevice | kMode1);
  EXPECT_EQ(g_dev.spu_in.size(), 16u);

  // GPU to RAM, and a direction it cannot serve outside mode 1.
  start(2, 0x6000, 0x00020002, kMode1);
  EXPECT_EQ(ram_word(0x6000), 0x1000u);
  EXPECT_EQ(ram_word(0x600C), 0x1003u);
  EXPECT_EQ(cycles_until_idle(2), 4u);
  start(2, 0x6000, 4, 0);
  EXPECT_FALSE(busy(2));

  // Parallel port and a step of -4 wrapping below 0.
  start(5, 0x0, 2, 0);
  EXPECT_EQ(dma_read(reg(5, kMadr)), 0x8u);
  // The three words use addresses 4, 0 and 0x1FFFFC, which leaves the address register at
  // 0x1FFFF8.
  start(4, 0x4, 3, kToDevice | kStepBack);
  EXPECT_EQ(dma_read(reg(4, kMadr)), 0x1FFFF8u);
}

TEST_F(Dma, StartNeedsTheEnableAndTheStartBitCovered) {
  // Each channel has four bits in this register and its enable is the highest of them: 4 * 6 + 3 =
  // 27.
  dma_write(kDpcr, kAllEnabled & ~(1u << 27));  // channel 6 off
  start(6, 0x8010, 4, kStepBack);
  EXPECT_EQ(ram_word(0x8010), 0u) << "disabled channel ignored";
  dma_write(kDpcr, kAllEnabled);
  EXPECT_EQ(ram_word(0x8010), 0u) << "enabling does not start a waiting channel";

  dma_write(kDicr, 0x00FF0000);
  start(2, 0x2000, 4, kToDevice);
  ASSERT_EQ(g_dev.gp0.size(), 4u);
  // The mask leaves out the start bit. Without that check the bit still set from the running
  // transfer would send the four words again.
  dma_write_masked(reg(2, kChcr), kToDevice, 0xFF);
  EXPECT_EQ(g_dev.gp0.size(), 4u) << "a low-byte write does not restart";
  EXPECT_TRUE(busy(2));
  dma_write(reg(2, kChcr), kToDevice);  // cancel
  dma_advance(100);
  // The transfer needed just 4 cycles, so after 100 a completion that had survived the cancel
  // would have raised its flag.
  EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0u) << "a cancel sets no flag";

  // The drive can only be read, so a transfer towards it is turned down at once instead of staying
  // busy for ever.
  start(3, 0x2000, 4, kToDevice);
  EXPECT_FALSE(busy(3)) << "CD-ROM from RAM: start bit cleared";
  EXPECT_FALSE(dma_cdrom_transfer_active());
}

TEST_F(Dma, LinkedListTiming) {
  dma_write(kDicr, 0x00840000);
  // The top byte of a node is its word count, and the low 24 bits are the address of the next
  // node.
  put_ram_word(0x100, 0x00000200);  // empty node -> 0x200
  put_ram_word(0x200, 0x02FFFFFF);  // last node, two words
  put_ram_word(0x204, 0xE1000000);
  put_ram_word(0x208, 0xE2000000);
  start(2, 0x100, 0, kToDevice | kMode2);
  EXPECT_EQ(dma_cycles_to_internal_event(), 8u);
  // Each of the two nodes costs 8 cycles; the one with data adds 5, and one more for each of its
  // two words, 23 in all.
  EXPECT_EQ(cycles_until_idle(2), 8u + 8 + 5 + 2);
  EXPECT_EQ(g_dev.gp0, (std::vector<u32>{0xE1000000, 0xE2000000}));
  EXPECT_EQ(dma_read(reg(2, kMadr)), 0xFFFFFFu);
  EXPECT_TRUE(dma_read(kDicr) & (1u << 26));
  EXPECT_TRUE(irq3());

  start(2, 0x100, 0, kToDevice | kMode2);
  // A long advance does not walk the whole list. The scheduler is expected to cut its steps at
  // dma_cycles_to_internal_event().
  dma_advance(1000);
  EXPECT_EQ(gpu_linked_list.nodes, 1u) << "one advance, one step";
  EXPECT_TRUE(busy(2));
}

// The ordering-table filter skips a textured-quad node far right in ranks
// 1600-2099 when its switch is on; the first switch that is set decides.
TEST_F(Dma, OrderingTableFilter) {
  struct Row {
    const char* sib;
    const char* ot;
    u32 x;
    bool emitted;
  };
  // "0" counts as set, so it turns the filter off even though the second switch is on. 279 is not
  // far enough to the right, and 0x7FF is -1 as a signed 11-bit coordinate.
  const Row rows[] = {
      {nullptr, nullptr, 300, true},  {"1", nullptr, 300, false}, {nullptr, "1", 300, false},
      {"0", "1", 300, true},          {"1", nullptr, 279, true},  {"1", nullptr, 0x7FF, true},
  };
  for (const Row& r : rows) {
    ScopedEnv sib("PSX_KX_SIB_FLAP_LAST", r.sib);
    ScopedEnv ot("PSX_KX_OT_OPAQUE_LAST", r.ot);
    // 1601 empty nodes (ranks 0..1600), then a six-word 0x36 packet.
    const u32 base = 0x40000, packet = base + 1601 * 4;
    // Each empty node is one header word with a count of 0 that points to the next word; the last
    // one leads to the packet.
    for (u32 i = 0; i < 1601; ++i) put_ram_word(base + 4 * i, base + 4 * (i + 1));
    // Six data words, and the end mark as the next address.
    put_ram_word(packet, 0x06FFFFFF);
    const u32 words[6] = {0x36000000, r.x, 0, 10, 0, 20};
    for (u32 i = 0; i < 6; ++i) put_ram_word(packet + 4 + 4 * i, words[i]);
    g_dev.gp0.clear();
    start(2, base, 0, kToDevice | kMode2);
    for (int steps = 0; busy(2); ++steps) {
      ASSERT_LT(steps, 10000) << "the list never ended";
      // An advance makes at most one step of the list, so it takes at least one call per node.
      dma_advance(8);
    }
    EXPECT_EQ(g_dev.gp0.size(), r.emitted ? 6u : 0u)
        << (r.sib ? r.sib : "-") << " " << (r.ot ? r.ot : "-") << " x=" << r.x;
  }
}

TEST_F(Dma, LinkedListNodeLimitAborts) {
  put_ram_word(0x100, 0x00000100);  // a node that points at itself
  // The walker is driven directly with a limit of 3, which keeps the controller out of the test.
  DmaLinkedListWalker w;
  dma_gpu_ll_start(&w, 0x100, 3);
  // Static, so that the lambda without captures can write to it; -1 shows that the callback never
  // ran.
  static s32 aborted = -1;
  const DmaLinkedListOps ops = {nullptr, [](void*, u32 a) { return psx_read_word(a); }, nullptr,
                                nullptr, [](void*, s32 a) { aborted = a; }};
  for (int i = 0; i < 10 && w.active; ++i) dma_gpu_ll_advance(&w, 8, &ops, nullptr);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(w.nodes, 3u);
  // Empty nodes are numbered from 0, so the third has index 2.
  EXPECT_EQ(w.empty_index, 2);
}

TEST_F(Dma, CdromTransferMovesOneWordPerCycleAndIsLogged) {
  // Master enable in bit 23 and the enable of channel 3 in bit 19.
  dma_write(kDicr, 0x00880000);
  const u32 total_before = cd_dma_log_get_total();
  // One block of 0x200 words is 2048 bytes, one sector as the fake drive delivers it.
  start(3, 0x10000, 0x00010200, 0);
  EXPECT_TRUE(dma_cdrom_transfer_active());
  dma_advance(100);
  EXPECT_EQ(dma_read(reg(3, kMadr)), 0x10000u + 400);
  EXPECT_EQ(ram_word(0x10000), 0x1000u);
  // With pages of 4 KiB, address 0x10000 is page 16, hence bit 16 of the first bitmap word.
  EXPECT_TRUE(dirty_ram_bitmap[0] & (1u << 16)) << "DMA marks the page executable";
  g_dev.cd_ready = 0;
  dma_advance(50);
  EXPECT_EQ(dma_read(reg(3, kMadr)), 0x10000u + 400) << "no words while the drive is not ready";
  g_dev.cd_ready = 1;
  // 100 of the 512 words had moved. The 50 cycles without a ready drive earned no credit, so all
  // 412 remaining words still cost a cycle each.
  EXPECT_EQ(cycles_until_idle(3), 412u);
  EXPECT_EQ(ram_word(0x10000 + 511 * 4), 0x1000u + 511);
  ASSERT_EQ(cd_dma_log_get_total(), total_before + 1);
  s32 lba;
  u32 dest, size;
  cd_dma_log_get_entry(total_before, &lba, &dest, &size);
  EXPECT_EQ(lba, 1234);
  EXPECT_EQ(dest, 0x10000u);
  EXPECT_EQ(size, 2048u);
  EXPECT_TRUE(dma_read(kDicr) & (1u << 27));

  const CdromDmaHistoryRecord* hist = nullptr;
  const u64 seq = dma_debug_get_cdrom_history(&hist);
  ASSERT_NE(hist, nullptr);
  ASSERT_EQ(seq, 1u);
  EXPECT_EQ(hist[0].moved_words, 512u);
  EXPECT_EQ(hist[0].completed, 1);
  // The history keeps the last 16 words, and the final word of the transfer is in the last place.
  EXPECT_EQ(hist[0].last_words[15], 0x1000u + 511);
}

TEST_F(Dma, CdLogForgetsEntriesOlderThanItsRing) {
  const u32 first = cd_dma_log_get_total();
  // Runs one transfer more than the ring holds, so exactly the first entry is overwritten.
  for (u32 i = 0; i <= kCdDmaLogSize; ++i) {
    start(3, 0x20000, 1, 0);
    dma_advance(1);
  }
  ASSERT_EQ(cd_dma_log_get_total(), first + kCdDmaLogSize + 1);
  s32 lba = 0;
  cd_dma_log_get_entry(first, &lba, nullptr, nullptr);
  EXPECT_EQ(lba, -1);
  // The oldest entry that is still there. A caller may pass null for the values it does not want.
  cd_dma_log_get_entry(first + 1, &lba, nullptr, nullptr);
  EXPECT_EQ(lba, 1234);
  cd_dma_log_get_entry(first + kCdDmaLogSize + 1, &lba, nullptr, nullptr);
  EXPECT_EQ(lba, -1) << "not written yet";
}

TEST_F(Dma, MdecOutputCostsFourteenCyclesAWord) {
  struct Row {
    u32 credit, moved, accum_left;
  };
  // 13 cycles are not enough for a word and stay as credit; 28 pay for two words exactly; 30 pay
  // for two and leave 2.
  for (const Row r : {Row{13, 0, 13}, Row{28, 2, 0}, Row{30, 2, 2}}) {
    // Clears the credit left over from the row before.
    dma_init();
    dma_write(kDpcr, kAllEnabled);
    g_dev.mdec_out_read = 0;
    start(1, 0x3000, 0x00010010, kMode1);
    dma_advance(r.credit);
    DmaDebugState st;
    dma_debug_get_state(&st);
    EXPECT_EQ(g_dev.mdec_out_read, r.moved) << r.credit;
    EXPECT_EQ(st.ch[1].cycles_accum, r.accum_left) << r.credit;
  }
  g_dev.mdec_out_ready = 0;
  // The transfer of the last row is still running with its credit of 2, and 100 idle cycles must
  // not turn into a burst once the MDEC is ready again.
  dma_advance(100);
  DmaDebugState st;
  dma_debug_get_state(&st);
  EXPECT_EQ(st.ch[1].cycles_accum, 2u) << "no credit while the MDEC is not ready";
}

TEST_F(Dma, DistanceToWork) {
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
  start(4, 0x4000, 4, kToDevice);
  // Four words at 48 cycles each.
  EXPECT_EQ(dma_cycles_to_internal_event(), 192u);
  EXPECT_EQ(dma_cycles_to_irq(1u << 3), 192u);
  EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(1u << 3), 0xFFFFFFFFu) << "channel 4 interrupt not enabled";
  // Bit 23 and bit 20 enable the interrupt of channel 4. Only the deliverable distance asks for
  // them; dma_cycles_to_irq() gave 192 without.
  dma_write(kDicr, 0x00900000);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(1u << 3), 192u);
}

TEST_F(Dma, SectionRoundTripsAndRefusesBadInput) {
  // Four channels are caught in mid-transfer, so that each part of the section holds something:
  // credit for the MDEC, a delayed completion for the SPU, a sector under way and a list between
  // two nodes.
  dma_write(kDicr, 0x00FF0000);
  start(1, 0x3000, 0x00040010, kMode1);
  dma_advance(20);
  start(4, 0x4000, 8, kToDevice);
  start(3, 0x10000, 0x200, 0);
  put_ram_word(0x100, 0x00000200);
  put_ram_word(0x200, 0x00FFFFFF);
  start(2, 0x100, 0, kToDevice | kMode2);
  dma_advance(8);
  ASSERT_EQ(dma_snapshot_bytes(), 249u);
  std::vector<u8> saved(249);
  dma_snapshot_write(saved.data());

  // Everything is reset first, so equal sections prove that the whole state came back from the
  // bytes.
  dma_init();
  ASSERT_EQ(dma_snapshot_read(saved.data(), 249), 1);
  std::vector<u8> again(249);
  dma_snapshot_write(again.data());
  EXPECT_EQ(saved, again);
  EXPECT_TRUE(gpu_linked_list.active);
  EXPECT_EQ(gpu_linked_list.empty_index, 0);

  std::vector<u8> fresh(249);
  dma_init();
  dma_snapshot_write(fresh.data());
  EXPECT_EQ(dma_snapshot_read(fresh.data(), 249), 1) << "a fresh controller round-trips";
  dma_snapshot_read(saved.data(), 249);

  // The length has to match exactly; one byte less is refused.
  EXPECT_EQ(dma_snapshot_read(saved.data(), 248), 0);
  EXPECT_EQ(dma_snapshot_read(nullptr, 249), 0);
  struct Bad {
    const char* what;
    u32 offset;
    u8 value;
  };
  // Each case spoils one byte of a good section. Fields are little-endian, so + 3 hits the highest
  // byte and makes the value huge. Delayed completions take 9 bytes per channel from byte 186,
  // which puts channel 4 at 186 + 36.
  const Bad bad[] = {
      {"MDEC-in active flag 2", 92, 2},
      {"CD-ROM remaining above total", 128 + 6 + 3, 0x80},
      {"CD-ROM transfer longer than any the controller starts", 128 + 2 + 3, 0x01},
      {"walker phase 4", 147, 4},
      {"walker inactive with a phase", 146, 0},
      {"delayed completion pending 7", 186 + 9 * 4, 7},
      {"walker node limit above its own", 177, 1},
      {"more empty nodes than nodes", 185, 0x7F},
      {"node longer than a header can say", 163, 1},
  };
  for (const Bad& b : bad) {
    std::vector<u8> buf = saved;
    buf[b.offset] = b.value;
    // The refusal is tried on a reset controller. The section must be checked in full before
    // anything is stored, or a bad byte near its end would leave half of it applied.
    dma_init();
    std::vector<u8> before(249), after(249);
    dma_snapshot_write(before.data());
    EXPECT_EQ(dma_snapshot_read(buf.data(), 249), 0) << b.what;
    dma_snapshot_write(after.data());
    EXPECT_EQ(before, after) << b.what << ": nothing changed";
  }
}

TEST_F(Dma, InsaneLengthEndsTheRun) {
  const std::string dir = std::string(KORVALITH_TEST_TMP) + "/dma_insane";
  std::filesystem::create_directories(dir);
  // The run ends in a child process, so neither the exit nor the changed directory touches the
  // other tests. The count is 0x100 blocks of 0x1000 words. A failed chdir leaves with code 2, so
  // it cannot pass for the expected code 1.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) std::_Exit(2);
        start(4, 0x4000, 0x01001000, kToDevice | kMode1);
      },
      ::testing::ExitedWithCode(1), "DMA ch4 insane transfer length 0x100000 words");
}

}  // namespace
