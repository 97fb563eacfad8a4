/* ALU instructions on values the compiler cannot fold. */
#include "tb.h"

static u32 add_asm(u32 a, u32 b)
{
    u32 r;
    __asm__("add %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return r;
}
static u32 sub_asm(u32 a, u32 b)
{
    u32 r;
    __asm__("sub %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return r;
}
static u32 addi_asm(u32 a)
{
    u32 r;
    __asm__("addi %0, %1, -32768" : "=r"(r) : "r"(a));
    return r;
}
static u32 nor_asm(u32 a, u32 b)
{
    u32 r;
    __asm__("nor %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return r;
}
static u32 write_r0(u32 a)
{
    u32 r;
    /* A write to r0 is dropped; r0 still reads 0 afterwards. */
    __asm__("addu $0, %1, %1\n\tmove %0, $0" : "=r"(r) : "r"(a));
    return r;
}

int t_arith(void)
{
    u32 a = opaque(0x7FFFFFF0), b = opaque(0x0000000F), m = opaque(0xFFFFFFFF);
    CHECK(1, 0x7FFFFFFF, add_asm(a, b));
    CHECK(2, 0x7FFFFFE1, sub_asm(a, b));
    CHECK(3, 0x7FFF7FF0, addi_asm(a));
    CHECK(4, 0x80000000, a + b + opaque(1)); /* ADDU wraps without a trap */
    CHECK(5, 0x0000000E, opaque(0xFFFFFFFE) & b);
    CHECK(6, 0x7FFFFFFF, a | b);
    CHECK(7, 0x80000000, nor_asm(a, b));
    CHECK(8, 0x7FFFFFFF, a ^ b);
    CHECK(9, 1, (s32)m < (s32)b);        /* SLT: -1 < 15 */
    CHECK(10, 0, m < b);                 /* SLTU: 0xFFFFFFFF < 15 is false */
    CHECK(11, 1, (s32)opaque(-5) < -4);  /* SLTI */
    CHECK(12, 1, opaque(3) < 0xFFFFFFF0u); /* SLTIU with a sign-extended immediate */
    CHECK(13, 0xFFFFFFF8, (u32)((s32)opaque(0x80000000) >> 28));
    CHECK(14, 0x00000008, opaque(0x80000000) >> 28);
    CHECK(15, 0xF0000000, opaque(0x0F) << 28);
    u32 s = opaque(36); /* variable shifts use the low five bits */
    CHECK(16, 0x000000F0, opaque(0x0F) << (s & 31));
    CHECK(17, 0xF8000000, (u32)((s32)opaque(0x80000000) >> (opaque(4))));
    CHECK(18, 0x12345678, (opaque(0x1234) << 16) | opaque(0x5678));
    CHECK(19, 0, write_r0(a));
    CHECK(20, 0xFFFF8000, opaque(0) + (u32)(s32)(s16)opaque(0x8000));
    return 0;
}
