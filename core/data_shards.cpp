// Data shards are inert: the capture notes nothing.
#include "core/data_shards.h"

void ds_note_read(u32, u32) {}
void ds_note_write(u32, u32) {}
void ds_note_dma_write() {}
void ds_note_thread_switch() {}
