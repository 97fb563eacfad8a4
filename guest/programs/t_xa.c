/* CD audio programs.
 *
 * XA: with the SPU taking CD audio, the program selects file 1,
 * channel 0 of the XA disc's TONE.XA, sets XA-ADPCM at double speed and
 * reads from its first sector. Every eighth sector is that channel's audio
 * and goes to the SPU; the others belong to other channels and are dropped;
 * none reaches the program as data. The host harness captures the mix and
 * finds the tone.
 *
 * CD-DA: the program plays the same disc's audio track to its end, the
 * disc's last: the drive stops with a data-end interrupt. */
#include "tb.h"

#define CD_STATUS (*(volatile u8 *)0xBF801800)
#define CD_CMD (*(volatile u8 *)0xBF801801)
#define CD_PARAM (*(volatile u8 *)0xBF801802)
#define CD_REQ (*(volatile u8 *)0xBF801803)

#define SPU(off) REG16(0xBF801C00 + (off))
#define MAIN_L SPU(0x180)
#define MAIN_R SPU(0x182)
#define CD_VOL_L SPU(0x1B0)
#define CD_VOL_R SPU(0x1B2)
#define SPUCNT SPU(0x1AA)

enum { INT_COMPLETE = 2, INT_ACK = 3, INT_DATA_END = 4 };

static u8 last_stat;

static u32 cd_flag(void)
{
    CD_STATUS = 1;
    u32 f = CD_REQ & 7;
    CD_STATUS = 0;
    return f;
}

/* The next interrupt: its type (0 after a long wait), its first response
 * byte kept, acknowledged. */
static u32 cd_wait(void)
{
    u32 spins = 0;
    u32 f;
    while ((f = cd_flag()) == 0 && spins < 3000000)
        spins++;
    if (f == 0)
        return 0;
    u32 n = 0;
    while (CD_STATUS & 0x20) {
        u8 b = CD_CMD;
        if (n++ == 0)
            last_stat = b;
    }
    CD_STATUS = 1;
    CD_REQ = 0x1F;
    CD_STATUS = 0;
    return f;
}

static u32 cd_command(u8 cmd, const u8 *params, u32 n)
{
    CD_STATUS = 0;
    for (u32 i = 0; i < n; i++)
        CD_PARAM = params[i];
    CD_CMD = cmd;
    return cd_wait();
}

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | (v % 10)); }

static void spu_takes_cd_audio(void)
{
    SPUCNT = 0xC001; /* on, unmuted, CD audio in */
    MAIN_L = 0x3FFF;
    MAIN_R = 0x3FFF;
    CD_VOL_L = 0x7FFF;
    CD_VOL_R = 0x7FFF;
}

int t_xa(void)
{
    spu_takes_cd_audio();

    const u8 filter[2] = {1, 0};
    const u8 mode[1] = {0xC8}; /* double speed, XA-ADPCM, XA filter */
    const u32 p = TB_XA_LBA + 150;
    const u8 loc[3] = {bcd(p / 4500), bcd(p / 75 % 60), bcd(p % 75)};
    CHECK(1, INT_ACK, cd_command(0x0D, filter, 2));
    CHECK(2, INT_ACK, cd_command(0x0E, mode, 1));
    CHECK(3, INT_ACK, cd_command(0x02, loc, 3));
    CHECK(4, INT_ACK, cd_command(0x1B, 0, 0)); /* ReadS */

    /* 0.75 s: about 110 of the file's 128 sectors. */
    tb_wait_vblanks(45);
    CHECK(5, 0, cd_flag()); /* no sector came as data */
    CHECK(6, INT_ACK, cd_command(0x01, 0, 0));
    CHECK(7, 0x22, last_stat & 0x22); /* motor on, reading */
    CHECK(8, INT_ACK, cd_command(0x09, 0, 0));
    CHECK(9, INT_COMPLETE, cd_wait());
    tb_wait_vblanks(4); /* the SPU plays the emptied ring: silence */
    return 0;
}

int t_cdda(void)
{
    spu_takes_cd_audio();
    const u8 mode[1] = {0x01}; /* CD-DA */
    const u8 track[1] = {bcd(TB_CDDA_TRACK)};
    CHECK(1, INT_ACK, cd_command(0x0E, mode, 1));
    CHECK(2, INT_ACK, cd_command(0x03, track, 1));
    CHECK(3, 0x80, last_stat & 0x80); /* playing */

    /* TB_CDDA_SECTORS at 75 a second, and a margin. */
    tb_wait_vblanks(TB_CDDA_SECTORS * 60 / 75 + 12);
    CHECK(4, INT_DATA_END, cd_wait());
    CHECK(5, 0, last_stat & 0x80); /* no longer playing */
    tb_wait_vblanks(4); /* the SPU plays what is left: then silence */
    return 0;
}
