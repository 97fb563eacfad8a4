/* SPU: an ADPCM tone uploaded through DMA channel 4 and read back, the same
 * bytes through the data port, the SPU interrupt on a voice's block fetch
 * (once per acknowledge), a voice keyed on and off. The host harness
 * captures the mixer output and checks the tone's frequency and level. */
#include "spu_regs.h"

#define MADR4 REG32(0xBF8010C0)
#define BCR4 REG32(0xBF8010C4)
#define CHCR4 REG32(0xBF8010C8)
#define DPCR REG32(0xBF8010F0)

/* Two blocks of a square wave, 14 samples at +7 << 12 and 14 at -7 << 12:
 * the first starts the loop, the second ends it and repeats. */
static const u32 tone[8] = {
    0x77770400, 0x77777777, 0x99999977, 0x99999999,
    0x77770300, 0x77777777, 0x99999977, 0x99999999,
};
static volatile u32 back[8];

static u32 dma4(u32 ram_addr, u32 words, u32 to_spu)
{
    MADR4 = ram_addr;
    BCR4 = (1u << 16) | words;
    CHCR4 = 0x01000200 | to_spu;
    u32 spins = 0;
    while ((CHCR4 & 0x01000000) && spins < 100000)
        spins++;
    return (CHCR4 & 0x01000000) == 0;
}

static u32 same_as_tone(void)
{
    for (u32 i = 0; i < 8; i++)
        if (back[i] != tone[i])
            return 0;
    return 1;
}

/* Waits for an interrupt count, for at most a number of vblanks (the vblank
 * interrupt must be enabled). */
static void wait_irq(u32 line, u32 target, u32 vblanks)
{
    u32 v0 = bios_irq_count(0);
    while (bios_irq_count(line) < target && bios_irq_count(0) - v0 <= vblanks) {
    }
}

int t_spu(void)
{
    I_MASK = 0;
    I_STAT = ~0x200u;
    SPUCNT = 0x8000;
    DPCR = DPCR | 0x00080000; /* channel 4 */

    /* Upload through DMA, read back through DMA. */
    XFER_ADDR = 0x1000 >> 3;
    CHECK(1, 1, dma4((u32)tone, 8, 1));
    XFER_ADDR = 0x1000 >> 3;
    CHECK(2, 1, dma4((u32)back, 8, 0));
    CHECK(3, 1, same_as_tone());

    /* The same bytes through the data port agree with DMA. */
    XFER_ADDR = 0x2000 >> 3;
    for (u32 i = 0; i < 8; i++) {
        XFER_DATA = (u16)tone[i];
        XFER_DATA = (u16)(tone[i] >> 16);
    }
    for (u32 i = 0; i < 8; i++)
        back[i] = 0;
    XFER_ADDR = 0x2000 >> 3;
    CHECK(4, 1, dma4((u32)back, 8, 0));
    CHECK(5, 1, same_as_tone());

    /* Voice 0: pitch one half (787.5 Hz for a 28-sample period), fast
     * attack, sustain held near full level, release over ~2048 frames. */
    MAIN_L = 0x3FFF;
    MAIN_R = 0x3FFF;
    VOICE0(0x0) = 0x3FFF;
    VOICE0(0x2) = 0x3FFF;
    VOICE0(0x4) = 0x0800;
    VOICE0(0x6) = 0x1000 >> 3;
    VOICE0(0x8) = 0x00FF;
    VOICE0(0xA) = 0x1FCA;

    /* The interrupt on the fetch of the second block, once per acknowledge. */
    IRQ_ADDR = 0x1010 >> 3;
    I_MASK = 0x201;
    set_sr(get_sr() | 0x401);
    u32 irqs = bios_irq_count(9);
    SPUCNT = 0x8040;
    KON = 1;
    wait_irq(9, irqs + 1, 2);
    CHECK(6, irqs + 1, bios_irq_count(9));
    CHECK(7, 0x40, SPUSTAT & 0x40);
    u32 v = bios_irq_count(0);
    wait_irq(0, v + 1, 1); /* more loops pass the unit, but the latch holds */
    CHECK(8, irqs + 1, bios_irq_count(9));
    SPUCNT = 0x8000; /* acknowledge */
    CHECK(9, 0, SPUSTAT & 0x40);
    SPUCNT = 0x8040;
    wait_irq(9, irqs + 2, 2);
    CHECK(10, irqs + 2, bios_irq_count(9));
    SPUCNT = 0x8000;
    I_MASK = 0;

    /* Let the tone play, then release it. */
    tb_wait_vblanks(20);
    CHECK(11, 1, ENDX & 1);           /* the loop-end block has played */
    CHECK(12, 32759, VOICE0(0xC));    /* sustain level held */
    KOFF = 1;
    tb_wait_vblanks(10);
    CHECK(13, 0, VOICE0(0xC));
    return 0;
}
