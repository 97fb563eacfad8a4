// SPU: the services the machine core uses. Inert until the SPU is built.
#pragma once
#include "platform/types.h"

// DMA channel 4: one word to or from SPU RAM at the transfer address.
void spu_dma_write(u32 word);
u32 spu_dma_read();

u32 spu_read(u32 address);
void spu_write(u32 address, u32 value);
u32 spu_ctrl_read();
