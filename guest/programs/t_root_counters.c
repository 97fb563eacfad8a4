/* Root counters: counter 2 at system clock / 8 with a repeating target
 * interrupt, counter 1 free-running, a one-shot counter 0. */
#include "tb.h"

#define RC_COUNT(n) REG32(0xBF801100 + 0x10 * (n))
#define RC_MODE(n) REG32(0xBF801104 + 0x10 * (n))
#define RC_TARGET(n) REG32(0xBF801108 + 0x10 * (n))

int t_root_counters(void)
{
    I_MASK = 0;
    RC_TARGET(2) = 500;
    RC_MODE(2) = 0x0258; /* reset at target, IRQ at target, repeat, clock/8 */
    CHECK(1, 0x0658, RC_MODE(2) & 0x7FF);   /* bit 10 set after the write */
    I_STAT = ~0x40u;
    I_MASK = 0x40;
    set_sr(get_sr() | 0x401);
    u32 start = bios_irq_count(6);
    u32 spins = 0;
    while (bios_irq_count(6) < start + 3 && spins < 1000000)
        spins++;
    I_MASK = 0;
    CHECK(2, start + 3, bios_irq_count(6));
    CHECK(3, 1, RC_COUNT(2) < 500);          /* reset at the target */
    RC_MODE(2) = 0;

    /* Counter 1 counts the system clock when bit 8 is clear. */
    RC_MODE(1) = 0;
    u32 a = RC_COUNT(1);
    for (volatile u32 i = 0; i < 100; i++) {
    }
    u32 b = RC_COUNT(1);
    CHECK(4, 1, ((b - a) & 0xFFFF) > 100);

    /* One-shot: the first target event clears bits 4 and 5; bit 11 is read
     * once. */
    RC_TARGET(0) = 50;
    RC_MODE(0) = 0x0018; /* reset at target, IRQ at target, no repeat */
    while (!(I_STAT & 0x10)) {
    }
    /* The count restarts at 0 and would reach 50 again (bit 11 is set on
     * every reach, only the interrupt is one-shot): move the target away. */
    RC_TARGET(0) = 0xFFFF;
    u32 mode = RC_MODE(0);
    CHECK(5, 0x0800, mode & 0x0800);
    CHECK(6, 0, mode & 0x0030);
    CHECK(7, 0, RC_MODE(0) & 0x0800);
    I_STAT = ~0x10u;
    RC_MODE(0) = 0;
    return 0;
}
