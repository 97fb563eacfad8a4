// The CD-ROM drive's sector handling over a disc of arbitrary sectors: a
// script from the input sets the mode, seeks and reads, and the sectors the
// drive delivers are pulled through the data port and DMA channel 3's
// entry points. Whatever the sector headers say, the drive must stay inside
// its buffers and never hand out more words than a sector holds.
//
// Input: an 8-byte script (mode, minute, second, sector of the seek, read
// command selector, sectors to take, two spare), then the image's raw
// 2352-byte sectors (the last one padded with zeros, at most 64).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "disc/cdrom.h"
#include "fuzz/fuzz_files.h"

namespace {

constexpr u32 kPort0 = 0x1F801800, kPort1 = 0x1F801801, kPort2 = 0x1F801802,
              kPort3 = 0x1F801803;
constexpr u32 kSector = 2352;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void command(u8 c, std::initializer_list<u8> params) {
  cdrom_write(kPort0, 0);
  for (u8 p : params) cdrom_write(kPort2, p);
  cdrom_write(kPort1, c);
}

u8 flag() {
  cdrom_write(kPort0, 1);
  const u8 f = cdrom_read(kPort3) & 0x1F;
  cdrom_write(kPort0, 0);
  return f;
}

void ack() {
  cdrom_write(kPort0, 1);
  cdrom_write(kPort3, 0x1F);
  cdrom_write(kPort0, 0);
}

// Runs the drive until it raises a flag or the budget ends; the flag.
u8 run_until_flag(u64 budget) {
  for (u64 spent = 0; spent < budget;) {
    const u8 f = flag();
    if (f) return f;
    const u32 d = cdrom_cycles_to_irq(0xFFFFFFFFu);
    const u32 step = u32(std::min<u64>({d == 0 ? 1 : d, 0x4000, budget - spent}));
    psx_cycle_count += step;
    cdrom_advance(step);
    spent += step;
  }
  return flag();
}

void drain_responses() {
  for (int i = 0; i < 32 && (cdrom_read(kPort0) & 0x20); ++i) (void)cdrom_read(kPort1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* script = data;
  const size_t sectors = std::clamp<size_t>((size - 8 + kSector - 1) / kSector, 1, 64);
  std::vector<uint8_t> disc(sectors * kSector, 0);
  std::memcpy(disc.data(), data + 8, std::min(size - 8, disc.size()));
  const auto image = FuzzFiles::get().put("drive.bin", disc.data(), disc.size());
  psx_cycle_count = 1000;
  i_stat = 0;
  cdrom_set_game_speed(0);  // instant reads: more sectors per input
  cdrom_set_instant_rate(32);
  cdrom_init(image.c_str());
  cdrom_notify_game_started();

  command(0x0E, {script[0]});  // SetMode
  run_until_flag(1 << 20);
  drain_responses();
  ack();
  command(0x02, {script[1], script[2], script[3]});  // Setloc, any bytes
  run_until_flag(1 << 20);
  drain_responses();
  ack();
  command((script[4] & 1) ? 0x1B : 0x06, {});  // ReadS or ReadN
  const int take = 1 + script[5] % 8;
  for (int n = 0; n < take * 2; ++n) {
    const u8 f = run_until_flag(40'000'000);
    drain_responses();
    if (f == 1) {  // data ready: fetch the sector like the guest does
      cdrom_write(kPort0, 0);
      cdrom_write(kPort3, 0x80);
      const u32 words = cdrom_dma_sector_word_count();
      check(words <= 585);
      u32 handed = 0;
      while (handed <= words && cdrom_dma_ready()) {
        (void)cdrom_dma_read();
        ++handed;
      }
      check(handed <= words);
      for (int b = 0; b < 64; ++b) (void)cdrom_read(kPort2);
    }
    ack();
    if (f == 0) break;
  }
  command(0x09, {});  // Pause
  run_until_flag(1 << 24);
  drain_responses();
  ack();
  cdrom_init("");
  return 0;
}
