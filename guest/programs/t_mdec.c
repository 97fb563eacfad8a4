/* MDEC: a command stream built here (the console's IDCT table, quantisation
 * tables and one decode command of 15-bit macroblocks) goes in through DMA
 * channel 0 while channel 1 takes the pixels out; the program then uploads
 * each 16x16 macroblock to VRAM and reads a pixel back. The host harness
 * decodes the same stream itself and compares the VRAM rectangle. A second,
 * monochrome stream ends in 0xFE00 padding; the host compares its bytes. */
#include "tb.h"

#define MDEC_DATA REG32(0xBF801820)
#define MDEC_CTRL REG32(0xBF801824)
#define GP0 REG32(0xBF801810)
#define GPUREAD REG32(0xBF801810)
#define MADR0 REG32(0xBF801080)
#define BCR0 REG32(0xBF801084)
#define CHCR0 REG32(0xBF801088)
#define MADR1 REG32(0xBF801090)
#define BCR1 REG32(0xBF801094)
#define CHCR1 REG32(0xBF801098)
#define DPCR REG32(0xBF8010F0)

#define MBS (TB_MDEC_MB_COLS * TB_MDEC_MB_ROWS)
#define OUT_WORDS (MBS * 128) /* 16 x 16 pixels of 16 bits */

/* 32768 c(u) cos((2x + 1) u pi / 16), row u, column x. */
static const u16 idct[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6E, 0x471D,
    0x18F9, 0xE707, 0xB8E3, 0x9592, 0x8276, 0x7642, 0x30FC, 0xCF04, 0x89BE, 0x89BE, 0xCF04,
    0x30FC, 0x7642, 0x6A6E, 0xE707, 0x8276, 0xB8E3, 0x471D, 0x7D8A, 0x18F9, 0x9592, 0x5A82,
    0xA57E, 0xA57E, 0x5A82, 0x5A82, 0xA57E, 0xA57E, 0x5A82, 0x471D, 0x8276, 0x18F9, 0x6A6E,
    0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FC, 0x89BE, 0x7642, 0xCF04, 0xCF04, 0x7642, 0x89BE,
    0x30FC, 0x18F9, 0xB8E3, 0x6A6E, 0x8276, 0x7D8A, 0x9592, 0x471D, 0xE707};

static u16 blocks[MBS * 6 * 8 + 2];
static u32 seed = 0x2468ACE1u;

static u32 rnd(void)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
}

/* Run-length blocks: a DC level per block and a few random AC runs. */
static u32 build_blocks(void)
{
    u32 n = 0;
    for (u32 mb = 0; mb < MBS; mb++)
        for (u32 b = 0; b < 6; b++) {
            s32 dc = (s32)((mb * 37 + b * 11) % 200) - 100;
            blocks[n++] = (u16)(2 << 10 | ((u32)dc & 0x3FF));
            for (u32 k = rnd() % 5; k > 0; k--) {
                s32 level = (s32)(rnd() % 31) - 15;
                if (level == 0)
                    level = 3;
                blocks[n++] = (u16)((rnd() % 6) << 10 | ((u32)level & 0x3FF));
            }
            blocks[n++] = 0xFE00;
        }
    if (n & 1)
        blocks[n++] = 0xFE00;
    return n;
}

/* The stream, in whole 32-word blocks for DMA; returns its word count. */
static u32 build_stream(volatile u32 *w)
{
    u32 n = 0;
    w[n++] = 3u << 29;
    for (u32 i = 0; i < 64; i += 2)
        w[n++] = idct[i] | (u32)idct[i + 1] << 16;
    w[n++] = 2u << 29 | 1;
    for (u32 i = 0; i < 128; i += 4) {
        u32 word = 0;
        for (u32 k = 0; k < 4; k++) {
            u32 z = (i + k) & 63;
            word |= (z == 0 ? 2u : 8u + z) << (8 * k);
        }
        w[n++] = word;
    }
    u32 halves = build_blocks();
    w[n++] = 1u << 29 | 3u << 27 | (halves / 2);
    for (u32 i = 0; i < halves; i += 2)
        w[n++] = blocks[i] | (u32)blocks[i + 1] << 16;
    while (n % 32)
        w[n++] = 0; /* command 0: ignored */
    return n;
}

