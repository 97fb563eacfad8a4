/* Boot from the CD-ROM drive as a console BIOS does: Init, double speed,
 * then the volume descriptor, the root directory, SYSTEM.CNF and the
 * executable its BOOT line names, each read with Setloc/ReadN/Pause. The
 * drive's interrupts come through the kernel's handler; on each data-ready
 * interrupt the handler moves the sector into RAM with DMA channel 3 before
 * it acknowledges, as the sector can be replaced by the next one any time
 * after that. */
#include "kernel.h"

#define CD_STATUS  (*(volatile u8 *)0xBF801800) /* write: index */
#define CD_CMD     (*(volatile u8 *)0xBF801801) /* index 0 write: command; read: response */
#define CD_PARAM   (*(volatile u8 *)0xBF801802) /* index 0: parameter; index 1: interrupt enable */
#define CD_REQ     (*(volatile u8 *)0xBF801803) /* index 0: request; index 1: flag / acknowledge */

#define ST_RESPONSE  0x20 /* status register: response FIFO not empty */
#define REQ_DATA     0x80
#define MODE_SPEED2X 0x80
#define STAT_ERROR   0x01
#define STAT_SHELL   0x10

#define DMA3_MADR REG(0xBF8010B0)
#define DMA3_BCR  REG(0xBF8010B4)
#define DMA3_CHCR REG(0xBF8010B8)
#define DPCR      REG(0xBF8010F0)
#define DPCR_CH3  0x00008000u
#define CHCR_BUSY 0x01000000u
#define CHCR_TO_RAM_START 0x11000000u /* start + trigger, device to RAM, one block */

enum { CMD_SETLOC = 0x02, CMD_READN = 0x06, CMD_PAUSE = 0x09, CMD_INIT = 0x0A,
       CMD_SETMODE = 0x0E };
enum { INT_DATA = 1, INT_COMPLETE = 2, INT_ACK = 3, INT_ERROR = 5 };

#define SECTOR 2048u
#define PVD_LBA 16u
#define MAX_DIR_SECTORS 16u
#define TIMEOUT_VBLANKS 120u /* two seconds of drive silence is a failure */
#define RAM_END 0x200000u

/* ---- interrupt side -------------------------------------------------- */

/* Interrupts other than data-ready, queued for the boot code. */
#define EVQ 8
static volatile u32 ev_head, ev_tail;
static volatile u8 ev_type[EVQ], ev_stat[EVQ];
/* The read in progress: where the next sector goes, how many remain. */
static volatile u32 read_dst, read_left;

static void dma_sector(u32 dst)
{
    CD_STATUS = 0;
    CD_REQ = REQ_DATA;
    DMA3_MADR = dst & 0x1FFFFFu;
    DMA3_BCR = SECTOR / 4;
    DMA3_CHCR = CHCR_TO_RAM_START;
    while (DMA3_CHCR & CHCR_BUSY) {
    }
    CD_REQ = 0;
}

void cd_irq(u32 line)
{
    (void)line;
    CD_STATUS = 1;
    u32 type = CD_REQ & 7;
    u8 stat = 0;
    u32 n = 0;
    while (CD_STATUS & ST_RESPONSE) {
        u8 b = CD_CMD;
        if (n++ == 0)
            stat = b;
    }
    if (type == INT_DATA && read_left) {
        dma_sector(read_dst);
        read_dst += SECTOR;
        read_left--;
    }
    CD_STATUS = 1;
    CD_REQ = 0x1F; /* acknowledge: the drive may raise the next one */
    CD_STATUS = 0;
    if (type == 0 || type == INT_DATA)
        return;
    u32 h = ev_head;
    if (h - ev_tail < EVQ) {
        ev_type[h % EVQ] = (u8)type;
        ev_stat[h % EVQ] = stat;
        ev_head = h + 1;
    }
}

/* ---- boot side ------------------------------------------------------- */

static u32 timed_out(u32 since) { return k_irq_count(IRQ_VBLANK) - since > TIMEOUT_VBLANKS; }

