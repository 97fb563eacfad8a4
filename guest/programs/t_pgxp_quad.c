/* A slowly rotating textured quad projected by the GTE: each frame, RTPT
 * and RTPS store the four screen positions straight into a GPU packet with
 * SWC2, and DMA channel 2 sends it, so the GPU knows where each vertex word
 * came from. Frames land in their own 160x120 cell of the display. */
#include "tb.h"

#define GP0 REG32(0xBF801810)
#define GP1 REG32(0xBF801814)

#define CTC2(n, v) __asm__ volatile("ctc2 %0, $" #n : : "r"(v))
#define MTC2(n, v) __asm__ volatile("mtc2 %0, $" #n : : "r"(v))

/* cos and sin (4.12) of 0, 3, 6 and 9 degrees: a slow turn. */
static const s16 kCos[TB_PGXP_QUAD_FRAMES] = {4096, 4090, 4073, 4045};
static const s16 kSin[TB_PGXP_QUAD_FRAMES] = {0, 214, 428, 641};

static volatile u32 *const packet = (volatile u32 *)(0x80000000u + TB_PGXP_PACKET_PHYS);

static u32 vtx(u32 x, u32 y) { return x | (y << 16); }

static void upload_texture(void)
{
    GP0 = 0xA0000000; /* 16x16 checker of two colours at VRAM (512, 0) */
    GP0 = vtx(512, 0);
    GP0 = vtx(16, 16);
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x += 2) {
            const u32 c = ((x >> 2) ^ (y >> 2)) & 1 ? 0x7C1F : 0x03FF;
            GP0 = c | (c << 16);
        }
}

static void set_rotation(u32 f)
{
    const u32 c = (u16)kCos[f], s = (u16)kSin[f];
    CTC2(0, c | ((u32)(u16)-kSin[f] << 16)); /* RT11 c, RT12 -s */
    CTC2(1, s << 16);                         /* RT13 0, RT21 s */
    CTC2(2, c);                               /* RT22 c, RT23 0 */
    CTC2(3, 0);
    CTC2(4, 0x1000);
}

/* Projects the corners into the packet's vertex words (2, 4, 6 and 8). */
static void project(void)
{
    MTC2(0, vtx((u16)-0x50, (u16)-0x50));
    MTC2(1, 0);
    MTC2(2, vtx(0x50, (u16)-0x50));
    MTC2(3, 0);
    MTC2(4, vtx((u16)-0x50, 0x50));
    MTC2(5, 0);
    __asm__ volatile(
        "  cop2  0x0280030\n" /* RTPT */
        "  swc2  $12, 8(%0)\n"
        "  swc2  $13, 16(%0)\n"
        "  swc2  $14, 24(%0)\n"
        : : "r"(packet) : "memory");
    MTC2(0, vtx(0x50, 0x50));
    MTC2(1, 0);
    __asm__ volatile(
        "  cop2  0x0180001\n" /* RTPS */
        "  swc2  $14, 32(%0)\n"
        : : "r"(packet) : "memory");
}

int t_pgxp_quad(void)
{
    set_sr(get_sr() | 0x40000000);
    GP1 = 0x00000000;
    GP1 = 0x08000001;
    GP1 = 0x05000000;
    GP1 = 0x06000000 | 0x260 | (0xC60 << 12);
    GP1 = 0x07000000 | 16 | (256 << 10);
    GP1 = 0x04000002; /* DMA to GP0 */
    GP0 = 0xE1000000 | 0x108 | (1u << 10); /* texpage (512, 0), 15-bit, dither off */
    GP0 = 0xE3000000;
    GP0 = 0xE4000000 | 1023 | (511 << 10);
    GP0 = 0x02202020; /* grey background */
    GP0 = vtx(0, 0);
    GP0 = vtx(320, 240);
    upload_texture();
    GP1 = 0x03000000;

    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 0x400);     /* TRZ */
    CTC2(24, 80 << 16); /* the cell's centre */
    CTC2(25, 60 << 16);
    CTC2(26, 0x155);    /* H: about a third of the depth */
    for (u32 f = 0; f < TB_PGXP_QUAD_FRAMES; f++) {
        const u32 ox = (f & 1) * 160, oy = (f >> 1) * 120;
        GP0 = 0xE5000000 | ox | (oy << 11); /* drawing offset: the frame's cell */
        set_rotation(f);
        packet[0] = (9u << 24) | 0x00FFFFFF;
        packet[1] = 0x2D808080; /* raw-textured quad */
        packet[3] = 0;          /* uv (0, 0), no CLUT */
        packet[5] = (0x108u << 16) | 15;
        packet[7] = 15u << 8;
        packet[9] = (15u << 8) | 15;
        project();
        CHECK(f + 1, 1, tb_gpu_list_dma(packet));
    }
    GP0 = 0xE5000000;
    tb_wait_vblanks(1);
    return 0;
}
