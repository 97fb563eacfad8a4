/* SYSCALL 1/2 critical sections: interrupts held while inside, taken at
 * once after ExitCriticalSection. */
#include "tb.h"

int t_critical(void)
{
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    CHECK(1, 1, tb_syscall(1, 0));          /* EnterCriticalSection: was enabled */
    CHECK(2, 0, get_sr() & 1);
    CHECK(3, 0, tb_syscall(1, 0));          /* already inside */
    u32 count = bios_irq_count(0);
    while (!(I_STAT & 1)) {                  /* a vblank becomes pending */
    }
    CHECK(4, count, bios_irq_count(0));      /* but is not taken */
    tb_syscall(2, 0);                        /* ExitCriticalSection */
    CHECK(5, 0x401, get_sr() & 0x401);
    u32 spins = 0;
    while (bios_irq_count(0) == count && spins < 1000)
        spins++;
    CHECK(6, count + 1, bios_irq_count(0));
    CHECK(7, 0, I_STAT & 1);                 /* acknowledged by the handler */
    return 0;
}
