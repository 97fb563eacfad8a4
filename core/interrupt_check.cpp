// Interrupt check made by translated code at every block end.
#include "core/psx_translated.h"

static u32 s_last_interrupt_check_pc = 0;
static u64 s_last_interrupt_check_cycle = ~0ull;

void psx_check_interrupts_at(CPUState*, u32 next_pc) {
  s_last_interrupt_check_pc = next_pc;
  s_last_interrupt_check_cycle = psx_cycle_count;
}

u32 psx_last_irq_check_pc() { return s_last_interrupt_check_pc; }
u64 psx_last_irq_check_cycle() { return s_last_interrupt_check_cycle; }
