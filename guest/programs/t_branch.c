/* Branches, jumps and delay slots. */
#include "tb.h"

u32 br_taken_slot(void);
u32 br_not_taken_slot(void);
u32 br_operand_before_slot(u32 a0);
u32 br_link_not_taken(void);
u32 br_loop(u32 n);
u32 br_compares(s32 v);
u32 br_jalr_rd(void);
u32 br_shared_outer(void);
u32 br_shared_inner(void);
u32 br_call_inner(void);

int t_branch(void)
{
    CHECK(1, 3, br_taken_slot());
    CHECK(2, 0x13, br_not_taken_slot());
    CHECK(3, 7, br_operand_before_slot(5));
    CHECK(4, 0, br_link_not_taken());
    CHECK(5, 3 * 11, br_loop(10));
    /* Across -1, 0 and 1, bit 1 is expected only for the negative value, 2 for zero or below, 4
       for zero or above, 8 only for the positive one. */
    CHECK(6, 1 | 2, br_compares(-1));
    CHECK(7, 2 | 4, br_compares(0));
    CHECK(8, 4 | 8, br_compares(1));
    CHECK(9, 0x55, br_jalr_rd());
    CHECK(10, 0x101, br_shared_outer());
    CHECK(11, 0x201, br_call_inner());
    /* Not a verdict: tb_main and run_all discard this value and judge by the failed flag and check
       count. */
    return 0;
}
