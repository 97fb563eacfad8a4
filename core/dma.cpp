// DMA is not modelled yet: registers hold what was written and no channel
// ever runs.
#include "core/dma.h"

s32 g_dma_exec_depth = 0;
u32 g_dma_initiator_pc = 0;
u32 g_dma_cur_ch = 0, g_dma_cur_madr = 0, g_dma_cur_bcr = 0;

static u32 s_regs[32];

void dma_advance(u32) {}
u32 dma_cycles_to_internal_event() { return 0xFFFFFFFFu; }
u32 dma_cycles_to_irq(u32) { return 0xFFFFFFFFu; }
u32 dma_cycles_to_deliverable_irq(u32) { return 0xFFFFFFFFu; }

u32 dma_read(u32 address) { return s_regs[((address - 0x1F801080u) >> 2) & 31]; }
void dma_write(u32 address, u32 value) { s_regs[((address - 0x1F801080u) >> 2) & 31] = value; }
void dma_write_masked(u32 address, u32 value, u32 mask) {
  u32& r = s_regs[((address - 0x1F801080u) >> 2) & 31];
  r = (r & ~mask) | (value & mask);
}
u32 dma_cdrom_transfer_active() { return 0; }
