/* Vblank interrupts taken inside a tight loop: a fixed amount of work spans
 * several frames with interrupts on, so the BIOS's vblank handler lands in
 * the loop's blocks. Nothing that depends on where exactly it landed stays
 * in RAM: with precise slicing on and off the machine ends alike. */
#include "tb.h"

#define LOOP_ROUNDS 400000u

static volatile u32 result;

int t_vblank_loop(void)
{
    u32 start = bios_irq_count(0);
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    u32 sum = 0;
    for (u32 i = 0; i < LOOP_ROUNDS; i++)
        sum = sum * 33u + (i ^ (sum >> 7));
    I_MASK = 0;
    u32 taken = bios_irq_count(0) - start;
    result = sum;
    /* The same sum with interrupts off, for comparison. */
    u32 ref = 0;
    for (u32 i = 0; i < LOOP_ROUNDS; i++)
        ref = ref * 33u + (i ^ (ref >> 7));
    CHECK(1, ref, result);
    CHECK(2, 1, taken >= 2); /* the loop spanned vblanks */
    return 0;
}
