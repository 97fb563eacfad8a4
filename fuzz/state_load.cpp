// Mutated save states: a container is either loaded whole or refused, and a
// refused one leaves the machine byte for byte as it was.
//
// The input is a whole container when its first byte is odd; otherwise it
// is a list of patches (u32 offset, u8 length, bytes) applied to a valid
// compressed or raw container of the machine, so that the mutations reach
// deep into sections instead of stopping at the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "disc/crc32.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "state/boot_state.h"
#include "tests/state/power_on.h"

namespace {

constexpr u32 kBios = 0x0BADF00D, kEntry = 0x80010000;

CPUState s_cpu;
std::vector<u8> s_base[2];  // compressed, raw

template <typename W>
u32 section_crc(u32 (*bytes)(), W write) {
  static std::vector<u8> s;
  s.assign(bytes(), 0);
  write(s.data());
  return crc32_compute(s.data(), s.size());
}

// A CRC of every part a load may change.
std::vector<u32> machine() {
  static std::vector<u16> vram(1024 * 512);
  gr_vram_transfer_out(0, 0, 1024, 512, vram.data());
  const u32 words[] = {i_stat, i_mask, interrupts_get_cycles_since_vblank(),
                       static_cast<u32>(psx_cycle_count), dirty_ram_get_bitmap_word(0)};
  return {crc32_compute(memory_get_ram_ptr(), kRamSize),
          crc32_compute(memory_get_scratchpad_ptr(), kScratchpadSize),
          crc32_compute(vram.data(), vram.size() * 2),
          section_crc(timers_snapshot_bytes, timers_snapshot_write),
          section_crc(gpu_snapshot_bytes, gpu_snapshot_write),
          section_crc(cdrom_snapshot_bytes, cdrom_snapshot_write),
          section_crc(dma_snapshot_bytes, dma_snapshot_write),
          section_crc(spu_snapshot_bytes, spu_snapshot_write),
          section_crc(sio_snapshot_bytes, sio_snapshot_write),
          section_crc(mdec_snapshot_bytes, mdec_snapshot_write),
          crc32_compute(spu_get_ram_ptr(), spu_get_ram_bytes()),
          crc32_compute(&s_cpu, kCpuStateSavedBytes),
          crc32_compute(words, sizeof words),
          crc32_compute(g_psx_icache_tv, sizeof g_psx_icache_tv)};
}

void set_up() {
  state_test_power_on();
  std::memset(&s_cpu, 0, sizeof s_cpu);
  s_cpu.pc = 0x80010000;
  for (u32 i = 0; i < kRamSize; i += 997) memory_get_ram_ptr()[i] = static_cast<u8>(i);
  for (int raw = 0; raw < 2; ++raw) {
    u8* data = nullptr;
    size_t size = 0;
    auto save = raw ? boot_state_save_buffer_raw : boot_state_save_buffer;
    if (!save(&s_cpu, kBios, kEntry, &data, &size)) std::abort();
    s_base[raw].assign(data, data + size);
    std::free(data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (set_up(), true);
  (void)once;
  if (size == 0) return 0;
  std::vector<u8> container;
  if (data[0] & 1) {
    container.assign(data + 1, data + size);
  } else {
    container = s_base[(data[0] >> 1) & 1];
    for (size_t i = 1; i + 5 <= size;) {
      u32 off;
      std::memcpy(&off, data + i, 4);
      const size_t n = std::min<size_t>(data[i + 4], size - i - 5);
      off %= container.size();
      for (size_t k = 0; k < n && off + k < container.size(); ++k) container[off + k] = data[i + 5 + k];
      i += 5 + n;
    }
  }
  const std::vector<u32> before = machine();
  if (boot_state_load_buffer(container.data(), container.size(), kBios, kEntry, &s_cpu)) return 0;
  if (machine() != before) std::abort();  // a refused load changed the machine
  return 0;
}
