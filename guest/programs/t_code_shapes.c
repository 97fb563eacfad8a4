/* Shapes real code has that plain C test programs rarely produce: dense
   switches compiled to jump tables (here and in the kernel) and hand-written
   assembly that branches into delay slots. */
#include "dense_switch.h"
#include "tb.h"

u32 slot_of_return(u32 a0);
u32 slot_of_branch(u32 a0);
u32 slot_cross(void);
u32 slot_tail(u32 a0);
u32 reloc_switch(u32 a0);
u32 computed_jump(void);

__attribute__((noinline)) static u32 dense(u32 op, u32 a) { return tb_dense_switch(op, a); }

/* dense(op, 0x37 + op) for op 0..11 and the kernel's switch on
   0x1234 + op for op 0..9, worked out by hand. */
static const u32 dense_expected[12] = {0x38, 0xA8, 0x6C, 0xE8, 0x34, 0xFFFFFFC3,
                                       0x1E, 0x13E, 0xF81, 0x49, 0xDEAD, 0xDEAD};
static const u32 kernel_expected[10] = {0x1235, 0x369F, 0x1263, 0x48DC, 0x1231,
                                        0xFFFFEDC6, 0x91D, 0x133B, 0x14C7E10, 0x39};

/* Cases that start at 100: the index is rebased before the bound. */
__attribute__((noinline)) static u32 offset_cases(u32 v, u32 *trail)
{
    switch (v) {
    case 100: *trail += 1; return 10;
    case 101: *trail += 2; return 20;
    case 102: *trail *= 3; return 30;
    case 103: *trail ^= 4; return 40;
    case 104: *trail -= 5; return 50;
    case 105: *trail |= 0x60; return 60;
    case 106: *trail <<= 1; return 70;
    default: return 0;
    }
}

int t_code_shapes(void)
{
    for (u32 op = 0; op < 12; op++)
        CHECK(0x100 + op, dense_expected[op], dense(opaque(op), opaque(0x37 + op)));
    u32 trail = 1, sum = 0;
    for (u32 v = 98; v < 109; v++) sum += offset_cases(opaque(v), &trail);
    CHECK(0x200, 280, sum);
    /* 1 +1 =2, +2 =4, *3 =12, ^4 =8, -5 =3, |0x60 =0x63, <<1 =0xC6 */
    CHECK(0x201, 0xC6, trail);
    /* The kernel's own switch, run as translated kernel code. */
    for (u32 op = 0; op < 10; op++)
        CHECK(0x300 + op, kernel_expected[op], bios_switch(op, 0x1234 + op));
    CHECK(0x30A, 0xDEAD, bios_switch(10, 1));
    CHECK(0x400, 0x103, slot_of_return(1));
    CHECK(0x401, 0x23, slot_of_return(0));
    CHECK(0x402, 1 + 17 * 2, slot_of_branch(2));
    CHECK(0x403, 1 + 17 * 5, slot_of_branch(5));
    CHECK(0x404, 0x47, slot_cross());
    CHECK(0x405, 0x4A, slot_tail(9));
    for (u32 v = 0; v < 4; v++)
        CHECK(0x500 + v, v < 3 ? 0x10 * (v + 1) : 0, reloc_switch(opaque(v)));
    CHECK(0x600, 0x77, computed_jump());
    return 0;
}
