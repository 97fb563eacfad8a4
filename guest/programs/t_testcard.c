/* The test card: a scene a person can look at to see the machine work.
 * Colour bars and a triangle (flat), a shaded quad (Gouraud), a checker
 * texture on a rectangle and a quad (textured), a cube the GTE turns one
 * step a frame; the pad's buttons as lamps, a tone on the SPU while Cross
 * is held, the frame and vblank counts as digits, and a memory-card sector
 * written and read back (a green lamp when it came back intact, red when
 * not). Frames are drawn into one of two buffers and shown at the vblank,
 * so a presenter never sees half a frame. */
#include "spu_regs.h"

#define GP0 REG32(0xBF801810)
#define GP1 REG32(0xBF801814)
#define MTC2(n, v) __asm__ volatile("mtc2 %0, $" #n : : "r"(v))
#define CTC2(n, v) __asm__ volatile("ctc2 %0, $" #n : : "r"(v))
#define MFC2(n, v) __asm__ volatile("mfc2 %0, $" #n : "=r"(v))

#define TEX_X 640
#define TEX_PAGE (0x100 | (TEX_X / 64)) /* 15-bit direct, base (640, 0) */
#define PAD_CROSS 0x4000

/* sin(2 pi k / 64) in 4.12. */
static const s16 kSin[64] = {
    0,     401,   799,   1189,  1567,  1931,  2276,  2598,  2896,  3166,  3406,  3612,  3784,
    3920,  4017,  4076,  4096,  4076,  4017,  3920,  3784,  3612,  3406,  3166,  2896,  2598,
    2276,  1931,  1567,  1189,  799,   401,   0,     -401,  -799,  -1189, -1567, -1931, -2276,
    -2598, -2896, -3166, -3406, -3612, -3784, -3920, -4017, -4076, -4096, -4076, -4017, -3920,
    -3784, -3612, -3406, -3166, -2896, -2598, -2276, -1931, -1567, -1189, -799,  -401};

/* Digits 0-9, 3 x 5 cells, top row in the high bits. */
static const u16 kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x72CF, 0x5BC9,
                                0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

/* Cube faces by corner (bit 0 x, bit 1 y, bit 2 z), in the GPU's quad order. */
static const u8 kFaces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 2, 4, 6},
                                {1, 3, 5, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}};

static volatile u8 answers[160];
static u8 card_cmd[140];

static u32 vtx(s32 x, s32 y) { return ((u32)x & 0xFFFF) | ((u32)y << 16); }

static void rect(u32 rgb, s32 x, s32 y, s32 w, s32 h)
{
    GP0 = 0x60000000 | rgb;
    GP0 = vtx(x, y);
    GP0 = vtx(w, h);
}

static void number(u32 rgb, s32 x, s32 y, u32 n)
{
    for (s32 d = 4; d >= 0; d--, n /= 10) {
        const u16 g = kDigits[n % 10];
        for (u32 cell = 0; cell < 15; cell++)
            if (g & (0x4000 >> cell))
                rect(rgb, x + d * 8 + (cell % 3) * 2, y + (cell / 3) * 2, 2, 2);
    }
}

static void upload_texture(void)
{
    GP0 = 0xA0000000; /* 32x32 checker of 8-pixel squares, two colour ramps */
    GP0 = vtx(TEX_X, 0);
    GP0 = vtx(32, 32);
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x += 2) {
            const u32 c = ((x >> 3) ^ (y >> 3)) & 1 ? (31u - y) << 10 | x : 31u | (y << 5);
            GP0 = c | (c << 16);
        }
}

/* Writes the test bed's card sector to memory card 1 and reads it back;
 * 1 when both commands ended well and the bytes came back. */
static u32 card_round_trip(void)
{
    const u8 sum = card_write_command(card_cmd);
    sio_exchange(CTRL_SELECT_PORT1, card_cmd, answers, CARD_WRITE_BYTES);
    if (answers[CARD_WRITE_BYTES - 1] != 'G')
        return 0;
    card_read_command(card_cmd);
    sio_exchange(CTRL_SELECT_PORT1, card_cmd, answers, CARD_READ_BYTES);
    if (answers[CARD_READ_BYTES - 1] != 'G' || answers[CARD_READ_BYTES - 2] != sum)
        return 0;
    for (u32 i = 0; i < 128; i++)
        if (answers[10 + i] != TB_CARD_BYTE(i))
            return 0;
    return 1;
}