/* Next queued interrupt type (0 on time-out); its status byte in *stat. */
static u32 cd_wait(u8 *stat)
{
    u32 since = k_irq_count(IRQ_VBLANK);
    while (ev_head == ev_tail)
        if (timed_out(since))
            return 0;
    u32 t = ev_tail;
    *stat = ev_stat[t % EVQ];
    u32 type = ev_type[t % EVQ];
    ev_tail = t + 1;
    return type;
}

/* Sends a command; 1 when it is acknowledged with INT3 (and, with
 * `complete`, finished with INT2). */
static u32 cd_command(u8 cmd, const u8 *params, u32 n, u32 complete, u8 *stat)
{
    CD_STATUS = 0;
    for (u32 i = 0; i < n; i++)
        CD_PARAM = params[i];
    CD_CMD = cmd;
    if (cd_wait(stat) != INT_ACK)
        return 0;
    return !complete || cd_wait(stat) == INT_COMPLETE;
}

static u8 bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

/* Reads `count` sectors from `lba` into RAM at `dst`. */
static u32 cd_read(u32 lba, u32 count, u32 dst)
{
    u32 a = lba + 150;
    u8 msf[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    u8 stat;
    read_dst = dst;
    read_left = count;
    if (!cd_command(CMD_SETLOC, msf, 3, 0, &stat) || !cd_command(CMD_READN, 0, 0, 0, &stat)) {
        read_left = 0;
        return 0;
    }
    u32 since = k_irq_count(IRQ_VBLANK), left = count;
    while (read_left) {
        if (ev_head != ev_tail || timed_out(since))
            break; /* an error interrupt, or nothing comes */
        if (read_left != left) {
            left = read_left;
            since = k_irq_count(IRQ_VBLANK);
        }
    }
    u32 ok = read_left == 0 && ev_head == ev_tail;
    read_left = 0;
    ev_tail = ev_head;
    return cd_command(CMD_PAUSE, 0, 0, 1, &stat) && ok;
}

static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static u8 upper(u8 c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static u32 sector_buf[SECTOR / 4];
#define BUF ((const u8 *)sector_buf)

/* Does a directory record's name ("NAME.EXT;1") match `name` (n bytes,
 * no version)? */
static u32 name_matches(const u8 *rec, const char *name, u32 n)
{
    u32 len = rec[32];
    const u8 *id = rec + 33;
    u32 i = 0;
    for (; i < n; i++)
        if (i >= len || upper(id[i]) != upper((u8)name[i]))
            return 0;
    return i == len || id[i] == ';';
}

/* Finds `name` in the directory at lba/size; its extent in *lba/*size. */
static u32 find_entry(u32 *lba, u32 *size, u32 *is_dir, const char *name, u32 n)
{
    u32 sectors = (*size + SECTOR - 1) / SECTOR;
    if (sectors > MAX_DIR_SECTORS)
        sectors = MAX_DIR_SECTORS;
    for (u32 s = 0; s < sectors; s++) {
        if (!cd_read(*lba + s, 1, (u32)sector_buf))
            return 0;
        for (u32 off = 0; off + 33 <= SECTOR;) {
            const u8 *rec = BUF + off;
            u32 len = rec[0];
            if (len < 34 || off + len > SECTOR || 33u + rec[32] > len)
                break; /* the rest of this sector is padding */
            if (name_matches(rec, name, n)) {
                *lba = le32(rec + 2);
                *size = le32(rec + 10);
                *is_dir = (rec[25] & 2) != 0;
                return 1;
            }
            off += len;
        }
    }
    return 0;
}

/* Walks `path` ("DIR\FILE.EXT", version already cut) from the root. */
static u32 find_path(u32 root_lba, u32 root_size, const char *path, u32 *lba, u32 *size)
{
    u32 is_dir = 1;
    *lba = root_lba;
    *size = root_size;
    while (*path) {
        u32 n = 0;
        while (path[n] && path[n] != '\\')
            n++;
        if (!is_dir || !find_entry(lba, size, &is_dir, path, n))
            return 0;
        path += n;
        while (*path == '\\')
            path++;
    }
    return !is_dir;
}

static u32 starts_with(const u8 *p, const u8 *end, const char *word)
{
    for (; *word; p++, word++)
        if (p >= end || upper(*p) != upper((u8)*word))
            return 0;
    return 1;
}

/* The BOOT line of SYSTEM.CNF (in the sector buffer, `len` bytes): the text
 * after "BOOT =" into `out`, the file path without "cdrom:" and version
 * into `file`. */
static u32 parse_boot_line(u32 len, char *out, u32 out_cap, char *file, u32 file_cap)
{
    const u8 *p = BUF, *end = BUF + (len < SECTOR ? len : SECTOR);
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            p++;
        if (starts_with(p, end, "BOOT")) {
            const u8 *q = p + 4;
            while (q < end && (*q == ' ' || *q == '\t'))
                q++;
            if (q < end && *q == '=') {
                q++;
                while (q < end && (*q == ' ' || *q == '\t'))
                    q++;
                u32 n = 0;
                while (q + n < end && q[n] > ' ' && n + 1 < out_cap) {
                    out[n] = (char)q[n];
                    n++;
                }
                out[n] = 0;
                const char *f = out;
                if (starts_with((const u8 *)f, (const u8 *)f + n, "cdrom:"))
                    f += 6;
                while (*f == '\\')
                    f++;
                u32 m = 0;
                while (f[m] && f[m] != ';' && m + 1 < file_cap) {
                    file[m] = f[m];
                    m++;
                }
                file[m] = 0;
                return m != 0;
            }
        }
        while (p < end && *p != '\n')
            p++;
    }
    return 0;
}

const char *cdrom_boot(u32 *header, char *path, u32 path_cap)
{
    u8 stat = 0;
    char file[64];
    CD_STATUS = 1;
    CD_PARAM = 0x1F; /* every interrupt type */
    CD_REQ = 0x5F;   /* clear the flags and the parameter FIFO */
    CD_STATUS = 0;
    DPCR = DPCR | DPCR_CH3;
    if (!cd_command(CMD_INIT, 0, 0, 1, &stat))
        return "drive does not answer Init";
    if (stat & STAT_SHELL)
        return "no disc";
    u8 mode = MODE_SPEED2X;
    if (!cd_command(CMD_SETMODE, &mode, 1, 0, &stat))
        return "SetMode failed";

    if (!cd_read(PVD_LBA, 1, (u32)sector_buf))
        return "cannot read the volume descriptor";
    if (BUF[0] != 1 || !starts_with(BUF + 1, BUF + 6, "CD001"))
        return "no ISO9660 volume";
    u32 root_lba = le32(BUF + 156 + 2), root_size = le32(BUF + 156 + 10);

    u32 lba, size;
    if (!find_path(root_lba, root_size, "SYSTEM.CNF", &lba, &size))
        return "no SYSTEM.CNF";
    if (!cd_read(lba, 1, (u32)sector_buf))
        return "cannot read SYSTEM.CNF";
    if (!parse_boot_line(size, path, path_cap, file, sizeof file))
        return "no BOOT line in SYSTEM.CNF";
    if (!find_path(root_lba, root_size, file, &lba, &size))
        return "boot file not on the disc";

    if (size < SECTOR || !cd_read(lba, 1, (u32)sector_buf))
        return "cannot read the executable's header";
    if (le32(BUF) != 0x582D5350u || le32(BUF + 4) != 0x45584520u) /* "PS-X EXE" */
        return "boot file is not a PS-X EXE";
    for (u32 i = 0; i < EXE_HEADER_WORDS; i++)
        header[i] = sector_buf[i];
    u32 t_addr = header[EXE_T_ADDR], t_size = header[EXE_T_SIZE];
    u32 sectors = (t_size + SECTOR - 1) / SECTOR;
    u32 phys = t_addr & 0x1FFFFFFFu;
    if ((t_addr & 3) || phys < 0x10000u || phys > RAM_END || sectors * SECTOR > RAM_END - phys ||
        sectors > (size - SECTOR + SECTOR - 1) / SECTOR)
        return "executable does not fit RAM or the file";
    if (!cd_read(lba + 1, sectors, t_addr))
        return "cannot read the executable";
    return 0;
}
