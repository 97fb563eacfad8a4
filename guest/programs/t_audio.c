/* Host audio output: a sine tone keyed on and off for about 2.4 s of guest
 * time, with the SPU interrupt enable set in every other round so that the
 * host pump also runs on the 768-cycle grid (the interrupt address is one
 * nothing touches). The host harness plays it through the output ring, or
 * captures it with the float shadow mix switched on. */
#include "spu_regs.h"

#define ROUNDS 8
#define ON_VBLANKS 12
#define OFF_VBLANKS 6

/* One block that loops on itself (flags: loop start, repeat, loop end):
 * 28 samples of 7 x sin(2 pi k / 28) at shift 0. */
static const u16 sine[8] = {0x0700, 0x4320, 0x7765, 0x4567, 0xE023, 0xABCD, 0xA999, 0xEDCB};

void spu_sine_voice0(void)
{
    SPUCNT = 0x8000;
    XFER_ADDR = 0x3000 >> 3;
    for (u32 i = 0; i < 8; i++)
        XFER_DATA = sine[i];

    /* 787.5 Hz, fast attack, sustain held, release over ~2048 frames. */
    MAIN_L = 0x3FFF;
    MAIN_R = 0x3FFF;
    VOICE0(0x0) = 0x3FFF;
    VOICE0(0x2) = 0x3FFF;
    VOICE0(0x4) = 0x0800;
    VOICE0(0x6) = 0x3000 >> 3;
    VOICE0(0x8) = 0x00FF;
    VOICE0(0xA) = 0x1FCA;
}

int t_audio(void)
{
    I_MASK = 0;
    spu_sine_voice0();
    IRQ_ADDR = 0x7FFF8 >> 3;

    for (u32 r = 0; r < ROUNDS; r++) {
        SPUCNT = (r & 1) ? 0x8040 : 0x8000;
        CHECK(1 + r, (r & 1) ? 0x40 : 0, SPUCNT & 0x40);
        KON = 1;
        tb_wait_vblanks(ON_VBLANKS);
        CHECK(10 + r, 1, ENDX & 1); /* the looping block plays */
        CHECK(20 + r, 32759, VOICE0(0xC));
        KOFF = 1;
        tb_wait_vblanks(OFF_VBLANKS);
        CHECK(30 + r, 0, VOICE0(0xC)); /* released to silence */
    }
    CHECK(40, 0, SPUSTAT & 0x40); /* nothing reached the interrupt address */
    SPUCNT = 0x8000;
    return 0;
}