/* Two 8-bit decode commands: blocks with 0xFE00 padding after the last one,
 * as movie streams end, then one of padding only. Neither pad may become a
 * block: left-over output would hold DMA input. Returns the word count. */
static u32 build_mono(volatile u32 *w)
{
    u16 h[4 * TB_MDEC_MONO_BLOCKS + 4];
    u32 n = 0, k = 0;
    for (u32 b = 0; b < TB_MDEC_MONO_BLOCKS; b++) {
        h[n++] = (u16)(1 << 10 | (((u32)b * 40 - 40) & 0x3FF));
        h[n++] = (u16)(1 << 10 | (7 + b));
        h[n++] = 0xFE00;
    }
    h[n++] = 0xFE00;
    h[n++] = 0xFE00;
    h[n++] = 0xFE00;
    if (n & 1)
        h[n++] = 0xFE00;
    w[k++] = 1u << 29 | 1u << 27 | (n / 2);
    for (u32 i = 0; i < n; i += 2)
        w[k++] = h[i] | (u32)h[i + 1] << 16;
    w[k++] = 1u << 29 | 1u << 27 | 1;
    w[k++] = 0xFE00FE00u;
    return k;
}

static u32 wait_clear(volatile u32 *chcr)
{
    u32 spins = 0;
    while ((*chcr & 0x01000000) && spins < 2000000)
        spins++;
    return (*chcr & 0x01000000) == 0;
}

int t_mdec(void)
{
    volatile u32 *stream = (volatile u32 *)(0x80000000u + TB_MDEC_STREAM_PHYS);
    volatile u32 *out = stream + 0x2000;
    u32 words = build_stream(stream + 1);
    stream[0] = words;

    DPCR = DPCR | 0x88; /* channels 0 and 1 */
    MDEC_CTRL = 0x80000000;
    MDEC_CTRL = 0x60000000; /* data-in and data-out requests */
    MADR1 = (u32)out;
    BCR1 = (OUT_WORDS / 32) << 16 | 32;
    CHCR1 = 0x01000200; /* to RAM, blocks on request */
    MADR0 = (u32)(stream + 1);
    BCR0 = (words / 32) << 16 | 32;
    CHCR0 = 0x01000201; /* from RAM */
    CHECK(1, 1, wait_clear(&CHCR0));
    CHECK(2, 1, wait_clear(&CHCR1));
    CHECK(3, 0x80000000u, MDEC_CTRL & 0x80000000u); /* nothing left to read */
    CHECK(4, 1, out[0] != 0 && out[OUT_WORDS - 1] != 0);

    for (u32 k = 0; k < MBS; k++) {
        u32 x = TB_MDEC_FRAME_X + 16 * (k % TB_MDEC_MB_COLS);
        u32 y = TB_MDEC_FRAME_Y + 16 * (k / TB_MDEC_MB_COLS);
        GP0 = 0xA0000000;
        GP0 = y << 16 | x;
        GP0 = 16u << 16 | 16;
        for (u32 i = 0; i < 128; i++)
            GP0 = out[k * 128 + i];
    }
    GP0 = 0xC0000000;
    GP0 = (u32)TB_MDEC_FRAME_Y << 16 | TB_MDEC_FRAME_X;
    GP0 = 1u << 16 | 2;
    CHECK(5, out[0], GPUREAD);

    /* Monochrome, with the tables above: exactly the blocks' bytes come out,
     * and the second command still gets in. */
    volatile u32 *mono = (volatile u32 *)(0x80000000u + TB_MDEC_MONO_PHYS);
    volatile u32 *mono_out = (volatile u32 *)(0x80000000u + TB_MDEC_MONO_OUT_PHYS);
    u32 mono_words = build_mono(mono + 1);
    mono[0] = mono_words;
    MADR1 = (u32)mono_out;
    BCR1 = 1u << 16 | (TB_MDEC_MONO_BLOCKS * 16);
    CHCR1 = 0x01000200;
    MADR0 = (u32)(mono + 1);
    BCR0 = 1u << 16 | mono_words;
    CHCR0 = 0x01000201;
    CHECK(6, 1, wait_clear(&CHCR1));
    CHECK(7, 1, wait_clear(&CHCR0)); /* held for good by output nobody reads */
    CHECK(8, 0x90000000u, MDEC_CTRL & 0x90000000u); /* no output, data-in request */
    return 0;
}
