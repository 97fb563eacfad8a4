/* Vblank interrupts counted by the BIOS handler. */
#include "tb.h"

int t_vblank(void)
{
    CHECK(1, 1, bios_irq_count(0) >= 2);    /* the BIOS waited for two at boot */
    CHECK(2, 1, bios_shell_ran());
    u32 start = bios_irq_count(0);
    u32 spins = tb_wait_vblanks(3);
    CHECK(3, start + 3, bios_irq_count(0));
    CHECK(4, 1, spins > 0);
    return 0;
}
