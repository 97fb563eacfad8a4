// SPU: the services the machine core uses. Inert until the SPU is built.
#pragma once
#include "platform/types.h"

// DMA channel 4: one word to or from SPU RAM at the transfer address.
void spu_dma_write(u32 word);
u32 spu_dma_read();

u32 spu_read(u32 address);
void spu_write(u32 address, u32 value);
u32 spu_ctrl_read();

// Save-state section 9 (registers and voices, 3120 bytes); a read returns 1
// restored, 0 refused. SPU RAM is section 10, taken whole.
u32 spu_snapshot_bytes();
void spu_snapshot_write(u8* dst);  // null writes nothing
s32 spu_snapshot_read(const u8* src, u32 size);
u8* spu_get_ram_ptr();
u32 spu_get_ram_bytes();  // 524,288