/* The pad's buttons (active-low), 0xFFFF when no pad answers. */
static u32 poll_pad(void)
{
    static const u8 poll[5] = {0x01, 0x42, 0, 0, 0};
    sio_exchange(CTRL_SELECT_PORT1, poll, answers, 5);
    if (answers[2] != 0x5A)
        return 0xFFFF;
    return answers[3] | (answers[4] << 8);
}

/* R = Rx(tilt) Ry(turn), 4.12, into the GTE. */
static void set_rotation(u32 turn)
{
    const s32 c = kSin[(turn + 16) & 63], s = kSin[turn & 63];
    const s32 cb = 3547, sb = 2048; /* 30 degrees */
    const s32 r[9] = {c, 0, s, (sb * s) >> 12, cb, -(sb * c) >> 12, -(cb * s) >> 12, sb,
                      (cb * c) >> 12};
    CTC2(0, ((u32)r[0] & 0xFFFF) | ((u32)r[1] << 16));
    CTC2(1, ((u32)r[2] & 0xFFFF) | ((u32)r[3] << 16));
    CTC2(2, ((u32)r[4] & 0xFFFF) | ((u32)r[5] << 16));
    CTC2(3, ((u32)r[6] & 0xFFFF) | ((u32)r[7] << 16));
    CTC2(4, (u32)r[8] & 0xFFFF);
}

static void draw_cube(u32 turn)
{
    u32 sxy[8], sz[8];
    set_rotation(turn);
    for (u32 i = 0; i < 8; i++) {
        const s32 x = (i & 1) ? 40 : -40, y = (i & 2) ? 40 : -40, z = (i & 4) ? 40 : -40;
        MTC2(0, vtx(x, y));
        MTC2(1, z);
        __asm__ volatile("cop2 0x0180001");
        MFC2(14, sxy[i]);
        MFC2(19, sz[i]);
    }
    /* Far faces first: a convex shape needs no more than that. */
    u32 order[6], depth[6];
    for (u32 f = 0; f < 6; f++) {
        depth[f] = sz[kFaces[f][0]] + sz[kFaces[f][1]] + sz[kFaces[f][2]] + sz[kFaces[f][3]];
        u32 k = f;
        while (k > 0 && depth[order[k - 1]] < depth[f]) {
            order[k] = order[k - 1];
            k--;
        }
        order[k] = f;
    }
    for (u32 k = 0; k < 6; k++) {
        const u8 *face = kFaces[order[k]];
        for (u32 v = 0; v < 4; v++) {
            const u32 i = face[v];
            const u32 rgb = ((i & 1) ? 0xF0 : 0x30) | ((i & 2) ? 0xF000 : 0x3000) |
                            ((i & 4) ? 0xF00000 : 0x300000);
            GP0 = (v == 0 ? 0x38000000 : 0) | rgb;
            GP0 = sxy[i];
        }
    }
}

static void draw_frame(u32 by, u32 frame, u32 vblanks, u32 buttons, u32 card_ok, u32 last)
{
    GP0 = 0xE1000000 | TEX_PAGE | (1u << 10);
    GP0 = 0xE3000000 | (by << 10);
    GP0 = 0xE4000000 | 319 | ((by + 239) << 10);
    GP0 = 0xE5000000 | (by << 11);
    GP0 = 0x02302010; /* background */
    GP0 = vtx(0, by);
    GP0 = vtx(320, 240);

    /* Flat: eight colour bars and a triangle. */
    static const u32 bars[8] = {0xC0C0C0, 0x00C0C0, 0xC0C000, 0x00C000,
                                0xC000C0, 0x0000C0, 0xC00000, 0x000000};
    for (u32 i = 0; i < 8; i++)
        rect(bars[i], 8 + i * 38, 8, 38, 40);
    GP0 = 0x2000C0FF;
    GP0 = vtx(16, 132);
    GP0 = vtx(72, 132);
    GP0 = vtx(44, 84);

    /* Gouraud: a quad from red, green, blue and white corners. */
    GP0 = 0x380000FF;
    GP0 = vtx(88, 60);
    GP0 = 0x0000FF00;
    GP0 = vtx(168, 60);
    GP0 = 0x00FF0000;
    GP0 = vtx(88, 132);
    GP0 = 0x00FFFFFF;
    GP0 = vtx(168, 132);

    /* Textured: the checker as a rectangle and on a leaning quad. */
    GP0 = 0x65000000;
    GP0 = vtx(16, 144);
    GP0 = 0;
    GP0 = vtx(32, 32);
    GP0 = 0x2C808080;
    GP0 = vtx(64, 148);
    GP0 = 0;
    GP0 = vtx(140, 140);
    GP0 = (TEX_PAGE << 16) | 31;
    GP0 = vtx(56, 184);
    GP0 = 31u << 8;
    GP0 = vtx(150, 180);
    GP0 = (31u << 8) | 31;

    draw_cube(frame);

    /* Pad: sixteen lamps, lit while the button is held. */
    for (u32 b = 0; b < 16; b++)
        rect((buttons >> b) & 1 ? 0x404040 : 0xFFFFFF, 16 + b * 12, 200, 10, 10);
    /* Memory card: green when the sector came back, red when not. */
    rect(card_ok ? 0x00D000 : 0x0000D0, 228, 198, 14, 14);
    /* The last frame of a counted run: a screenshot may be taken. */
    if (last)
        rect(0xFFFFFF, 252, 198, 14, 14);
    number(0x00FFFF, 16, 220, frame);
    number(0xFFFF00, 64, 220, vblanks);
}

