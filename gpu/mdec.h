// Movie decoder: the services the machine core uses.
#pragma once
#include "platform/types.h"

// DMA channels 0 (input) and 1 (output).
s32 mdec_dma_write_ready();
s32 mdec_dma_read_ready();
void mdec_dma_write_word(u32 word);
// A run of input words straight from guest RAM; returns the words taken.
u32 mdec_dma_write_words(const u32* words, u32 n);
u32 mdec_dma_read_word();
void mdec_debug_dma_in_start(u32 address);
void mdec_debug_dma_out_start(u32 address);
void mdec_debug_dma_in_end(u32 address, u32 words);
void mdec_debug_dma_out_end(u32 address, u32 words);

u32 mdec_read(u32 address);
void mdec_write(u32 address, u32 value);

// Save-state section 15: 340 bytes plus the parameter halfwords and the
// output bytes; a read returns 1 restored, 0 refused.
u32 mdec_snapshot_bytes();
void mdec_snapshot_write(u8* dst);
int mdec_snapshot_read(const u8* src, u32 size);
