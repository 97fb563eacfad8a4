// State digests: each part moves with its own state and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "disc/crc32.h"
#include "state/netplay_state_digest.h"
#include "tests/state/state_fixture.h"

namespace {

using state_test::MachineTest;

// Adds a shortcut that reads the digest parts of the fixture's CPU record, and cleanup for the SPU
// switch, which lives in the process environment and would otherwise reach later tests.
class StateDigest : public MachineTest {
 protected:
  void TearDown() override {
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    netplay_digest_reset_for_tests();
    MachineTest::TearDown();
  }
  CoreDigestParts parts() {
    CoreDigestParts p;
    netplay_core_digest_parts(&cpu, &p);
    return p;
  }
};

bool same(const CoreDigestParts& a, const CoreDigestParts& b) {
  return a.cpu == b.cpu && a.clk == b.clk && a.tim == b.tim && a.ram == b.ram &&
         a.dirty == b.dirty && a.core == b.core;
}

TEST_F(StateDigest, CorePartsAreStableAndFollowTheirOwnState) {
  make_busy(7);
  // The reference for the whole test. Each change below except the last is undone before the next
  // one, mostly by a second XOR with the same mask, so this stays valid to compare against.
  const CoreDigestParts a = parts();
  EXPECT_TRUE(same(a, parts())) << "no guest progress, no change";
  EXPECT_EQ(a.core, netplay_core_digest(&cpu));
  // Ties the RAM part to a plain CRC-32 over all of RAM; stability alone would not notice a
  // changed algorithm or range.
  EXPECT_EQ(crc32_compute(memory_get_ram_ptr(), kRamSize), a.ram);

  // One RAM byte: ram and core only.
  memory_get_ram_ptr()[0x1234] ^= 0x5A;
  CoreDigestParts b = parts();
  EXPECT_NE(a.ram, b.ram);
  EXPECT_NE(a.core, b.core);
  EXPECT_EQ(a.cpu, b.cpu);
  EXPECT_EQ(a.clk, b.clk);
  EXPECT_EQ(a.tim, b.tim);
  EXPECT_EQ(a.dirty, b.dirty);
  memory_get_ram_ptr()[0x1234] ^= 0x5A;

  // COP0 registers other than SR, CAUSE and EPC are not machine state here.
  for (u32 r : {8u, 15u, 3u}) {
    cpu.cop0[r] ^= 0xFFFF;
    EXPECT_TRUE(same(a, parts())) << "cop0 " << r;
    cpu.cop0[r] ^= 0xFFFF;
  }
  for (u32 r : {12u, 13u, 14u}) {
    cpu.cop0[r] ^= 0x100;
    b = parts();
    EXPECT_NE(a.cpu, b.cpu) << "cop0 " << r;
    EXPECT_EQ(a.ram, b.ram);
    cpu.cop0[r] ^= 0x100;
  }
  cpu.gte_ctrl[31] ^= 1;
  EXPECT_NE(a.cpu, parts().cpu);
  cpu.gte_ctrl[31] ^= 1;

  psx_cycle_count += 1;
  b = parts();
  EXPECT_NE(a.clk, b.clk);
  EXPECT_EQ(a.cpu, b.cpu);
  psx_cycle_count -= 1;

  // make_busy(7) left 7, 0, 0xFFFF0000 in the first three words, so 0, 0, 1 is a real change. RAM
  // itself is untouched, hence its part must hold still.
  const u32 words[16] = {0, 0, 1};
  dirty_ram_set_bitmap_words(words, 16);
  b = parts();
  EXPECT_NE(a.dirty, b.dirty);
  EXPECT_EQ(a.ram, b.ram);
}

TEST_F(StateDigest, NullCpuGivesZeros) {
  // Starts from nonzero values, so the zeros expected below can only come from the call writing
  // them.
  CoreDigestParts p{1, 2, 3, 4, 5, 6};
  netplay_core_digest_parts(nullptr, &p);
  EXPECT_TRUE(same(p, CoreDigestParts{}));
  EXPECT_EQ(0u, netplay_core_digest(nullptr));
  EXPECT_EQ(0u, netplay_master_digest(nullptr));
  netplay_core_digest_parts(&cpu, nullptr);  // nothing to fill
}

TEST_F(StateDigest, CombinedDigestsAreCrcsOfTheirParts) {
  make_busy(3);
  // Feeds each word to the CRC low byte first, whatever the host's byte order: 0x12345678 goes in
  // as 78 56 34 12. crc32_update works on the running state, so the start value and the final
  // inversion are done here.
  auto crc_words = [](std::initializer_list<u32> ws) {
    u32 s = 0xFFFFFFFF;
    for (u32 w : ws) {
      const u8 b[4] = {u8(w), u8(w >> 8), u8(w >> 16), u8(w >> 24)};
      s = crc32_update(s, b, 4);
    }
    return ~s;
  };
  EXPECT_EQ(crc_words({netplay_core_digest(&cpu), netplay_cdrom_digest()}),
            netplay_master_digest(&cpu));
  EXPECT_EQ(crc_words({netplay_spu_digest(), netplay_mdec_digest()}), netplay_aux_digest());
  // The order of the words is part of the result. The first one is itself a combined digest, so an
  // SPU or MDEC change reaches this value through it.
  EXPECT_EQ(crc_words({netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(),
                       netplay_dma_digest(), netplay_sio_digest()}),
            netplay_baseline_ext_digest());
  const std::vector<u8> dma = state_test::device_section(dma_snapshot_bytes, dma_snapshot_write);
  EXPECT_EQ(crc32_compute(dma.data(), dma.size()), netplay_dma_digest());
  EXPECT_EQ(crc32_compute(memory_get_scratchpad_ptr(), kScratchpadSize), netplay_spad_digest());
}

TEST_F(StateDigest, DeviceDigestsFollowTheirDevice) {
  make_busy(5);
  const u32 av = netplay_av_digest(), cd = netplay_cdrom_digest(), spu = netplay_spu_digest();
  const u32 dma = netplay_dma_digest();
  // Three words make one command: the white fill colour, the corner at 0,0 and a size of 16 by 16
  // pixels.
  gpu_write_gp0(0x02FFFFFF);  // a fill changes VRAM
  gpu_write_gp0(0x00000000);
  gpu_write_gp0(0x00100010);
  EXPECT_NE(av, netplay_av_digest());
  EXPECT_EQ(cd, netplay_cdrom_digest());
  EXPECT_EQ(dma, netplay_dma_digest());
  spu_get_ram_ptr()[0x4000] ^= 1;
  EXPECT_NE(spu, netplay_spu_digest());
  EXPECT_EQ(cd, netplay_cdrom_digest());
}

TEST_F(StateDigest, SpuRegistersOnlySwitchNeedsExactlyOne) {
  struct Case {
    const char* value;
    bool ram_counts;
  };
  // "1x" begins with the accepted digit yet must still count SPU RAM, which tells an exact match
  // from a prefix or number parse.
  for (const Case& c : {Case{"1", false}, Case{"1x", true}, Case{"0", true}}) {
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.value, 1);
    // Comes after setenv, so that each case is judged by its own value and not by one read
    // earlier.
    netplay_digest_reset_for_tests();
    const u32 spu = netplay_spu_digest(), aux = netplay_aux_digest();
    spu_get_ram_ptr()[0x2345] ^= 0x80;
    EXPECT_EQ(c.ram_counts, spu != netplay_spu_digest()) << c.value;
    // The aux digest is built from the SPU digest, so the switch has to show in both.
    EXPECT_EQ(c.ram_counts, aux != netplay_aux_digest()) << c.value;
    spu_get_ram_ptr()[0x2345] ^= 0x80;
  }
}

