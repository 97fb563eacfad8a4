/* MULT, MULTU, DIV, DIVU with the edge cases of the R3000A. */
#include "tb.h"

/* Runs the CPU's multiply and divide instructions on a fixed table of operands and compares both
   result registers with stored values. Each wrapper issues one instruction and copies HI and LO
   into this pair, and t_muldiv picks the wrapper by the row's kind. A last step writes HI and LO
   directly and reads them back. */
struct hl { u32 hi, lo; };

/* Naming $zero as destination makes the assembler emit the bare divide. Another destination would
   expand into a sequence with its own zero and overflow checks, which could trap on the edge-case
   rows. */
#define MD(name, insn)                                                        \
    static struct hl name(u32 a, u32 b)                                       \
    {                                                                         \
        struct hl r;                                                          \
        __asm__ volatile(insn " $zero, %2, %3\n\tmfhi %0\n\tmflo %1"          \
                         : "=r"(r.hi), "=r"(r.lo) : "r"(a), "r"(b));         \
        return r;                                                             \
    }
static struct hl mult(u32 a, u32 b)
{
    struct hl r;
    __asm__ volatile("mult %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(r.hi), "=r"(r.lo) : "r"(a), "r"(b));
    return r;
}
static struct hl multu(u32 a, u32 b)
{
    struct hl r;
    __asm__ volatile("multu %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(r.hi), "=r"(r.lo) : "r"(a), "r"(b));
    return r;
}
MD(sdiv, "div")
MD(udiv, "divu")

static const struct {
    /* For products hi:lo is the 64-bit result; for divisions hi is the remainder and lo the
       quotient. */
    u32 kind, a, b, hi, lo;
} rows[] = {
    /* kind 0 mult, 1 multu, 2 div, 3 divu */
    {0, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000001},
    {0, 0x80000000, 0x00000002, 0xFFFFFFFF, 0x00000000},
    {0, 0x00012345, 0x00067890, 0x00000007, 0x5CCA2ED0},
    {1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x00000001},
    {1, 0x80000000, 0x00000002, 0x00000001, 0x00000000},
    {2, 0x00000007, 0xFFFFFFFE, 0x00000001, 0xFFFFFFFD}, /* 7 / -2 = -3 r 1 */
    {2, 0xFFFFFFF9, 0x00000002, 0xFFFFFFFF, 0xFFFFFFFD}, /* -7 / 2 = -3 r -1 */
    {2, 0x00000005, 0x00000000, 0x00000005, 0xFFFFFFFF}, /* by zero, dividend >= 0 */
    {2, 0xFFFFFFFB, 0x00000000, 0xFFFFFFFB, 0x00000001}, /* by zero, dividend < 0 */
    {2, 0x80000000, 0xFFFFFFFF, 0x00000000, 0x80000000}, /* overflow */
    {3, 0xFFFFFFFF, 0x00000010, 0x0000000F, 0x0FFFFFFF},
    {3, 0x00000009, 0x00000000, 0x00000009, 0xFFFFFFFF}, /* by zero */
};

int t_muldiv(void)
{
    for (u32 i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        struct hl r;
        u32 a = opaque(rows[i].a), b = opaque(rows[i].b);
        switch (rows[i].kind) {
        case 0: r = mult(a, b); break;
        case 1: r = multu(a, b); break;
        case 2: r = sdiv(a, b); break;
        default: r = udiv(a, b); break;
        }
        /* The check number names the row: the overflow row, index 9, reports 0x109 for HI and
           0x209 for LO. */
        CHECK(0x100 + i, rows[i].hi, r.hi);
        CHECK(0x200 + i, rows[i].lo, r.lo);
    }
    /* MTHI/MTLO then read back. */
    u32 hi, lo;
    /* Both inputs are consumed before the first output is written, so the compiler may share
       registers between them. */
    __asm__ volatile("mthi %2\n\tmtlo %3\n\tmfhi %0\n\tmflo %1"
                     : "=r"(hi), "=r"(lo) : "r"(opaque(0x1111)), "r"(opaque(0x2222)));
    CHECK(1, 0x1111, hi);
    CHECK(2, 0x2222, lo);
    return 0;
}
