// DMA controller: the services the device schedule and the memory map use.
#pragma once
#include "platform/types.h"

extern s32 g_dma_exec_depth;     // > 0 while a transfer runs
extern u32 g_dma_initiator_pc;   // store pc that started the running transfer
extern u32 g_dma_cur_ch, g_dma_cur_madr, g_dma_cur_bcr;

void dma_advance(u32 n);
u32 dma_cycles_to_internal_event();
u32 dma_cycles_to_irq(u32 i_mask);
u32 dma_cycles_to_deliverable_irq(u32 i_mask);
u32 dma_read(u32 address);
void dma_write(u32 address, u32 value);
void dma_write_masked(u32 address, u32 value, u32 mask);
// 1 while a CD-ROM DMA transfer runs.
u32 dma_cdrom_transfer_active();
