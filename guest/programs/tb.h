/* What the guest test programs share: BIOS calls, checks and the verdict. */
#ifndef KORVALITH_GUEST_TB_H
#define KORVALITH_GUEST_TB_H
#include "testbed.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

#define REG32(a) (*(volatile u32 *)(a))
#define REG16(a) (*(volatile u16 *)(a))
#define I_STAT REG32(0xBF801070)
#define I_MASK REG32(0xBF801074)

void bios_putchar(int c);
void bios_puts(const char *s);
void bios_exit(int code);
u32 bios_open_thread(u32 pc, u32 sp, u32 gp);
u32 bios_close_thread(u32 handle);
u32 bios_change_thread(u32 handle);
u32 bios_irq_count(u32 line);
u32 bios_set_irq_callback(u32 line, void (*fn)(u32));
u32 bios_syscall_count(void);
u32 bios_shell_ran(void);
u32 tb_syscall(u32 a0, u32 a1);
u32 bios_switch(u32 op, u32 a);

/* Waits (interrupts on) until the BIOS counted n more vblanks, or gives up
   after ten million spins; returns the spins. */
u32 tb_wait_vblanks(u32 n);
u32 tb_gpu_list_dma(const volatile void *head);

/* A check: the first failing one is kept in the verdict block. */
void tb_check(u32 id, u32 expected, u32 actual);
#define CHECK(id, expected, actual) tb_check((id), (u32)(expected), (u32)(actual))

static inline u32 get_sr(void)
{
    u32 v;
    __asm__ volatile("mfc0 %0, $12" : "=r"(v));
    return v;
}
static inline void set_sr(u32 v) { __asm__ volatile("mtc0 %0, $12" : : "r"(v)); }

/* Opaque to the compiler, so arithmetic on it happens at run time. */
static inline u32 opaque(u32 v)
{
    __asm__ volatile("" : "+r"(v));
    return v;
}

int t_arith(void);
int t_branch(void);
int t_loads(void);
int t_muldiv(void);
int t_exceptions(void);
int t_critical(void);
int t_threads(void);
int t_vblank(void);
int t_root_counters(void);
int t_dma(void);
int t_wrong(void);
int t_bad_call(void);
int t_bench(void);
int t_display(void);
int t_spu(void);
int t_sio(void);
void tb_idle(void);
void tb_frame(void);
int t_pad_input(void);
int t_audio(void);
int t_irq_loop(void);
int t_mdec(void);
int t_xa(void);
int t_cdda(void);
int t_vblank_loop(void);
int t_code_shapes(void);
int t_ram_code(void);
int t_selfcheck(void);
int t_pgxp(void);
int t_pgxp_quad(void);
int t_wedge(void);
int t_widescreen(void);
int t_overlay(void);
int t_testcard(void);
void tb_testcard(void);
void tb_testcard_still(void);
int t_xlate(void);
int t_slice_calls(void);

/* Serial port 0 registers and a polling exchange (sio_io.c). */
#define JOY_DATA (*(volatile u8 *)0xBF801040)
#define JOY_STAT REG16(0xBF801044)
#define JOY_MODE REG16(0xBF801048)
#define JOY_CTRL REG16(0xBF80104A)
#define JOY_BAUD REG16(0xBF80104E)
#define CTRL_SELECT_PORT1 0x1003 /* transmit, select, ACK interrupt, slot 0 */
extern u32 sio_acks;     /* bytes of the last exchange that interrupt 7 followed */
extern u32 sio_last_ack; /* whether it followed the last one */
void sio_exchange(u32 ctrl, const u8 *out, volatile u8 *in, u32 n);
/* The test bed's card sector as a write command (returns its checksum)
 * and as a read command (sio_io.c). */
#define CARD_WRITE_BYTES 138
#define CARD_READ_BYTES 140
u8 card_write_command(u8 *cmd);
void card_read_command(u8 *cmd);

#endif
