/* A long compute loop for the speed benchmark: a generator over a table
 * with loads, stores, multiplies and branches, checked against its sum. */
#include "tb.h"

#define WORDS 1024
#define ROUNDS 600

static u32 table[WORDS];

int t_bench(void)
{
    u32 acc = opaque(1);
    for (u32 round = 0; round < ROUNDS; round++) {
        for (u32 i = 0; i < WORDS; i++) {
            acc = acc * 1664525u + 1013904223u + table[i];
            table[i] = acc ^ (acc >> 7);
        }
    }
    u32 sum = 0;
    for (u32 i = 0; i < WORDS; i++)
        sum += table[i];
    CHECK(1, 1, sum != 0);
    return 0;
}
