// A sector through DMA channel 3 into RAM, with the machine's clock and DMA
// controller moving the words.
#include <cstring>

#include "cdrom_fixture.h"
#include "core/dma.h"
#include "core/memory.h"
#include "core/psx_cycles.h"

using namespace cdrom_fixture;

namespace {

constexpr u32 kDpcr = 0x1F8010F0;
constexpr u32 kMadr3 = 0x1F8010B0, kBcr3 = 0x1F8010B4, kChcr3 = 0x1F8010B8;
constexpr u32 kChcrStart = 0x01000000;

class CdromDma : public CdromTest {
 protected:
  // The machine's device service up to n cycles from now.
  void machine_run(u64 n) {
    psx_cycle_count += n;
    psx_devices_service_to_now();
  }
  u64 machine_run_until_flag(u64 limit) {
    const u64 start = psx_cycle_count;
    while (flag() == 0 && psx_cycle_count - start < limit) machine_run(64);
    return psx_cycle_count - start;
  }
  u32 ram_word(u32 offset) {
    u32 v;
    std::memcpy(&v, memory_get_ram_ptr() + offset, 4);
    return v;
  }
};

}  // namespace

TEST_F(CdromDma, Channel3Moves512WordsPerSectorIntoRam) {
  psx_cycles_reset_for_boot();
  psx_devices_service_to_now();
  dma_init();
  dma_write(kDpcr, dma_read(kDpcr) | 0x8000);  // channel 3 enabled
  std::memset(memory_get_ram_ptr() + 0x20000, 0xEE, 3 * 2048);
  mount(image_path("dma_ram", true));
  answer(0x02, {0x00, 0x02, 0x11});  // LBA 11
  answer(0x06);
  for (u32 lba = 11; lba < 13; ++lba) {
    ASSERT_LT(machine_run_until_flag(2000000), 2000000u) << lba;
    ack();
    request(0x80);
    const u32 dest = 0x20000 + (lba - 11) * 2048;
    dma_write(kMadr3, dest);
    dma_write(kBcr3, 0);  // block size from the drive: 512 words
    dma_write(kChcr3, kChcrStart);
    machine_run(2000);
    EXPECT_EQ(dma_read(kChcr3) & kChcrStart, 0u) << lba;
    EXPECT_EQ(dma_read(kMadr3), dest + 2048) << lba;
    for (u32 i = 0; i < 2048; i += 4) {
      const u32 want = u32(sector_byte(lba, i)) | u32(sector_byte(lba, i + 1)) << 8 |
                       u32(sector_byte(lba, i + 2)) << 16 | u32(sector_byte(lba, i + 3)) << 24;
      ASSERT_EQ(ram_word(dest + i), want) << lba << ":" << i;
    }
    request(0x00);
  }
  EXPECT_EQ(ram_word(0x20000 + 2 * 2048), 0xEEEEEEEEu);  // nothing past the two sectors
}
