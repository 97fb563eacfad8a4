/* A long compute loop for the speed benchmarks, checked against its sum.
 * The mailbox parameter picks the number of rounds (0: the default), so a
 * benchmark can run two lengths and subtract everything but the loop. */
#include "tb.h"
#include "bench_loop.h"

#define ROUNDS 600

static u32 table[BENCH_LOOP_WORDS];

int t_bench(void)
{
    u32 rounds = REG32(0x80000000u + TB_MAILBOX_PHYS + TB_PARAM_OFF);
    if (rounds == 0)
        rounds = ROUNDS;
    bench_loop(table, rounds, opaque(1));
    u32 sum = 0;
    for (u32 i = 0; i < BENCH_LOOP_WORDS; i++)
        sum += table[i];
    CHECK(1, 1, sum != 0);
    return 0;
}
