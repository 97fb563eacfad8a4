// Root counters: the services the device schedule and the memory map use.
#pragma once
#include "platform/types.h"

void timers_advance(u32 n);
u32 timers_cycles_to_irq(u32 i_mask);
u32 timers_read(u32 address);
void timers_write(u32 address, u32 value);
