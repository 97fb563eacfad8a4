// Root counters are not modelled yet: registers hold what was written and
// the counters never interrupt.
#include "core/timers.h"

static u32 s_regs[12];

void timers_advance(u32) {}
u32 timers_cycles_to_irq(u32) { return 0xFFFFFFFFu; }

u32 timers_read(u32 address) {
  const u32 i = (address - 0x1F801100u) >> 2;
  return i < 12 ? s_regs[i] : 0;
}

void timers_write(u32 address, u32 value) {
  const u32 i = (address - 0x1F801100u) >> 2;
  if (i < 12) s_regs[i] = value;
}
