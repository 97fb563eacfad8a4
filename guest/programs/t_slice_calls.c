/* A call in every round of a loop, with interrupts off: under precise
 * slicing no interrupt ever ends a slice, so each one has to end where
 * control reaches the entry of a translated function (the call). */
#include "tb.h"

u32 __attribute__((noinline, noclone)) t_slice_step(u32 v, u32 i)
{
    return v * 33u + (i ^ (v >> 7));
}

int t_slice_calls(void)
{
    u32 mask = I_MASK;
    u32 sr = get_sr();
    I_MASK = 0;
    set_sr(sr & ~1u);
    u32 v = 0;
    for (u32 i = 0; i < TB_SLICE_ROUNDS; i++)
        v = t_slice_step(v, i);
    set_sr(sr);
    I_MASK = mask;
    u32 ref = 0;
    for (u32 i = 0; i < TB_SLICE_ROUNDS; i++)
        ref = ref * 33u + (i ^ (ref >> 7));
    CHECK(1, ref, v);
    return 0;
}
