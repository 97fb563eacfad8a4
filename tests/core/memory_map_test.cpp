// Memory map: mirrors, regions, I/O routing rules, the store path, start-up.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "core/interrupts.h"
#include "tests/core/core_fixture.h"
#include "tests/support/fifo.h"

namespace {

// Starts each test with no interrupt pending or enabled, no status register attached (so no cache
// isolation) and the mod areas empty. The allocation tests rely on that last reset, since they
// expect the first block at an exact address.
class MemoryMap : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    i_stat = 0;
    i_mask = 0;
    memory_set_sr_ptr(nullptr);
    memory_mod_areas_reset();
  }
};

TEST_F(MemoryMap, RamMirrorsReachTheSameWord) {
  psx_write_word(0x80001000, 0xCAFEF00D);
  // Without the segment bits, each address has the same low 21 bits, 0x1000, so all five name one
  // word of the 2 MiB RAM.
  for (u32 a : {0x80001000u, 0x00201000u, 0xA0601000u, 0x20001000u, 0x00001000u})
    EXPECT_EQ(psx_read_word(a), 0xCAFEF00Du) << std::hex << a;
  // The mirrors stop at 8 MiB. This address is just past them: it reads 0, and a store there must
  // not leak into RAM.
  EXPECT_EQ(psx_read_word(0x00801000), 0u);
  psx_write_word(0x00801000, 0x1234);
  EXPECT_EQ(psx_read_word(0x00801000), 0u);
  EXPECT_EQ(psx_read_word(0x80001000), 0xCAFEF00Du);
}

TEST_F(MemoryMap, ScratchpadHoldsOneKilobyte) {
  psx_write_word(0x1F800100, 0x11223344);
  EXPECT_EQ(psx_read_word(0x9F800100), 0x11223344u);
  // Bytes are stored low first: 44 33 22 11 from offset 0x100. The half at 0x102 is therefore
  // 0x1122 and the byte at 0x101 is 0x33.
  EXPECT_EQ(psx_read_half(0x1F800102), 0x1122u);
  EXPECT_EQ(psx_read_byte(0x1F800101), 0x33u);
  EXPECT_EQ(memory_get_scratchpad_ptr()[0x100], 0x44);
}

TEST_F(MemoryMap, ExpansionRegionOneAndModArea) {
  EXPECT_EQ(psx_read_word(0x1F000000), 0xFFFFFFFFu);
  EXPECT_EQ(psx_read_byte(0x1F000004), 0xFFu);
  EXPECT_EQ(psx_read_half(0x1F7FFFF0), 0xFFFFu);
  const u32 a = psx_mod_memory_alloc(16, 4);
  ASSERT_EQ(a, 0x9F000000u);
  psx_write_word(0x9F000000, 0x01020304);
  psx_write_word(0x9F00000C, 0xA0B0C0D0);
  EXPECT_EQ(psx_read_word(0x9F000000), 0x01020304u);
  EXPECT_EQ(psx_read_word(0x9F00000C), 0xA0B0C0D0u);
  // The block uses offsets 0x00 to 0x0F. A word at 0x0E would need 0x0E to 0x11, so the whole read
  // gives all ones instead of a mix.
  EXPECT_EQ(psx_read_word(0x9F00000E), 0xFFFFFFFFu) << "partly outside the used bytes";
  // Refused requests return 0: an alignment that is no power of two, an alignment of 8192, a size
  // one byte over 1 MiB, and a size of zero.
  EXPECT_EQ(psx_mod_memory_alloc(8, 3), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(8, 8192), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(0x100001, 1), 0u);
  EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);
}

TEST_F(MemoryMap, ModGpuDmaAreaIsReachedFromLinkedListPointers) {
  const u32 a = psx_mod_gpu_dma_memory_alloc(64, 0);
  ASSERT_EQ(a, 0x80F00000u);
  psx_write_word(a + 8, 0x00FFFFFF);
  EXPECT_EQ(psx_read_word(a + 8), 0x00FFFFFFu);
  // The low two bits are dropped, so 0x00F00009 becomes 0xF00008, still inside the 64 allocated
  // bytes.
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x00F00009), 0xF00008u);
  // Offset 0x40 is the first one past the 64 bytes, so the address folds into RAM as 0x100040.
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x00F00040), 0xF00040u & 0x1FFFFC)
      << "past the used part: an ordinary RAM word";
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80012345), 0x12344u);
}

