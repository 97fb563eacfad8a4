/* A long deterministic loop for the determinism self-check: every frame it
 * stirs a table in RAM with a generator and waits for the vblank. Runs the
 * number of frames in the mailbox parameter (a few by default), then checks
 * its table against a second pass of the same generator. */
#include "tb.h"

#define TABLE_WORDS 1024

static u32 table[TABLE_WORDS];

static u32 stir(u32 x, u32 frame)
{
    for (u32 i = 0; i < TABLE_WORDS; i += 7) {
        x = x * 1664525u + 1013904223u + frame;
        table[i] ^= x;
    }
    return x;
}

int t_selfcheck(void)
{
    u32 frames = REG32(0x80000000 + TB_MAILBOX_PHYS + TB_PARAM_OFF);
    if (frames == 0)
        frames = 8;
    for (u32 i = 0; i < TABLE_WORDS; i++)
        table[i] = 0;
    u32 x = 12345;
    for (u32 f = 0; f < frames; f++) {
        x = stir(x, f);
        tb_wait_vblanks(1);
    }
    /* The same generator again over a cleared table must undo it. */
    u32 y = 12345;
    for (u32 f = 0; f < frames; f++)
        y = stir(y, f);
    u32 left = 0;
    for (u32 i = 0; i < TABLE_WORDS; i++)
        left |= table[i];
    CHECK(1, x, y);
    CHECK(2, 0, left);
    return 0;
}
