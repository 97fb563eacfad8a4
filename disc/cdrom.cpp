// No drive yet: registers read 0 and it never interrupts.
#include "disc/cdrom.h"

void cdrom_advance(u32) {}
u32 cdrom_cycles_to_irq(u32) { return 0xFFFFFFFFu; }
u32 cdrom_read(u32) { return 0; }
void cdrom_write(u32, u32) {}
void cdrom_notify_game_started() {}
