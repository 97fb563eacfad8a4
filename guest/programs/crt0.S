/* Entry of the test programs: run the program the mailbox names (all of them
 * when it names none), then exit through the BIOS with sp at the mailbox
 * block, where the host's exit trace shows it. */
#include "testbed.h"
        .set noreorder
        .section .text.start, "ax"
        .globl _start
        .type _start, @function
_start:
        li      $t0, 0x80000000 + TB_MAILBOX_PHYS
        lw      $a0, TB_SELECT_OFF($t0)
        jal     tb_main
        nop
        li      $sp, TB_EXIT_SP
        jal     bios_exit
        move    $a0, $v0
        .size _start, . - _start

/* Entry of the CD-DA disc: the CD-DA program alone, whatever the mailbox
 * says (the real program has no harness to choose it), then the same exit. */
        .globl tb_start_cdda
        .type tb_start_cdda, @function
tb_start_cdda:
        li      $a0, TBP_CDDA
        jal     tb_main
        nop
        li      $sp, TB_EXIT_SP
        jal     bios_exit
        move    $a0, $v0
        .size tb_start_cdda, . - tb_start_cdda

#define STUB(name, vec, num)       \
        .text;                     \
        .globl name;               \
        .type name, @function;     \
name:                              \
        li      $t2, vec;          \
        jr      $t2;               \
        li      $t1, num;          \
        .size name, . - name

        STUB(bios_putchar, 0xA0, A0_PUTCHAR)
        STUB(bios_puts, 0xA0, A0_PUTS)
        STUB(bios_exit, 0xA0, A0_EXIT)
        STUB(bios_open_thread, 0xB0, B0_OPEN_THREAD)
        STUB(bios_close_thread, 0xB0, B0_CLOSE_THREAD)
        STUB(bios_change_thread, 0xB0, B0_CHANGE_THREAD)
        STUB(bios_irq_count, 0xB0, B0_IRQ_COUNT)
        STUB(bios_set_irq_callback, 0xB0, B0_SET_IRQ_CALLBACK)
        STUB(bios_syscall_count, 0xB0, B0_SYSCALL_COUNT)
        STUB(bios_shell_ran, 0xB0, B0_SHELL_RAN)
        STUB(bios_switch, 0xB0, B0_SWITCH)

/* syscall(a0, ...): the SYSCALL instruction itself; v0 is its result. */
        .text
        .globl tb_syscall
        .type tb_syscall, @function
tb_syscall:
        syscall 0
        jr      $ra
        nop
        .size tb_syscall, . - tb_syscall
