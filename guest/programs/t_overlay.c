/* A routine the CPU copies to a fixed place in RAM above the program and
   calls, as a game calls code it loaded: the dispatcher runs it through
   the interpreter, or natively when an overlay library of the same routine
   is loaded. With a parameter it goes on calling the routine
   TB_OVERLAY_CALLS_PER_FRAME times a frame for at most that many frames,
   so the host can capture it and bring a native overlay in while it runs. */
#include "tb.h"

static const u32 routine[] = {TB_OVERLAY_ROUTINE};
u32 ovl_buf[32] = {1};

typedef u32 (*routine_fn)(u32 a, u32 b, u32 *buf);

int t_overlay(void)
{
    volatile u32 *dst = (volatile u32 *)(0x80000000u + TB_OVERLAY_ROUTINE_PHYS);
    for (u32 i = 0; i < TB_OVERLAY_ROUTINE_WORDS; i++)
        dst[i] = routine[i];
    routine_fn fn = (routine_fn)(0x80000000u + TB_OVERLAY_ROUTINE_PHYS);
    u32 sum = 0;
    for (u32 i = 0; i < 8; i++)
        sum += fn(i, 3 * i + 1, ovl_buf + (i & 3));
    /* v0 = (4i + 1) * 2 summed over i = 0..7 */
    CHECK(1, 240, sum);
    CHECK(2, 58, ovl_buf[16 + 3]);
    CHECK(3, 34, ovl_buf[16 + 0]);

    u32 frames = REG32(0x80000000u + TB_MAILBOX_PHYS + TB_PARAM_OFF);
    volatile u32 *stop = (volatile u32 *)(0x80000000u + TB_MAILBOX_PHYS + TB_OVERLAY_STOP_OFF);
    u32 got = 0, want = 0, f = 0;
    for (; f < frames && *stop == 0; f++) {
        for (u32 k = 0; k < TB_OVERLAY_CALLS_PER_FRAME; k++) {
            u32 a = opaque((f + k) & 15), b = opaque((f * 3 + k) & 31);
            got += fn(a, b, ovl_buf + ((f + k) & 3));
            want += (a + b) * 2;
        }
        tb_wait_vblanks(1);
    }
    *stop = 0;
    REG32(0x80000000u + TB_MAILBOX_PHYS + TB_OVERLAY_RAN_OFF) = f;
    CHECK(4, want, got);
    return 0;
}
