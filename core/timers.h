// Root counters: three 16-bit counters at 0x1F801100/10/20 with targets,
// wrap events and interrupts 4, 5 and 6. Counting is catch-up: the clock
// hands over elapsed cycles and the counters jump straight to their next
// event. Main thread only.
#pragma once
#include "platform/types.h"

struct RootCounter {
  u16 count;
  u32 mode;
  u16 target;
  u32 toggle;  // toggle-mode phase of the interrupt line
};

extern RootCounter timers[3];
extern u32 timer_frac[3];          // cycles carried for the slow clocks
extern u64 g_timer_irq_fired[3];

void timers_init();
// address & 0xF selects count (0), mode (4) or target (8); anything else
// reads 0 / is ignored.
u32 timers_read(u32 address);
void timers_write(u32 address, u32 value);
void timers_advance(u32 cycles);
// Cycles until the nearest interrupt of a counter whose I_MASK bit is set;
// 0 when one is due now, 0xFFFFFFFF when none can come.
u32 timers_cycles_to_irq(u32 i_mask);
void timers_get_snapshot(u16 counts[3], u32 modes[3], u16 targets[3], u32 toggles[3], u32 carried[3]);
void timers_set_snapshot(const u16 counts[3], const u32 modes[3], const u16 targets[3],
                         const u32 toggles[3], const u32 carried[3]);
// Each pointer may be null; a counter above 2 fills nothing.
void timers_get_debug(u32 counter, u16* count, u16* target, u32* mode, u64* fired);
// Per-frame single-tick stepping (not used by the clock).
void timers_tick(s32 ticks);

// Save-state section (48 bytes: counts, modes, targets, toggles, carried
// cycles, little-endian). The reader refuses any other size or a field out
// of range and then changes nothing.
u32 timers_snapshot_bytes();
void timers_snapshot_write(u8* buf);
s32 timers_snapshot_read(const u8* buf, u32 size);
