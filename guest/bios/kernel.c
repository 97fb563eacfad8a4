/* Kernel of the test BIOS: boot (its executable from the disc), the kernel
 * cells the runtime reads, the interrupt and exception dispatch, and the
 * A0/B0/C0 services the test programs use. Runs from RAM (copied from the
 * ROM by the reset code). */
#include "testbed.h"
#include "kernel.h"
#include "dense_switch.h"

#define KV(off) (0x80000000u + K_VOLATILE_PHYS + (off))
#define PCB_ADDR   KV(0x000)
#define TCB_ADDR   KV(0x010)
#define EVCB_ADDR  0x8000DC00u

struct frame {
    u32 r[32];
    u32 hi, lo, epc, sr, cause, resume;
};

extern void exc_handler(void);
extern void a0_dispatch(void);
extern void b0_dispatch(void);
extern void c0_dispatch(void);
extern void k_change_thread(void);
extern void k_exit(void);
extern void k_start_exe(u32 pc, u32 sp, u32 gp);

static volatile u32 irq_counts[11];
static u32 irq_callbacks[11];
static volatile u32 syscall_requests;
volatile u32 shell_ran;

static void poke(u32 addr, u32 value) { *(volatile u32 *)addr = value; }

/* LUI reg,hi / ADDIU reg,reg,lo for a 32-bit address. */
static u32 lui(u32 reg, u32 addr) { return 0x3C000000u | (reg << 16) | ((addr + 0x8000u) >> 16); }
static u32 addiu(u32 reg, u32 addr) { return 0x24000000u | (reg << 21) | (reg << 16) | (addr & 0xFFFFu); }

static void install_vectors(void)
{
    /* Exception vector: k0 = handler, in the form exception delivery decodes. */
    poke(0x80000080u, lui(26, (u32)exc_handler));
    poke(0x80000084u, addiu(26, (u32)exc_handler));
    poke(0x80000088u, 0x03400008u); /* jr k0 */
    poke(0x8000008Cu, 0);
    /* Call trampolines in the stock LUI t0 / ADDIU / JR t0 / NOP form. */
    u32 targets[3] = {(u32)a0_dispatch, (u32)b0_dispatch, (u32)c0_dispatch};
    for (u32 k = 0; k < 3; k++) {
        u32 at = 0x800000A0u + 0x10u * k;
        poke(at, lui(8, targets[k]));
        poke(at + 4, addiu(8, targets[k]));
        poke(at + 8, 0x01000008u); /* jr t0 */
        poke(at + 12, 0);
    }
}

static void install_cells(void)
{
    for (u32 a = KV(0); a < KV(K_VOLATILE_SIZE - 0x100); a += 4)
        poke(a, 0);
    poke(0x80000000u + K_CELL_PCB, PCB_ADDR);
    poke(0x80000000u + K_CELL_TCB_ARRAY, TCB_ADDR);
    poke(0x80000000u + K_CELL_TCB_SIZE, K_TCB_BYTES * K_TCB_COUNT);
    poke(0x80000000u + K_CELL_EVCB_ARRAY, EVCB_ADDR);
    poke(0x80000000u + K_CELL_EVCB_SIZE, K_EVCB_BYTES * K_EVCB_COUNT);
    for (u32 a = EVCB_ADDR; a < EVCB_ADDR + K_EVCB_BYTES * K_EVCB_COUNT; a += 4)
        poke(a, 0);
    /* Thread 0 is the boot thread, in use and current. */
    poke(TCB_ADDR, 0x4000);
    poke(PCB_ADDR, TCB_ADDR);
}

/* Called by exc_handler with the saved registers; returns the resume pc. */
u32 exception_dispatch(struct frame *f)
{
    u32 code = (f->cause >> 2) & 31;
    if (code == 0) {
        u32 pending = I_STAT & I_MASK & 0x7FFu;
        I_STAT = ~pending; /* acknowledge what is handled */
        for (u32 line = 0; line < 11; line++) {
            if (!(pending & (1u << line)))
                continue;
            irq_counts[line]++;
            if (irq_callbacks[line])
                ((void (*)(u32))irq_callbacks[line])(line);
        }
        return f->epc;
    }
    if (code == 8) {
        /* SYSCALL with a request the runtime does not handle itself. */
        syscall_requests++;
        f->r[2] = f->r[4] + 1; /* v0 = a0 + 1: proof the handler ran */
        return f->epc + 4;
    }
    /* Anything else is not expected by the test programs: skip it. */
    return f->epc + 4;
}

/* ---- services ---- */

static void k_putchar(u32 c)
{
    volatile u32 *len = (volatile u32 *)(0x80000000u + TB_CONSOLE_PHYS);
    volatile u8 *buf = (volatile u8 *)(0x80000004u + TB_CONSOLE_PHYS);
    u32 n = *len;
    if (n < TB_CONSOLE_CAP) {
        buf[n] = (u8)c;
        *len = n + 1;
    }
}

