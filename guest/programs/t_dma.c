/* DMA: an ordering-table clear on channel 6 and a GPU linked list on
 * channel 2, with their completion interrupt. */
#include "tb.h"

#define MADR(c) REG32(0xBF801080 + 0x10 * (c))
#define BCR(c) REG32(0xBF801084 + 0x10 * (c))
#define CHCR(c) REG32(0xBF801088 + 0x10 * (c))
#define DPCR REG32(0xBF8010F0)
#define DICR REG32(0xBF8010F4)

static volatile u32 ot[8];
static volatile u32 packets[8] __attribute__((aligned(4)));

static u32 wait_idle(u32 c)
{
    u32 spins = 0;
    while ((CHCR(c) & 0x01000000) && spins < 100000)
        spins++;
    return (CHCR(c) & 0x01000000) == 0;
}

int t_dma(void)
{
    I_MASK = 0;
    I_STAT = ~0x8u;
    DPCR = DPCR | 0x08000800;                 /* enable channels 6 and 2 */
    DICR = 0x00C40000;                        /* master enable, channels 6 and 2 */
    I_MASK = 0x8;
    set_sr(get_sr() | 0x401);
    u32 irqs = bios_irq_count(3);

    u32 last = (u32)&ot[7];
    MADR(6) = last;
    BCR(6) = 8;
    CHCR(6) = 0x11000002;
    CHECK(1, 1, wait_idle(6));
    CHECK(2, 0x00FFFFFF, ot[0]);
    u32 chain_ok = 1;
    for (u32 i = 1; i < 8; i++)
        if (ot[i] != (((u32)&ot[i - 1]) & 0x00FFFFFF))
            chain_ok = 0;
    CHECK(3, 1, chain_ok);
    u32 spins = 0;
    while (bios_irq_count(3) == irqs && spins < 1000)
        spins++;
    CHECK(4, irqs + 1, bios_irq_count(3));
    /* The interrupt fires on the master flag's rising edge: acknowledge
     * channel 6 so that the next completion raises it again. */
    DICR = (DICR & 0x00FFFFFF) | 0x40000000;
    CHECK(8, 0, DICR & 0xC0000000);

    /* Three nodes: an empty one, one NOP packet, the last with two NOPs. */
    u32 base = (u32)packets & 0x00FFFFFF;
    packets[0] = (0u << 24) | (base + 4);
    packets[1] = (1u << 24) | (base + 12);
    packets[2] = 0;
    packets[3] = (2u << 24) | 0x00FFFFFF;
    packets[4] = 0;
    packets[5] = 0;
    irqs = bios_irq_count(3);
    MADR(2) = (u32)packets;
    BCR(2) = 0;
    CHCR(2) = 0x01000401;
    CHECK(5, 1, wait_idle(2));
    CHECK(6, 0x00FFFFFF, MADR(2) & 0x00FFFFFF);
    spins = 0;
    while (bios_irq_count(3) == irqs && spins < 1000)
        spins++;
    CHECK(7, irqs + 1, bios_irq_count(3));
    I_MASK = 0;
    DICR = 0;
    return 0;
}
