// No SPU yet: registers read 0 (so its interrupt is never enabled).
#include "audio/spu.h"

void spu_dma_write(u32) {}
u32 spu_dma_read() { return 0; }

u32 spu_read(u32) { return 0; }
void spu_write(u32, u32) {}
u32 spu_ctrl_read() { return 0; }
