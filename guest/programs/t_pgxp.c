/* Precise geometry through the CPU: one projection stored with SWC2, then
 * moved, shifted and partly overwritten by ordinary instructions. The guest
 * sees only the words; the host reads their precise records afterwards. */
#include "tb.h"


#define CTC2(n, v) __asm__ volatile("ctc2 %0, $" #n : : "r"(v))
#define MTC2(n, v) __asm__ volatile("mtc2 %0, $" #n : : "r"(v))

static volatile u32 *const words = (volatile u32 *)TB_PGXP_WORDS;

int t_pgxp(void)
{
    set_sr(get_sr() | 0x40000000); /* coprocessor 2 usable */
    CTC2(0, 0x1000);               /* RT: identity */
    CTC2(1, 0);
    CTC2(2, 0x1000);
    CTC2(3, 0);
    CTC2(4, 0x1000);
    CTC2(5, 0);                    /* TR: 0 */
    CTC2(6, 0);
    CTC2(7, 0);
    CTC2(24, 160 << 16);           /* OFX, OFY */
    CTC2(25, 120 << 16);
    CTC2(26, 0x1000);              /* H */
    MTC2(0, (0x40 << 16) | 0x100); /* V0 = (0x100, 0x40, 0x3000): a third */
    MTC2(1, 0x3000);
    __asm__ volatile(
        ".set noreorder\n"
        "  move  $4, %0\n"
        "  nop\n"
        "  cop2  0x0180001\n"     /* RTPS */
        "  swc2  $14, 0($4)\n"    /* W0: the projected word */
        "  lw    $8, 0($4)\n"
        "  nop\n"
        "  addiu $9, $8, 0\n"
        "  sw    $9, 4($4)\n"     /* W1: a register move */
        "  addiu $10, $8, 4\n"
        "  sw    $10, 8($4)\n"    /* W2: x plus 4 */
        "  lui   $11, 0x1234\n"
        "  sw    $11, 12($4)\n"   /* W3: exact halves */
        "  sll   $12, $8, 16\n"
        "  sw    $12, 16($4)\n"   /* W4: x moved into the high half */
        "  sw    $8, 20($4)\n"
        "  addiu $13, $0, 0x77\n"
        "  sh    $13, 20($4)\n"   /* W5: low half replaced */
        "  lhu   $14, 22($4)\n"
        "  nop\n"
        "  sw    $14, 24($4)\n"   /* W6: the surviving high half */
        "  sw    $8, 28($4)\n"
        "  sb    $13, 28($4)\n"   /* W7: low byte replaced */
        "  lhu   $15, 30($4)\n"
        "  nop\n"
        "  sw    $15, 32($4)\n"   /* W8: the surviving high half */
        "  sw    $8, 36($4)\n"
        "  swl   $8, 39($4)\n"    /* W9: the same word through SWL */
        ".set reorder\n"
        :
        : "r"(TB_PGXP_WORDS)
        : "$4", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "memory");
    const u32 w0 = words[0];
    CHECK(1, (141u << 16) | 245u, w0);
    CHECK(2, w0, words[1]);
    CHECK(3, w0 + 4, words[2]);
    CHECK(4, 0x12340000, words[3]);
    CHECK(5, w0 << 16, words[4]);
    CHECK(6, (w0 & 0xFFFF0000u) | 0x77, words[5]);
    CHECK(7, w0 >> 16, words[6]);
    CHECK(8, (w0 & 0xFFFFFF00u) | 0x77, words[7]);
    CHECK(9, w0 >> 16, words[8]);
    CHECK(10, w0, words[9]);
    return 0;
}
