/* What the kernel's C files share. */
#ifndef KORVALITH_GUEST_KERNEL_H
#define KORVALITH_GUEST_KERNEL_H

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG(a) (*(volatile u32 *)(a))
#define I_STAT REG(0xBF801070)
#define I_MASK REG(0xBF801074)

#define IRQ_VBLANK 0
#define IRQ_CDROM  2

/* Interrupts taken on a line since boot. */
u32 k_irq_count(u32 line);

/* The CD-ROM drive's interrupt callback (installed on line 2 for the boot). */
void cd_irq(u32 line);

/* Words of a PS-X EXE header the kernel uses (offsets / 4). */
#define EXE_PC      4
#define EXE_GP      5
#define EXE_T_ADDR  6
#define EXE_T_SIZE  7
#define EXE_B_ADDR  10
#define EXE_B_SIZE  11
#define EXE_S_ADDR  12
#define EXE_S_SIZE  13
#define EXE_HEADER_WORDS 16

/* Reads SYSTEM.CNF from the disc, loads the executable its BOOT line names
 * (text at its load address) and copies the header's first words to
 * `header`; `path` gets the BOOT line's file name. Returns 0, or what went
 * wrong. */
const char *cdrom_boot(u32 *header, char *path, u32 path_cap);

#endif
