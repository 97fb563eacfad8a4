/* Serial port 0 the way a polling driver uses it: a byte out, its answer
 * in, then the acknowledge interrupt 7 (counted by the BIOS) cleared in the
 * port. */
#include "tb.h"

u32 sio_acks;
u32 sio_last_ack;

static u8 xfer(u32 ctrl, u8 b)
{
    u32 irqs = bios_irq_count(7);
    JOY_DATA = b;
    u32 spins = 0;
    while (!(JOY_STAT & 2) && spins < 100000)
        spins++;
    u8 rx = JOY_DATA;
    spins = 0;
    while (bios_irq_count(7) == irqs && spins < 2000)
        spins++;
    sio_last_ack = bios_irq_count(7) != irqs;
    if (sio_last_ack) {
        sio_acks++;
        JOY_CTRL = ctrl | 0x10; /* acknowledge in the port */
    }
    return rx;
}

void sio_exchange(u32 ctrl, const u8 *out, volatile u8 *in, u32 n)
{
    sio_acks = 0;
    JOY_CTRL = ctrl;
    for (u32 i = 0; i < n; i++)
        in[i] = xfer(ctrl, out[i]);
    JOY_CTRL = 0;
}
