// CD-ROM drive: the services the machine core uses. Inert until the drive
// is built.
#pragma once
#include "platform/types.h"

void cdrom_advance(u32 n);
u32 cdrom_cycles_to_irq(u32 i_mask);
u32 cdrom_read(u32 address);
void cdrom_write(u32 address, u32 value);
void cdrom_notify_game_started();
