/* Host input end to end: player 1 owns a virtual SDL game controller that
 * the harness moves whenever this program asks for the next phase; the pad
 * sampling of each vblank puts it into pad 1, which this program reads with
 * analog polls through the serial port. */
#include "tb.h"

#define PHASE REG32(0x80000000u + TB_MAILBOX_PHYS + TB_PAD_PHASE_OFF)

static const u8 poll[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
static volatile u8 answers[9];

/* Asks for a phase and polls once per vblank until the buttons read `want`;
 * 0 when they never do. */
static u32 phase(u32 n, u32 want)
{
    PHASE = n;
    for (u32 i = 0; i < 60; i++) {
        tb_wait_vblanks(1);
        I_MASK = 0x81; /* the wait leaves only vblank on, then nothing */
        sio_exchange(CTRL_SELECT_PORT1, poll, answers, 9);
        if ((answers[3] | (u32)answers[4] << 8) == want)
            return 1;
    }
    return 0;
}

int t_pad_input(void)
{
    I_STAT = ~0x81u;
    I_MASK = 0x81;
    set_sr(get_sr() | 0x401);
    JOY_MODE = 0x000D;
    JOY_BAUD = 0x0088;

    CHECK(1, 1, phase(1, TB_PAD_PHASE1_BUTTONS)); /* Cross, left stick right, right stick up */
    CHECK(2, 0x73, answers[1]);                    /* an analog pad */
    CHECK(3, 0x5A, answers[2]);
    CHECK(4, 0x80, answers[5]); /* RX */
    CHECK(5, 0x00, answers[6]); /* RY */
    CHECK(6, 0xFF, answers[7]); /* LX */
    CHECK(7, 0x80, answers[8]); /* LY */
    CHECK(8, 1, phase(2, TB_PAD_PHASE2_BUTTONS)); /* Circle and L2 (a trigger), sticks centred */
    CHECK(9, 0x80, answers[6]);
    CHECK(10, 0x80, answers[7]);
    CHECK(11, 8, sio_acks); /* every byte but the last */
    PHASE = 0;
    I_MASK = 0;
    return 0;
}
