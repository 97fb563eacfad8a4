/* A wedged guest: interrupts off and a loop that never ends. It never
 * reports; the host's freeze watchdog is what notices it. */
#include "tb.h"

static volatile u32 spins;

int t_wedge(void)
{
    set_sr(get_sr() & ~0x401u);
    for (;;)
        spins++;
    return 0;
}