static void k_putstr(const char *s)
{
    while (*s)
        k_putchar((u8)*s++);
}

static void k_puts(const char *s)
{
    k_putstr(s);
    k_putchar('\n');
}

static u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    for (u32 i = 1; i < K_TCB_COUNT; i++) {
        u32 t = TCB_ADDR + i * K_TCB_BYTES;
        if (REG(t) == 0x4000)
            continue;
        for (u32 o = 0; o < K_TCB_BYTES; o += 4)
            poke(t + o, 0);
        poke(t, 0x4000);
        poke(t + 0x08 + 4 * 28, gp);
        poke(t + 0x08 + 4 * 29, sp);
        poke(t + 0x08 + 4 * 30, sp);
        poke(t + 0x88, pc);
        poke(t + 0x94, 0x404); /* in-exception form of SR 0x401 */
        return 0xFF000000u | i;
    }
    return 0xFFFFFFFFu;
}

static u32 k_close_thread(u32 handle)
{
    u32 i = handle & 0xFFFFu;
    if (i == 0 || i >= K_TCB_COUNT)
        return 0;
    poke(TCB_ADDR + i * K_TCB_BYTES, 0x1000);
    return 1;
}

u32 k_irq_count(u32 line) { return line < 11 ? irq_counts[line] : 0; }

static u32 k_set_irq_callback(u32 line, u32 fn)
{
    if (line >= 11)
        return 0;
    irq_callbacks[line] = fn;
    return 1;
}

static u32 k_syscall_count(void) { return syscall_requests; }
static u32 k_shell_ran(void) { return shell_ran; }
static u32 k_unimplemented(void) { return 0; }

/* Translated kernel code reaches its cases through the jump table. */
static u32 k_switch(u32 op, u32 a) { return tb_dense_switch(op, a); }

#define U ((u32)k_unimplemented)
u32 a0_table[128] = {[0 ... 127] = U,
                     [A0_PUTCHAR] = (u32)k_putchar,
                     [A0_PUTS] = (u32)k_puts,
                     [A0_EXIT] = (u32)k_exit};
u32 b0_table[128] = {[0 ... 127] = U,
                     [B0_OPEN_THREAD] = (u32)k_open_thread,
                     [B0_CLOSE_THREAD] = (u32)k_close_thread,
                     [B0_CHANGE_THREAD] = (u32)k_change_thread,
                     [B0_IRQ_COUNT] = (u32)k_irq_count,
                     [B0_SET_IRQ_CALLBACK] = (u32)k_set_irq_callback,
                     [B0_SYSCALL_COUNT] = (u32)k_syscall_count,
                     [B0_SHELL_RAN] = (u32)k_shell_ran,
                     [B0_SWITCH] = (u32)k_switch};
u32 c0_table[128] = {[0 ... 127] = U};

/* ---- boot ---- */

static void wait_vblanks(u32 n)
{
    u32 target = irq_counts[0] + n;
    while (irq_counts[0] < target) {
    }
}

static u32 exe_header[EXE_HEADER_WORDS];
static char boot_path[64];

static void start_boot_exe(const u32 *h)
{
    u32 pc = h[EXE_PC], gp = h[EXE_GP];
    u32 b_addr = h[EXE_B_ADDR], b_size = h[EXE_B_SIZE];
    u32 s_addr = h[EXE_S_ADDR], s_size = h[EXE_S_SIZE];
    for (u32 o = 0; o < b_size; o += 4)
        poke(b_addr + o, 0);
    u32 sp = s_addr ? s_addr + s_size : TB_STACK_TOP;
    /* Programs enable the interrupts they test; none runs behind their back. */
    I_MASK = 0;
    I_STAT = 0;
    k_puts("bios: start");
    k_start_exe(pc, sp, gp);
}

/* The boot executable comes from the disc, through the drive's interrupt. */
static void boot_from_cdrom(void)
{
    irq_callbacks[IRQ_CDROM] = (u32)cd_irq;
    I_MASK = I_MASK | (1u << IRQ_CDROM);
    const char *err = cdrom_boot(exe_header, boot_path, sizeof boot_path);
    I_MASK = I_MASK & ~(1u << IRQ_CDROM);
    irq_callbacks[IRQ_CDROM] = 0;
    if (err) {
        k_putstr("bios: ");
        k_puts(err);
        k_exit();
    }
    k_putstr("bios: boot ");
    k_puts(boot_path);
    start_boot_exe(exe_header);
}

void kernel_boot(void)
{
    install_vectors();
    install_cells();
    I_MASK = 0;
    I_STAT = 0;
    /* Leave the boot vectors and take vblanks through the RAM handler. */
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));
    I_MASK = 1;
    wait_vblanks(2);
    k_puts("bios: vblank ok");
    ((u32(*)(void))(0x80000000u + K_SHELL_PHYS))();
    boot_from_cdrom();
}
