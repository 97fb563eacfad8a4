// Random DMA and root-counter save-state sections: each is refused, or
// restores a state the devices then run from without leaving RAM. The first
// byte chooses the section (even: DMA, odd: counters).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dma.h"
#include "core/timers.h"

namespace {
u32 zero() { return 0; }
s32 ready() { return 1; }
void sink(u32) {}
u32 take(const u32*, u32 n) { return n; }
const DmaDevicePorts kPorts = {ready, zero, zero, [] { return s32{7}; }, ready, ready, sink,
                               take,  zero, sink, zero, sink, zero};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool dma = (data[0] & 1) == 0;
  std::vector<uint8_t> section(data + 1, data + size);
  if (dma) {
    dma_set_ports_for_tests(&kPorts);
    dma_init();
    if (dma_snapshot_read(section.data(), static_cast<u32>(section.size()))) {
      for (u32 n : {1u, 7u, 100u, 3000u}) {
        (void)dma_cycles_to_internal_event();
        (void)dma_cycles_to_irq(0xFFFFFFFFu);
        dma_advance(n);
      }
      std::vector<uint8_t> out(dma_snapshot_bytes());
      dma_snapshot_write(out.data());
    }
  } else {
    timers_init();
    if (timers_snapshot_read(section.data(), static_cast<u32>(section.size()))) {
      for (u32 n : {1u, 4999u, 0x10000u, 0xFFFFFFFFu}) {
        (void)timers_cycles_to_irq(0x70);
        timers_advance(n);
      }
    }
  }
  return 0;
}
