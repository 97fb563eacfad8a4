/* Exceptions delivered to the BIOS handler: a SYSCALL request the runtime
 * does not handle itself (exception 8, resumed after the SYSCALL), and an
 * interrupt whose handler calls back into the program. */
#include "tb.h"

static volatile u32 callback_lines;
static volatile u32 callback_calls;

static void on_vblank(u32 line)
{
    callback_lines |= 1u << line;
    callback_calls++;
}

int t_exceptions(void)
{
    u32 before = bios_syscall_count();
    CHECK(1, 0x21, tb_syscall(0x20, 0));   /* handler answers a0 + 1 */
    CHECK(2, 0x31, tb_syscall(0x30, 0));
    CHECK(3, before + 2, bios_syscall_count());

    bios_set_irq_callback(0, on_vblank);
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    u32 spins = 0;
    while (callback_calls < 2 && spins < 2000000)
        spins++;
    bios_set_irq_callback(0, 0);
    CHECK(4, 1, callback_calls >= 2);
    CHECK(5, 1, callback_lines);
    return 0;
}
