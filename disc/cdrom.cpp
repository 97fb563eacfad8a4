// No drive yet: registers read 0 and it never interrupts.
#include "disc/cdrom.h"

#include <cstring>

u32 cdrom_dma_sector_word_count() { return 512; }
s32 cdrom_dma_ready() { return 0; }
u32 cdrom_dma_read() { return 0; }
s32 cdrom_get_setloc_lba() { return -1; }
CdDebugSnapshot* cdrom_debug_snapshot(CdDebugSnapshot* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return out;
}

void cdrom_advance(u32) {}
u32 cdrom_cycles_to_irq(u32) { return 0xFFFFFFFFu; }
u32 cdrom_read(u32) { return 0; }
void cdrom_write(u32, u32) {}
void cdrom_notify_game_started() {}
