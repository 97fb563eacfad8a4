/* Loads and stores of every width, their sign extension, the unaligned
 * word pieces, the scratchpad, and values used right after a load (the
 * compiler keeps the load delay slot; the runtime's timing scoreboard runs
 * underneath). */
#include "tb.h"

static volatile u32 words[4] = {0x8899AABB, 0x11223344, 0x55667788, 0xCCDDEEFF};

static u32 lwl(const volatile void *p, u32 old)
{
    __asm__("lwl %0, 0(%1)\n\tnop" : "+r"(old) : "r"(p));
    return old;
}
static u32 lwr(const volatile void *p, u32 old)
{
    __asm__("lwr %0, 0(%1)\n\tnop" : "+r"(old) : "r"(p));
    return old;
}
static void swl(volatile void *p, u32 v) { __asm__ volatile("swl %0, 0(%1)" : : "r"(v), "r"(p) : "memory"); }
static void swr(volatile void *p, u32 v) { __asm__ volatile("swr %0, 0(%1)" : : "r"(v), "r"(p) : "memory"); }

/* Sum of a chain of dependent loads, back to back. */
static u32 load_chain(const volatile u32 *w)
{
    u32 a = w[0], b = w[1], c = w[2], d = w[3];
    return a + b + c + d;
}

int t_loads(void)
{
    const volatile u8 *b = (const volatile u8 *)words;
    const volatile u16 *h = (const volatile u16 *)words;
    CHECK(1, 0xFFFFFFBB, (u32)(s32)(s8)b[0]);      /* LB */
    CHECK(2, 0x000000BB, (u32)b[0]);                /* LBU */
    CHECK(3, 0xFFFF8899, (u32)(s32)(s16)h[1]);      /* LH */
    CHECK(4, 0x00008899, (u32)h[1]);                /* LHU */
    CHECK(5, 0x11223344, words[1]);                 /* LW */

    /* Unaligned word at byte 1 of words[0..1]: LWR at +1, LWL at +4. */
    const volatile u8 *base = b + 1;
    u32 v = lwr(base, 0);
    v = lwl(base + 3, v);
    CHECK(6, 0x448899AA, v);
    CHECK(7, 0x8899AABB, lwl(b + 3, 0x12345678));  /* LWL k=3: whole word */
    CHECK(8, 0x8899AABB, lwr(b + 0, 0x12345678));  /* LWR k=0: whole word */
    CHECK(9, 0xBB345678, lwl(b + 0, 0x12345678));  /* LWL k=0 */
    CHECK(10, 0x12345688, lwr(b + 3, 0x12345678)); /* LWR k=3 */

    static volatile u32 st[2];
    st[0] = 0;
    st[1] = 0;
    swr((volatile u8 *)st + 1, 0xA1B2C3D4);
    swl((volatile u8 *)st + 4, 0xA1B2C3D4);
    CHECK(11, 0xB2C3D400, st[0]);
    CHECK(12, 0x000000A1, st[1]);
    volatile u8 *sb = (volatile u8 *)st;
    sb[2] = 0x5A;                                    /* SB */
    ((volatile u16 *)st)[0] = 0x1234;                /* SH */
    CHECK(13, 0xB25A1234, st[0]);

    CHECK(14, 0x8899AABB + 0x11223344 + 0x55667788 + 0xCCDDEEFF, load_chain(words));

    /* Scratchpad: word, half and byte round trip. */
    volatile u32 *sp = (volatile u32 *)0x1F800100;
    sp[0] = 0xCAFEF00D;
    CHECK(15, 0xCAFEF00D, sp[0]);
    CHECK(16, 0xF00D, ((volatile u16 *)sp)[0]);
    CHECK(17, 0xCA, ((volatile u8 *)sp)[3]);
    /* KSEG1 and KSEG0 views of the same RAM word agree. */
    volatile u32 *k1 = (volatile u32 *)(((u32)&words[2] & 0x1FFFFFFF) | 0xA0000000);
    CHECK(18, 0x55667788, *k1);
    return 0;
}