TEST_F(MemoryMap, OpenBusAndExpansionTwo) {
  struct Row {
    const char* what;
    u32 (*read)(u32);
    u32 address;
    u64 counted;
  };
  // Every row reads 0, but whether the read is counted depends on width as well as address: at
  // 0x1F802000 a half read counts and a word read does not.
  const Row rows[] = {
      {"half GPUSTAT", psx_read_half, 0x1F801814, 1},
      {"half CD-ROM", psx_read_half, 0x1F801800, 1},
      {"byte SPU", psx_read_byte, 0x1F801C00, 1},
      {"byte root counter", psx_read_byte, 0x1F801100, 1},
      {"word expansion 2", psx_read_word, 0x1F802000, 0},
      {"byte expansion 2", psx_read_byte, 0x1F802041, 0},
      {"half expansion 2", psx_read_half, 0x1F802000, 1},
      {"word above memory control", psx_read_word, 0x1F801040 - 2, 1},
      {"unassigned port", psx_read_word, 0x1F801200, 1},
  };
  for (const Row& r : rows) {
    const u64 before = g_io_openbus_reads;
    EXPECT_EQ(r.read(r.address), 0u) << r.what;
    EXPECT_EQ(g_io_openbus_reads - before, r.counted) << r.what;
  }
}

TEST_F(MemoryMap, IStatAcknowledgeClearsOnlyZeroBitsInTheLane) {
  i_stat = 0x405;
  const u64 acks = g_vblank_ack_count;
  // The written value is ANDed into I_STAT: 0x405 & 0x400 leaves 0x400. Bit 0 goes from 1 to 0,
  // which is what counts as a vblank acknowledge.
  psx_write_word(0x1F801070, 0x400);
  EXPECT_EQ(i_stat, 0x400u);
  EXPECT_EQ(g_vblank_ack_count, acks + 1);
  i_stat = 0x4FF;
  psx_write_byte(0x1F801071, 0x00);
  EXPECT_EQ(i_stat, 0x0FFu) << "bit 10 cleared, bits 0-7 untouched";
}

TEST_F(MemoryMap, IStatAndIMaskDriveTheCausePendingBit) {
  CPUState cpu{};
  psx_irq_set_cause_ptr(&cpu.cop0[kCop0Cause]);
  i_stat = 0x1;
  // A store to the register updates Cause by itself; unlike a direct change of i_mask, it needs no
  // refresh call.
  psx_write_half(0x1F801074, 0x1);
  EXPECT_EQ(i_mask, 1u);
  EXPECT_EQ(cpu.cop0[kCop0Cause] & 0x400, 0x400u);
  psx_write_word(0x1F801070, 0);
  EXPECT_EQ(cpu.cop0[kCop0Cause] & 0x400, 0u);
  psx_irq_set_cause_ptr(nullptr);
}

TEST_F(MemoryMap, IMaskWritesAreTracedAndMasked) {
  s32 next = 0, total = 0;
  memory_get_imask_trace(&next, &total);
  psx_write_byte(0x1F801075, 0xFF);  // lane 1: bits 8..15, kept 8..10
  EXPECT_EQ(i_mask, 0x700u);
  psx_write_word(0x1F801074, 0x80);
  const ImaskTraceEntry* ring = memory_get_imask_trace(nullptr, nullptr);
  // next was read before both stores, so the byte store fills slot next and the word store the
  // slot after it. The modulo covers a ring that wraps between the two.
  const ImaskTraceEntry& e = ring[(next + 1) % 4096];
  EXPECT_EQ(e.old_mask, 0x700u);
  EXPECT_EQ(e.new_mask, 0x80u);
  EXPECT_EQ(e.bit7_on, 1);
  EXPECT_EQ(e.width_bits, 32);
}

