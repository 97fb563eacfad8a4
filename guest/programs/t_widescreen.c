/* A frame for the widescreen machinery: a blue background filled over the
 * display buffer at VRAM (0, 0), a shaded quad that reaches 40 pixels past
 * both 4:3 edges, and a small HUD rectangle sent through an ordering table
 * (a GPU linked-list DMA), as games send their HUD. The host configures
 * widescreen from a game.toml table; in scale mode with the UI squash on
 * the HUD rectangle is drawn squashed toward its edge, in every other
 * configuration the guest sees the same VRAM. */
#include "tb.h"

#define GP0 REG32(0xBF801810)
#define GP1 REG32(0xBF801814)
#define GPUREAD REG32(0xBF801810)
#define GPUSTAT REG32(0xBF801814)

static volatile u32 hud_ot[5] __attribute__((aligned(4)));

static u32 vtx(s32 x, s32 y) { return ((u32)x & 0x7FF) | (((u32)y & 0x7FF) << 16); }

/* An empty node (the back of the table), then the HUD node in front. */
static u32 draw_hud_through_dma(void)
{
    u32 base = (u32)hud_ot & 0x00FFFFFF;
    hud_ot[0] = base + 4;
    hud_ot[1] = (3u << 24) | 0x00FFFFFF;
    hud_ot[2] = 0x60F8F8F8;                   /* white HUD rectangle */
    hud_ot[3] = vtx(TB_WS_HUD_X, TB_WS_HUD_Y);
    hud_ot[4] = vtx(TB_WS_HUD_W, TB_WS_HUD_H);
    return tb_gpu_list_dma(hud_ot);
}

static u32 read_pair(u32 x, u32 y)
{
    GP0 = 0xC0000000;
    GP0 = vtx(x, y);
    GP0 = vtx(2, 1);
    return GPUREAD;
}

int t_widescreen(void)
{
    GP1 = 0x08000001;                         /* 320 wide, 240 lines, 15-bit */
    GP1 = 0x05000000;                         /* display buffer at VRAM (0, 0) */
    GP1 = 0x06000000 | 0x260 | (0xC60 << 12);
    GP1 = 0x07000000 | 16 | (256 << 10);
    GP0 = 0xE3000000;                         /* drawing area: the display buffer */
    GP0 = 0xE4000000 | TB_WS_QUAD_RIGHT_CLIP | (239 << 10);
    GP0 = 0xE5000000;
    GP0 = 0x02800000;                         /* blue background */
    GP0 = vtx(0, 0);
    GP0 = vtx(320, 240);
    GP0 = 0x380000F8;                         /* shaded quad, red to green */
    GP0 = vtx(-TB_WS_OVERHANG, 60);
    GP0 = 0x0000F800;
    GP0 = vtx(320 + TB_WS_OVERHANG, 60);
    GP0 = 0x000000F8;
    GP0 = vtx(-TB_WS_OVERHANG, 180);
    GP0 = 0x0000F800;
    GP0 = vtx(320 + TB_WS_OVERHANG, 180);
    CHECK(6, 1, draw_hud_through_dma());
    GP1 = 0x03000000;
    CHECK(1, 0x40004000, read_pair(100, 10));
    CHECK(2, 0x7FFF7FFF, read_pair(TB_WS_HUD_X, TB_WS_HUD_Y));
    CHECK(3, 1, read_pair(0, 120) != 0x40004000);
    CHECK(4, 1, read_pair(318, 120) != 0x40004000);
    u32 start = bios_irq_count(0);
    tb_wait_vblanks(2);
    CHECK(5, start + 2, bios_irq_count(0));
    return 0;
}
