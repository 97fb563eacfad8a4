/* Program selection and the verdict block. */
#include "tb.h"

#define RESULT(off) REG32(0x80000000u + TB_MAILBOX_PHYS + TB_RESULT_OFF + (off))
#define RC_COUNT(n) REG32(0xBF801100 + 0x10 * (n))
#define RC_MODE(n) REG32(0xBF801104 + 0x10 * (n))

static u32 checks, failed;
static u32 kept; /* the block holds a failure's details */

void tb_check(u32 id, u32 expected, u32 actual)
{
    checks++;
    if (expected != actual && !failed) {
        failed = 1;
        if (kept)
            return;
        kept = 1;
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

/* Sends the ordering table at head through GPU DMA channel 2 (linked-list
 * mode) and waits for it: 1 when the channel went idle. */
u32 tb_gpu_list_dma(const volatile void *head)
{
    REG32(0xBF8010F0) |= 0x00000800;          /* DPCR: channel 2 on */
    REG32(0xBF8010A0) = (u32)head;
    REG32(0xBF8010A4) = 0;
    REG32(0xBF8010A8) = 0x01000401;
    u32 spins = 0;
    while ((REG32(0xBF8010A8) & 0x01000000) && spins < 100000)
        spins++;
    return (REG32(0xBF8010A8) & 0x01000000) == 0;
}

typedef int (*program_fn)(void);
static const program_fn programs[] = {
    0, t_arith, t_branch, t_loads, t_muldiv, t_exceptions, t_critical,
    t_threads, t_vblank, t_root_counters, t_dma, t_wrong, t_bench, t_display, t_spu,
    t_sio, t_pad_input,
    t_audio, t_irq_loop, t_mdec, t_xa, t_vblank_loop,
    t_code_shapes, t_ram_code,
    t_selfcheck,
    t_pgxp, t_pgxp_quad,
    t_wedge,
    t_widescreen,
    t_overlay,
    t_testcard,
    t_xlate,
    t_bad_call,
    t_slice_calls,
    t_cdda,
};
#define PROGRAM_COUNT (sizeof programs / sizeof programs[0])

static void finish(u32 verdict_failed)
{
    RESULT(TBR_CHECKS) = checks;
    RESULT(TBR_VERDICT) = (verdict_failed || checks == 0) ? TB_FAIL : TB_PASS;
    RESULT(TBR_MAGIC) = TB_MAGIC;
    bios_puts(verdict_failed ? "tb: FAIL" : "tb: PASS");
}

/* Guest cycles between two vblank interrupts, averaged over two frames:
 * counter 2 at system clock / 8, polled far more often than it wraps. */
static u32 frame_cycles(void)
{
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    RC_MODE(2) = 0x0200;
    u32 start = bios_irq_count(0);
    while (bios_irq_count(0) == start) {
    }
    u32 eighths = 0, last = RC_COUNT(2) & 0xFFFF;
    while (bios_irq_count(0) < start + 3) {
        u32 now = RC_COUNT(2) & 0xFFFF;
        eighths += (now - last) & 0xFFFF;
        last = now;
    }
    I_MASK = 0;
    RC_MODE(2) = 0;
    return eighths * 8 / 2;
}

/* Every program meant to pass on its own (not the deliberately wrong one,
 * not the benchmark loop, not the serial-port and pad-input ones, whose pad
 * buttons the harness holds, not the XA and CD-DA ones, which need their
 * own disc, not the test card, which is there to be looked at, not the text
 * translation one, whose table the harness loads), each with fresh checks;
 * the block keeps the first failure. */
static int run_all(void)
{
    u32 run = 0, passed = 0, first_failed = 0, total_checks = 0;
    for (u32 p = 1; p < PROGRAM_COUNT; p++) {
        if (p == TBP_WRONG || p == TBP_BENCH || p == TBP_SIO || p == TBP_PAD_INPUT || p == TBP_XA ||
            p == TBP_CDDA || p == TBP_WEDGE || p == TBP_TESTCARD || p == TBP_XLATE ||
            p == TBP_BAD_CALL)
            continue;
        checks = 0;
        failed = 0;
        programs[p]();
        run++;
        if (checks != 0 && !failed) {
            passed++;
        } else if (!first_failed) {
            first_failed = p;
            RESULT(TBR_PROGRAM) = p;
        }
        total_checks += checks;
    }
    checks = total_checks;
    RESULT(TBR_FRAME_CYCLES) = frame_cycles();
    RESULT(TBR_RUN) = run;
    RESULT(TBR_PASSED) = passed;
    finish(first_failed != 0);
    return (int)(run - passed);
}

int tb_main(u32 select)
{
    RESULT(TBR_PROGRAM) = select;
    if (select == 0)
        return run_all();
    if (select >= PROGRAM_COUNT)
        CHECK(0xFFFF, 1, 0);
    else
        programs[select]();
    finish(failed);
    return (int)failed;
}

/* Entry of the idle executable: vblanks keep coming and nothing ends, so a
 * host can be watched (and closed) while the guest runs. */
void tb_idle(void)
{
    I_MASK = 1;
    set_sr(get_sr() | 0x401);
    for (;;)
        bios_irq_count(0);
}

/* The display program's frame, left on screen until the host is closed:
   the picture the presenters are compared on. */
void tb_frame(void)
{
    t_display();
    tb_idle();
}