TEST_F(MemoryMap, CacheIsolationDropsStoresButCountsThem) {
  // Bit 16 of the status register isolates the cache: stores then miss RAM, while the cache
  // control register at 0xFFFE0130 still accepts a word.
  u32 sr = 1u << 16;
  memory_set_sr_ptr(&sr);
  const u64 stores = g_guest_store_count;
  psx_write_word(0x80002000, 0x55);
  EXPECT_EQ(ram_word(0x2000), 0u);
  EXPECT_EQ(g_guest_store_count, stores + 1);
  psx_write_word(0xFFFE0130, 0x804);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
  memory_set_sr_ptr(nullptr);
}

TEST_F(MemoryMap, Kseg2AccessesAreIgnoredAndCounted) {
  const u64 r = g_kseg2_ignored_reads, w = g_kseg2_ignored_writes;
  EXPECT_EQ(psx_read_word(0xC0000000), 0u);
  // The same address as the cache control register, but a half store does not reach it and is
  // counted as ignored.
  psx_write_half(0xFFFE0130, 1);
  EXPECT_EQ(g_kseg2_ignored_reads, r + 1);
  EXPECT_EQ(g_kseg2_ignored_writes, w + 1);
}

TEST_F(MemoryMap, LowRamStoresMarkKernelPagesDirty) {
  const u32 gen = g_dirty_ram_code_gen;
  psx_write_byte(0x80003001, 1);
  EXPECT_TRUE(dirty_ram_is_dirty(0x3000));
  // The generation moves only when a page turns from clean to dirty, so the second store into page
  // 0x3000 leaves it alone.
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_byte(0x80003002, 1);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "already dirty";
  psx_write_word(0x80010000, 1);
  EXPECT_FALSE(dirty_ram_is_dirty(0x10000));
}

// Stores the quick RAM path must leave to the full one: each still has its
// side effect.
TEST_F(MemoryMap, RamStoresWithSideEffectsStillHaveThem) {
  const u64 seq = g_d44_seq;
  // Seeds the old value without going through the store path. seq was taken earlier, so exactly
  // one new entry shows that only the guest store was logged.
  put_ram_word(0x79D44, 7);
  psx_write_word(0x80079D44, 9);
  ASSERT_EQ(g_d44_seq, seq + 1);
  EXPECT_EQ(g_d44_ring[seq & 31].old_value, 7u);
  EXPECT_EQ(g_d44_ring[seq & 31].new_value, 9u);

  // A store into a page with executed words forgets that page's pc bits.
  const u32 page = 0x150000 >> kRamPageShift;
  g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
  // One bit stands for one RAM word, so this entry covers 0x150000 to 0x15007F. The store at
  // 0x150010 must clear all 32 bits, not just its own.
  g_dirty_ram_exec_pc_bitmap[0x150000 / 4 / 32] = 0xFFFFFFFFu;
  psx_write_half(0x80150010, 1);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[page >> 5] & (1u << (page & 31)), 0u);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x150000 / 4 / 32], 0u);

  // Once the game runs, the BIOS's low scratch clear no longer reaches RAM.
  fntrace_set_game_range(0x80010000, 0);
  CPUState cpu{};
  fntrace_mark_game_started(&cpu);
  // The guard needs both this pc and a low enough address: from the same pc, the store to 8 is
  // dropped and the one to 0x10 lands.
  g_debug_last_store_pc = 0xBFC10A00;
  psx_write_word(0x80000008, 0x1234);
  EXPECT_EQ(ram_word(8), 0u);
  psx_write_word(0x80000010, 0x1234);
  EXPECT_EQ(ram_word(0x10), 0x1234u);
  g_debug_last_store_pc = 0;
  fntrace_set_game_range(0, 0);
}