/* Shows the card for `frames` frames (0: for ever); with `hold` the last
 * one then stays on screen for ever while the pad and the tone still work.
 * 1 when the card's sector came back intact. */
static u32 testcard(u32 frames, u32 hold, u32 *shown_vblanks)
{
    set_sr(get_sr() | 0x40000000); /* GTE on */
    I_STAT = ~0x81u;
    I_MASK = 0x81; /* vblank, and the serial port's acknowledge */
    set_sr(get_sr() | 0x401);
    JOY_MODE = 0x000D;
    JOY_BAUD = 0x0088;

    GP1 = 0x00000000;
    GP1 = 0x08000001; /* 320 x 240, 15-bit */
    GP1 = 0x06000000 | 0x260 | (0xC60 << 12);
    GP1 = 0x07000000 | 16 | (256 << 10);
    upload_texture();
    spu_sine_voice0();
    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 200);           /* TRZ */
    CTC2(24, 240 << 16);    /* OFX, OFY: the cube's centre on screen */
    CTC2(25, 110 << 16);
    CTC2(26, 200);          /* H */

    const u32 card_ok = card_round_trip();
    const u32 start = bios_irq_count(0);
    u32 held = 0;
    for (u32 frame = 0; frames == 0 || frame < frames || hold; frame++) {
        const u32 buttons = poll_pad();
        const u32 cross = (buttons & PAD_CROSS) == 0;
        if (cross != held) {
            if (cross)
                KON = 1;
            else
                KOFF = 1;
            held = cross;
        }
        const u32 draw = frames == 0 || frame < frames;
        const u32 by = (frame & 1) ? 240 : 0;
        const u32 now = bios_irq_count(0);
        if (draw)
            draw_frame(by, frame, now - start, buttons, card_ok, frame + 1 == frames);
        u32 spins = 0;
        while (bios_irq_count(0) == now && spins < 10000000)
            spins++;
        if (draw)
            GP1 = 0x05000000 | (by << 10);
        if (frame == 0)
            GP1 = 0x03000000; /* display on */
    }
    *shown_vblanks = bios_irq_count(0) - start;
    I_MASK = 0;
    return card_ok;
}

/* As a test bed program: the frames the mailbox parameter names (120 by
 * default), then the card's result. */
int t_testcard(void)
{
    u32 frames = REG32(0x80000000u + TB_MAILBOX_PHYS + TB_PARAM_OFF);
    if (frames == 0)
        frames = 120;
    u32 vblanks = 0;
    CHECK(1, 1, testcard(frames, 0, &vblanks));
    CHECK(2, 1, vblanks >= frames); /* one vblank a frame, more when a frame ran long */
    KOFF = 1;
    return 0;
}

/* Entry of the test-card executable: the card until the host is closed. */
void tb_testcard(void)
{
    u32 vblanks;
    testcard(0, 0, &vblanks);
}

/* Entry of the still test card: TB_TESTCARD_STILL_FRAMES frames, then the
 * last one stays, so a screenshot taken any time later is always the same. */
void tb_testcard_still(void)
{
    u32 vblanks;
    testcard(TB_TESTCARD_STILL_FRAMES, 1, &vblanks);
}
