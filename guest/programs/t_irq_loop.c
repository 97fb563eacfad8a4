/* An interrupt taken inside a long loop: root counter 2 raises its target
 * interrupt some 8000 cycles after the start, and the loop ends early only
 * when the interrupt is delivered while it spins. Interpreted, the loop's
 * bound is far below the interpreter's instruction guard, so only the
 * interrupt checks at its taken branches can deliver it in time. */
#include "tb.h"

#define RC_MODE(n) REG32(0xBF801104 + 0x10 * (n))
#define RC_TARGET(n) REG32(0xBF801108 + 0x10 * (n))

static volatile u32 spins;
static volatile u32 taken_at; /* spins when the handler ran, plus one */

static void on_timer(u32 line)
{
    (void)line;
    if (!taken_at)
        taken_at = spins + 1;
}

int t_irq_loop(void)
{
    bios_set_irq_callback(6, on_timer);
    spins = 0;
    taken_at = 0;
    RC_TARGET(2) = 1000;
    RC_MODE(2) = 0x0258; /* reset at target, IRQ at target, repeat, clock/8 */
    I_STAT = ~0x40u;
    I_MASK = 0x40;
    set_sr(get_sr() | 0x401);
    while (!taken_at && spins < 40000)
        spins++;
    I_MASK = 0;
    RC_MODE(2) = 0;
    bios_set_irq_callback(6, 0);
    CHECK(1, 1, taken_at != 0);    /* the loop saw the interrupt */
    CHECK(2, 1, taken_at < 20000); /* soon after it was due */
    /* Where exactly it came depends on where the checks sit: nothing of
     * that stays in RAM. */
    spins = 0;
    taken_at = 0;
    return 0;
}