// Accesses that run past the end of RAM, scratchpad or ROM wrap inside the
// region (ASan checks that nothing outside the arrays is touched).
TEST_F(MemoryMap, MisalignedAccessesAtRegionEndsWrapInsideTheRegion) {
  struct Row {
    u32 last;   // address of the region's last byte
    u32 first;  // address of its first byte
  };
  for (const Row& r : {Row{0x801FFFFF, 0x80000000}, Row{0x1F8003FF, 0x1F800000}}) {
    // These are the three start addresses whose word crosses the end. With back 0, D4 lands in the
    // last byte and C3, B2, A1 in the first three.
    for (u32 back = 0; back < 3; ++back) {
      const u32 a = r.last - back;
      psx_write_word(a, 0xA1B2C3D4);
      EXPECT_EQ(psx_read_word(a), 0xA1B2C3D4u) << std::hex << a;
      psx_write_half(r.last, 0xBEEF);
      EXPECT_EQ(psx_read_half(r.last), 0xBEEFu);
      EXPECT_EQ(psx_read_byte(r.first), 0xBEu) << "high byte wrapped to the start";
    }
  }
  (void)psx_read_word(0xBFC7FFFE);
  (void)psx_read_half(0xBFC7FFFF);
}

// Writes a file whose byte i is i * 7 modulo 256, so a test can work out the expected content at
// any offset, and returns its path.
std::string write_bios(const char* name, size_t size) {
  const std::string dir = KORVALITH_TEST_TMP;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

TEST(MemoryInit, LoadsTheFirst512KiBAndSumsThem) {
  // One byte more than 512 KiB: the surplus byte must be neither refused nor summed.
  const std::string path = write_bios("bios_long.bin", 524289);
  // RAM written before the start-up load reads as zeros after it, at both
  // ends and in the middle.
  u8* ram = memory_get_ram_ptr();
  for (const u32 off : {0u, 0x12345u, 0x1FFFFFu}) ram[off] = 0xA5;
  memory_init(path.c_str());
  for (const u32 off : {0u, 0x12345u, 0x1FFFFFu}) EXPECT_EQ(ram[off], 0u) << off;
  u32 sum = 0;
  for (u32 i = 0; i < 524288; i += 4) {
    u32 w = 0;
    // The checksum adds little-endian words modulo 2^32. The first word comes from bytes 00 07 0E
    // 15, giving 0x150E0700.
    for (u32 b = 0; b < 4; ++b) w |= static_cast<u32>(static_cast<u8>((i + b) * 7)) << (8 * b);
    sum += w;
  }
  EXPECT_EQ(memory_get_bios_checksum(), sum);
  EXPECT_EQ(psx_read_byte(0xBFC00001), 7u);
  EXPECT_EQ(psx_read_word(0x9FC00000), 0x150E0700u);
}

TEST(MemoryInitDeathTest, ShortFileEndsTheRunWithTheSizeMessage) {
  const std::string path = write_bios("bios_short.bin", 524287);
  // The death test matches this text as a regular expression, so the parentheses are escaped. The
  // file is one byte short.
  const std::string msg = "FATAL: BIOS file " + path + " is 524287 bytes \\(expected 524288\\)";
  EXPECT_EXIT(memory_init(path.c_str()), ::testing::ExitedWithCode(1), msg);
}

TEST(MemoryInitDeathTest, MissingFileEndsTheRun) {
  EXPECT_EXIT(memory_init("/nonexistent/bios.bin"), ::testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: /nonexistent/bios.bin");
}

// A FIFO or a folder is refused with the missing file's message, at once:
// the alarm turns a wait on the FIFO into a failure.
TEST(MemoryInitDeathTest, SpecialFilesEndTheRunLikeAMissingOne) {
  const std::string dir = std::string(KORVALITH_TEST_TMP) + "/bios_special";
  // Also creates the parent folder, which must exist before the FIFO can be made in it.
  std::filesystem::create_directories(dir + "/folder.bin");
  const std::string fifo = dir + "/fifo.bin";
  ASSERT_TRUE(testsupport::make_fifo(fifo));
  for (const std::string& path : {fifo, dir + "/folder.bin"}) {
    // The statement runs in a child process, so neither the exit nor the alarm ends the test
    // program itself.
    EXPECT_EXIT(
        {
          ::alarm(30);
          memory_init(path.c_str());
        },
        ::testing::ExitedWithCode(1), "FATAL: cannot open BIOS file: " + path)
        << path;
  }
}
}  // namespace
