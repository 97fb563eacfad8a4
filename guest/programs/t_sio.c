/* Serial port: a digital pad poll, then a memory-card sector written and
 * read back, byte by byte through JOY_DATA, JOY_STAT and JOY_CTRL with the
 * acknowledge interrupt 7 (no BIOS card functions). */
#include "tb.h"

static volatile u8 answers[160];
static u8 sector[128];

/* One selection; answers[] holds what came back. */
static void exchange(const u8 *out, u32 n)
{
    sio_exchange(CTRL_SELECT_PORT1, out, answers, n);
}

static u8 card_cmd[140];

int t_sio(void)
{
    I_STAT = ~0x80u;
    I_MASK = 0x80;
    set_sr(get_sr() | 0x401);
    JOY_MODE = 0x000D;
    JOY_BAUD = 0x0088;

    static const u8 poll[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    exchange(poll, 5);
    CHECK(1, 0xFF, answers[0]);
    CHECK(2, 0x41, answers[1]);
    CHECK(3, 0x5A, answers[2]);
    CHECK(4, TB_PAD0_BUTTONS & 0xFF, answers[3]);
    CHECK(5, TB_PAD0_BUTTONS >> 8, answers[4]);
    CHECK(6, 4, sio_acks); /* every byte but the last */
    CHECK(7, 0, sio_last_ack);

    const u8 msb = TB_CARD_SECTOR >> 8, lsb = TB_CARD_SECTOR & 0xFF;
    const u8 sum = card_write_command(card_cmd);
    exchange(card_cmd, CARD_WRITE_BYTES);
    CHECK(10, 0x08, answers[1]); /* FLAG: no write yet */
    CHECK(11, 0x5A, answers[2]);
    CHECK(12, 0x5D, answers[3]);
    CHECK(13, msb, answers[5]);
    CHECK(14, lsb, answers[6]);
    CHECK(15, 0x5C, answers[135]);
    CHECK(16, 0x5D, answers[136]);
    CHECK(17, 'G', answers[137]);
    CHECK(18, 137, sio_acks);

    card_read_command(card_cmd);
    exchange(card_cmd, CARD_READ_BYTES);
    CHECK(20, 0x00, answers[1]); /* FLAG cleared by the write */
    CHECK(21, 0x5C, answers[6]);
    CHECK(22, 0x5D, answers[7]);
    CHECK(23, msb, answers[8]);
    CHECK(24, lsb, answers[9]);
    u32 same = 1;
    for (u32 i = 0; i < 128; i++) {
        sector[i] = answers[10 + i];
        if (sector[i] != TB_CARD_BYTE(i))
            same = 0;
    }
    CHECK(25, 1, same);
    CHECK(26, sum, answers[138]);
    CHECK(27, 'G', answers[139]);
    CHECK(28, 139, sio_acks);
    CHECK(29, 0, sio_last_ack);
    return 0;
}
