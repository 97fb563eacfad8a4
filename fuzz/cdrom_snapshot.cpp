// CD-ROM save-state sections: a section is refused with the drive exactly
// as it was, or taken, after which the drive runs a script of port
// accesses, clock steps, DMA words and post-load boosts without leaving its
// buffers or dividing by zero. Inputs of a whole section's length are read
// as they are (the rest is the script); shorter ones patch a section taken
// from a drive in the middle of a command (two bytes of offset, then the
// bytes to put there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "disc/cdrom.h"

namespace {

constexpr u32 kPorts[] = {0x1F801800, 0x1F801801, 0x1F801802, 0x1F801803};

std::vector<uint8_t> section() {
  std::vector<uint8_t> s(cdrom_snapshot_bytes());
  cdrom_snapshot_write(s.data());
  return s;
}

// No disc; Setmode, Setloc and a GetID whose second response is scheduled,
// with a parameter left in the FIFO.
std::vector<uint8_t> busy_section() {
  cdrom_init("");
  const u8 script[][2] = {{0, 0}, {2, 0xC8}, {1, 0x0E}, {0x13, 0}, {2, 0x00}, {2, 0x02}, {2, 0x10},
                          {1, 0x02}, {0x13, 0}, {1, 0x1A}, {2, 0x42}};
  for (const auto& op : script) {
    if (op[0] == 0x13) {  // acknowledge everything
      cdrom_write(0x1F801800, 1);
      cdrom_write(0x1F801803, 0x1F);
      cdrom_write(0x1F801800, 0);
    } else {
      cdrom_write(kPorts[op[0]], op[1]);
    }
  }
  psx_cycle_count += 1000;
  cdrom_advance(1000);
  return section();
}

void run_script(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n && i < 4096; i += 2) {
    const u8 op = p[i], arg = p[i + 1];
    switch (op & 7) {
      case 0: cdrom_write(kPorts[arg & 3], op >> 3); break;
      case 1: (void)cdrom_read(kPorts[arg & 3]); break;
      case 2: {
        const u32 step = u32{arg} * 4099 + (op >> 3);
        psx_cycle_count += step;
        cdrom_advance(step);
        break;
      }
      case 3:
        if (cdrom_dma_ready()) (void)cdrom_dma_read();
        (void)cdrom_dma_sector_word_count();
        break;
      case 4: cdrom_accelerate_after_savestate(); break;
      case 5: cdrom_savestate_boost_vblank(); break;
      case 6: {
        u8 buf[64];
        CdLastSectorInfo info;
        (void)cdrom_debug_copy_last_sector(static_cast<int>(arg) * 40 - 200, 64, buf, &info);
        CdDebugSnapshot snap;
        cdrom_debug_snapshot(&snap);
        break;
      }
      default: (void)cdrom_cycles_to_irq(0xFFFFFFFFu); break;
    }
    if (op & 0x80) i_stat = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = busy_section();
  psx_cycle_count = 10'000'000;
  i_stat = 0;
  cdrom_init("");
  if (!cdrom_snapshot_read(base.data(), static_cast<u32>(base.size()))) std::abort();
  const std::vector<uint8_t> before = section();
  std::vector<uint8_t> s = base;
  size_t used = size;
  if (size >= s.size()) {
    std::memcpy(s.data(), data, s.size());
    used = s.size();
  } else if (size >= 2) {
    const size_t at = (data[0] | data[1] << 8) % s.size();
    std::memcpy(s.data() + at, data + 2, std::min(size - 2, s.size() - at));
  }
  if (!cdrom_snapshot_read(s.data(), static_cast<u32>(s.size()))) {
    if (section() != before) std::abort();  // a refusal must change nothing
    return 0;
  }
  run_script(data + used, size - used);
  (void)section();
  return 0;
}
