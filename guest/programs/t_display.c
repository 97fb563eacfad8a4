/* The GPU through its ports: a recognisable frame drawn with GP0 commands,
   the display switched on with GP1, and the pixels read back. */
#include "tb.h"

#define GP0 REG32(0xBF801810)
#define GP1 REG32(0xBF801814)
#define GPUREAD REG32(0xBF801810)
#define GPUSTAT REG32(0xBF801814)

static u32 vtx(u32 x, u32 y) { return x | (y << 16); }

/* Two pixels from (x, y) on, through a VRAM-to-CPU copy. */
static u32 read_pair(u32 x, u32 y)
{
    GP0 = 0xC0000000;
    GP0 = vtx(x, y);
    GP0 = vtx(2, 1);
    return GPUREAD;
}

int t_display(void)
{
    GP1 = 0x00000000; /* reset: display off */
    CHECK(1, 1, (GPUSTAT >> 23) & 1);
    GP1 = 0x08000001;                         /* 320 wide, 240 lines, 15-bit */
    GP1 = 0x05000000;                         /* display area at VRAM (0, 0) */
    GP1 = 0x06000000 | 0x260 | (0xC60 << 12); /* horizontal range */
    GP1 = 0x07000000 | 16 | (256 << 10);      /* lines 16..256 */
    GP0 = 0xE3000000;                         /* drawing area: all of VRAM */
    GP0 = 0xE4000000 | 1023 | (511 << 10);
    GP0 = 0xE5000000;                         /* no drawing offset */
    GP0 = 0x02800000; /* blue background */
    GP0 = vtx(0, 0);
    GP0 = vtx(320, 240);
    GP0 = 0x020000F8; /* red square */
    GP0 = vtx(64, 48);
    GP0 = vtx(96, 96);
    GP0 = 0x2000F800; /* green triangle */
    GP0 = vtx(200, 40);
    GP0 = vtx(300, 40);
    GP0 = vtx(250, 200);
    GP1 = 0x03000000; /* display on */
    CHECK(2, 0, (GPUSTAT >> 23) & 1);
    CHECK(3, 0x40004000, read_pair(10, 10));
    CHECK(4, 0x001F001F, read_pair(70, 50));
    CHECK(5, 0x03E003E0, read_pair(250, 100));
    CHECK(6, 0x40004000, read_pair(318, 239));

    /* Leave the frame up for a few vblanks so a frontend presents it. */
    u32 start = bios_irq_count(0);
    tb_wait_vblanks(3);
    CHECK(7, start + 3, bios_irq_count(0));
    CHECK(8, 0, (GPUSTAT >> 23) & 1);
    return 0;
}
