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

/* The test bed's card sector (TB_CARD_SECTOR holding TB_CARD_BYTE(i)) as
 * a write command: 81 57 00 00 MSB LSB, 128 bytes, checksum, 00 00 00. */
u8 card_write_command(u8 *cmd)
{
    const u8 msb = TB_CARD_SECTOR >> 8, lsb = TB_CARD_SECTOR & 0xFF;
    u8 sum = msb ^ lsb;
    cmd[0] = 0x81;
    cmd[1] = 'W';
    cmd[2] = cmd[3] = 0;
    cmd[4] = msb;
    cmd[5] = lsb;
    for (u32 i = 0; i < 128; i++) {
        cmd[6 + i] = TB_CARD_BYTE(i);
        sum ^= TB_CARD_BYTE(i);
    }
    cmd[134] = sum;
    cmd[135] = cmd[136] = cmd[137] = 0;
    return sum;
}

/* Its read command: 81 52 00 00 MSB LSB, then zeros. */
void card_read_command(u8 *cmd)
{
    for (u32 i = 0; i < CARD_READ_BYTES; i++)
        cmd[i] = 0;
    cmd[0] = 0x81;
    cmd[1] = 'R';
    cmd[4] = TB_CARD_SECTOR >> 8;
    cmd[5] = TB_CARD_SECTOR & 0xFF;
}
