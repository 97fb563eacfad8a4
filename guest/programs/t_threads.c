/* ChangeThread between the boot thread and a second thread: each switch
 * saves the running thread's registers in its TCB and resumes the other at
 * its caller. */
#include "tb.h"

#define MAIN_THREAD 0xFF000000u
#define ROUNDS 5

static volatile u32 worker_runs;
static volatile u32 trail[2 * ROUNDS + 1];
static volatile u32 trail_len;

static void note(u32 who) { trail[trail_len++] = who; }

static void worker(void)
{
    for (;;) {
        worker_runs++;
        note(2);
        bios_change_thread(MAIN_THREAD);
    }
}

int t_threads(void)
{
    u32 h = bios_open_thread((u32)worker, 0x801F0000, 0);
    CHECK(1, 0xFF000001, h);
    /* Values in callee-saved registers survive the round trips. */
    register u32 keep __asm__("s3") = opaque(0x5EED5EED);
    CHECK(2, 1, bios_change_thread(MAIN_THREAD)); /* to itself: no effect */
    for (u32 i = 0; i < ROUNDS; i++) {
        note(1);
        bios_change_thread(h);
    }
    __asm__ volatile("" : "+r"(keep));
    CHECK(3, 0x5EED5EED, keep);
    CHECK(4, ROUNDS, worker_runs);
    CHECK(5, 2 * ROUNDS, trail_len);
    u32 alternates = 1;
    for (u32 i = 0; i < 2 * ROUNDS; i++)
        if (trail[i] != (i & 1 ? 2u : 1u))
            alternates = 0;
    CHECK(6, 1, alternates);
    CHECK(7, 1, bios_close_thread(h));
    return 0;
}
