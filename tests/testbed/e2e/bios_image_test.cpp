// The translated test BIOS as the runtime sees it: one registered backend,
// bundled, whose descriptor names the ROM file it was generated from and
// whose windows lie inside that ROM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/psx_bios_backend.h"
#include "disc/crc32.h"
#include "disc/psx_sha256.h"

#ifdef KORVALITH_TESTBED_HAS_DISPATCH
// Holds the generated backend against two independent sources: the runtime's registry lookups and
// the ROM file on disk, from which size, checksums and digest are recomputed. The kernel window
// and its table of bodies are then checked for consistency from the descriptor alone. The tests
// share no mutable state and can run in any order.
extern BiosBackend TESTBIOS_psx_bios_backend;

namespace {

// A ROM that cannot be opened yields an empty vector, not an error, so callers must check the
// size.
std::vector<u8> read_rom() {
  std::ifstream f(KORVALITH_TESTBED_ROM, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(TestbedBios, IsTheOneBundledBackendOfTheRegistry) {
  ASSERT_EQ(1u, psx_bios_registry_count);
  EXPECT_EQ(&TESTBIOS_psx_bios_backend, psx_bios_registry[0]);
  EXPECT_EQ(&TESTBIOS_psx_bios_backend, psx_bios_bundled());
  EXPECT_EQ(&TESTBIOS_psx_bios_backend, psx_bios_find("TESTBIOS"));
  EXPECT_EQ(0, psx_bios_has_selectable());
}

TEST(TestbedBios, DescriptorNamesTheRomItWasTranslatedFrom) {
  const std::vector<u8> rom = read_rom();
  const BiosBackend& b = TESTBIOS_psx_bios_backend;
  ASSERT_NE(nullptr, b.image);
  const BiosImage& d = *b.image;
  ASSERT_EQ(d.rom_size, rom.size());
  EXPECT_EQ(d.expected_crc32, crc32_compute(rom.data(), rom.size()));
  u32 sum = 0;
  // Sums little-endian words modulo 2^32: bytes 01 02 03 04 add 0x04030201. The top byte is cast
  // first because shifting a promoted int of 0x80 or more by 24 would overflow it.
  for (size_t i = 0; i + 4 <= rom.size(); i += 4)
    sum += rom[i] | rom[i + 1] << 8 | rom[i + 2] << 16 | static_cast<u32>(rom[i + 3]) << 24;
  EXPECT_EQ(d.expected_word_sum, sum);
  u8 digest[32];
  psx_sha256_compute(rom.data(), rom.size(), digest);
  char hex[65];
  // Each call writes two digits and a terminator that the next overwrites; the last lands in
  // hex[64].
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(hex, d.sha256_hex);
  EXPECT_STREQ("TESTBIOS", d.name);
  // The descriptor's texts are the backend's own.
  EXPECT_EQ(b.sha256_hex, d.sha256_hex);
  // Compares pointers, so an equal text stored twice would fail.
  EXPECT_EQ(b.name, d.name);
  EXPECT_EQ(1u, d.redistributable);
}

TEST(TestbedBios, KernelWindowIsACopyOfTheRom) {
  const BiosImage& d = *TESTBIOS_psx_bios_backend.image;
  ASSERT_LT(d.kernel_ram_lo, d.kernel_ram_hi);
  // Widened to 64 bits so that offset plus length cannot wrap; the check before it keeps the
  // difference positive.
  ASSERT_LE(u64{d.kernel_rom_offset} + (d.kernel_ram_hi - d.kernel_ram_lo), d.rom_size);
  EXPECT_EQ(0x30000u, d.shell_entry);
  EXPECT_EQ(0u, d.deliver_event_anchor);
  // Every kernel-body row lies in the window and contains its entry.
  const BiosKernelBody* k = TESTBIOS_psx_bios_backend.kernel_bodies;
  ASSERT_GT(TESTBIOS_psx_bios_backend.kernel_body_count, 0u);
  for (u32 i = 0; i < TESTBIOS_psx_bios_backend.kernel_body_count; i++) {
    EXPECT_LE(d.kernel_ram_lo, k[i].body_start) << i;
    EXPECT_LE(k[i].body_end, d.kernel_ram_hi) << i;
    EXPECT_LE(k[i].body_start, k[i].entry) << i;
    EXPECT_LT(k[i].entry, k[i].body_end) << i;
    // Entries rise strictly, so duplicates fail too.
    if (i) EXPECT_LT(k[i - 1].entry, k[i].entry) << i;
  }
  // The table needs one row beyond its count, a terminator with entry 0.
  EXPECT_EQ(0u, k[TESTBIOS_psx_bios_backend.kernel_body_count].entry);
}

}  // namespace
#endif
