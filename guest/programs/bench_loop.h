/* The compute loop of the speed benchmark: a generator over a table with
 * loads, stores, multiplies and branches. Plain C, so that the host can
 * build the very same loop natively as the ceiling the guest is measured
 * against (bench/loop_ceiling.cpp). */
#ifndef KORVALITH_GUEST_BENCH_LOOP_H
#define KORVALITH_GUEST_BENCH_LOOP_H

#define BENCH_LOOP_WORDS 1024

static inline unsigned int bench_loop(unsigned int *table, unsigned int rounds, unsigned int acc)
{
    for (unsigned int round = 0; round < rounds; round++) {
        for (unsigned int i = 0; i < BENCH_LOOP_WORDS; i++) {
            acc = acc * 1664525u + 1013904223u + table[i];
            table[i] = acc ^ (acc >> 7);
        }
    }
    return acc;
}

#endif
