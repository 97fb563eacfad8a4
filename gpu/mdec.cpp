// No decoder yet: reads give 0, writes are dropped.
#include "gpu/mdec.h"

// Never ready, so DMA moves nothing to or from it.
s32 mdec_dma_write_ready() { return 0; }
s32 mdec_dma_read_ready() { return 0; }
void mdec_dma_write_word(u32) {}
u32 mdec_dma_write_words(const u32*, u32) { return 0; }
u32 mdec_dma_read_word() { return 0; }
void mdec_debug_dma_in_start(u32) {}
void mdec_debug_dma_out_start(u32) {}
void mdec_debug_dma_in_end(u32, u32) {}
void mdec_debug_dma_out_end(u32, u32) {}

u32 mdec_read(u32) { return 0; }
void mdec_write(u32, u32) {}
