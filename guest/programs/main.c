/* Program selection and the verdict block. */
#include "tb.h"

#define RESULT(off) REG32(0x80000000u + TB_MAILBOX_PHYS + TB_RESULT_OFF + (off))

static u32 checks, failed;

void tb_check(u32 id, u32 expected, u32 actual)
{
    checks++;
    if (expected != actual && !failed) {
        failed = 1;
        RESULT(TBR_FAILED_CHECK) = id;
        RESULT(TBR_EXPECTED) = expected;
        RESULT(TBR_ACTUAL) = actual;
    }
}

u32 tb_wait_vblanks(u32 n)
{
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    u32 start = bios_irq_count(0);
    u32 spins = 0;
    while (bios_irq_count(0) < start + n && spins < 10000000)
        spins++;
    I_MASK = 0;
    return spins;
}

typedef int (*program_fn)(void);
static const program_fn programs[] = {
    0, t_arith, t_branch, t_loads, t_muldiv, t_exceptions, t_critical,
    t_threads, t_vblank, t_root_counters, t_dma, t_wrong, t_bench, t_display, t_spu,
    t_sio, t_pad_input,
    t_audio, t_irq_loop, t_wedge,
};

int tb_main(u32 select)
{
    RESULT(TBR_PROGRAM) = select;
    if (select == 0 || select >= sizeof programs / sizeof programs[0]) {
        CHECK(0xFFFF, 1, 0);
    } else {
        programs[select]();
    }
    RESULT(TBR_CHECKS) = checks;
    RESULT(TBR_VERDICT) = (failed || checks == 0) ? TB_FAIL : TB_PASS;
    RESULT(TBR_MAGIC) = TB_MAGIC;
    bios_puts(failed ? "tb: FAIL" : "tb: PASS");
    return (int)failed;
}
