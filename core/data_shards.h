// Data-shard capture hooks the memory map calls.
#pragma once
#include "platform/types.h"

void ds_note_read(u32 address, u32 width_bytes);
void ds_note_write(u32 address, u32 width_bytes);
void ds_note_dma_write();
void ds_note_thread_switch();