TEST_F(StateDigest, SerialPortPartsCutTheSectionAtItsEnds) {
  make_busy(9);
  const u32 size = sio_snapshot_bytes();
  // With no output struct the call returns the section's size; with one, as below, it returns the
  // CRC of the tail.
  EXPECT_EQ(size, netplay_sio_digest_parts(nullptr));
  std::vector<u8> sec(size);
  ASSERT_NE(0, sio_snapshot_write(sec.data()));
  SioSnapshotSectionEnds e{};
  sio_snapshot_section_ends(&e);
  ASSERT_EQ(size, e.section);
  SioDigestParts p{};
  const u32 tail = netplay_sio_digest_parts(&p);
  // The ends are offsets from the section's start, so each part runs from the previous end up to
  // its own, and the five parts cover the section without gap or overlap.
  EXPECT_EQ(crc32_compute(sec.data(), e.header), p.sioR);
  EXPECT_EQ(crc32_compute(sec.data() + e.header, e.pads - e.header), p.sioP);
  EXPECT_EQ(crc32_compute(sec.data() + e.pads, e.card - e.pads), p.sioM);
  EXPECT_EQ(crc32_compute(sec.data() + e.card, e.pacing - e.card), p.sioT);
  EXPECT_EQ(crc32_compute(sec.data() + e.pacing, size - e.pacing), tail);
  EXPECT_EQ(tail, p.tail);
  // The whole-port digest leaves the byte-pace state out.
  EXPECT_EQ(crc32_compute(sec.data(), e.pacing), netplay_sio_digest());
}

}  // namespace
