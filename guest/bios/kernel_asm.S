/* Kernel code of the test BIOS that must be assembly: the exception handler,
 * the A0/B0/C0 call dispatchers and the services that touch the CPU state
 * directly. Copied to RAM from 0x500 by the reset code. */
#include "testbed.h"
        .set noreorder
        .set noat

/* Exception frame in the kernel's volatile area: r1..r31 at 4*r, then hi,
 * lo, EPC, SR, CAUSE and the resume pc the C handler chose. */
#define FRAME      0x8000E400
#define F_HI       0x80
#define F_LO       0x84
#define F_EPC      0x88
#define F_SR       0x8C
#define F_CAUSE    0x90
#define F_RESUME   0x94
#define KSTACK_TOP 0x8000EFF0

        .text
        .globl exc_handler
        .type exc_handler, @function
exc_handler:
        la      $k0, FRAME
        sw      $1, 4($k0)
        sw      $2, 8($k0)
        sw      $3, 12($k0)
        sw      $4, 16($k0)
        sw      $5, 20($k0)
        sw      $6, 24($k0)
        sw      $7, 28($k0)
        sw      $8, 32($k0)
        sw      $9, 36($k0)
        sw      $10, 40($k0)
        sw      $11, 44($k0)
        sw      $12, 48($k0)
        sw      $13, 52($k0)
        sw      $14, 56($k0)
        sw      $15, 60($k0)
        sw      $16, 64($k0)
        sw      $17, 68($k0)
        sw      $18, 72($k0)
        sw      $19, 76($k0)
        sw      $20, 80($k0)
        sw      $21, 84($k0)
        sw      $22, 88($k0)
        sw      $23, 92($k0)
        sw      $24, 96($k0)
        sw      $25, 100($k0)
        sw      $28, 112($k0)
        sw      $29, 116($k0)
        sw      $30, 120($k0)
        sw      $31, 124($k0)
        mfhi    $t0
        mflo    $t1
        sw      $t0, F_HI($k0)
        sw      $t1, F_LO($k0)
        mfc0    $t0, $14
        mfc0    $t1, $12
        mfc0    $t2, $13
        sw      $t0, F_EPC($k0)
        sw      $t1, F_SR($k0)
        sw      $t2, F_CAUSE($k0)
        li      $sp, KSTACK_TOP
        jal     exception_dispatch      /* C: returns the resume pc */
        move    $a0, $k0
        la      $k0, FRAME
        sw      $v0, F_RESUME($k0)
        lw      $t0, F_HI($k0)
        lw      $t1, F_LO($k0)
        mthi    $t0
        mtlo    $t1
        lw      $1, 4($k0)
        lw      $2, 8($k0)
        lw      $3, 12($k0)
        lw      $4, 16($k0)
        lw      $5, 20($k0)
        lw      $6, 24($k0)
        lw      $7, 28($k0)
        lw      $8, 32($k0)
        lw      $9, 36($k0)
        lw      $10, 40($k0)
        lw      $11, 44($k0)
        lw      $12, 48($k0)
        lw      $13, 52($k0)
        lw      $14, 56($k0)
        lw      $15, 60($k0)
        lw      $16, 64($k0)
        lw      $17, 68($k0)
        lw      $18, 72($k0)
        lw      $19, 76($k0)
        lw      $20, 80($k0)
        lw      $21, 84($k0)
        lw      $22, 88($k0)
        lw      $23, 92($k0)
        lw      $24, 96($k0)
        lw      $25, 100($k0)
        lw      $28, 112($k0)
        lw      $29, 116($k0)
        lw      $30, 120($k0)
        lw      $31, 124($k0)
        lw      $k1, F_RESUME($k0)
        nop
        jr      $k1
        rfe
        .size exc_handler, . - exc_handler

/* A0/B0/C0: t1 = service number; the service returns straight to ra. */
#define DISPATCHER(name, table)          \
        .globl name;                     \
        .type name, @function;           \
name:                                    \
        la      $t0, table;              \
        andi    $t1, $t1, 0x7F;          \
        sll     $t1, $t1, 2;             \
        addu    $t0, $t0, $t1;           \
        lw      $t0, 0($t0);             \
        nop;                             \
        jr      $t0;                     \
        nop;                             \
        .size name, . - name

        DISPATCHER(a0_dispatch, a0_table)
        DISPATCHER(b0_dispatch, b0_table)
        DISPATCHER(c0_dispatch, c0_table)

/* B(10h) ChangeThread(handle): the switch itself is SYSCALL 3 with a1 = the
 * new TCB; the thread resumes at its caller. */
        .globl k_change_thread
        .type k_change_thread, @function
k_change_thread:
        andi    $t0, $a0, 0xFFFF
        sll     $t1, $t0, 7
        sll     $t0, $t0, 6
        addu    $t0, $t0, $t1           /* index * 192 */
        lui     $t1, 0x8000
        lw      $t1, K_CELL_TCB_ARRAY($t1)
        nop
        addu    $a1, $t1, $t0
        li      $a0, 3
        syscall 0
        jr      $ra
        li      $v0, 1
        .size k_change_thread, . - k_change_thread

/* A(3Ah) exit: interrupts off, the thread table torn down (no thread is
 * left to switch back to), then stop the run: jump to 0 with ra 0, so that
 * a caller waiting for this call to return (the interpreter's nested call)
 * does not take the stop for a return. */
        .globl k_exit
        .type k_exit, @function
k_exit:
        mfc0    $t0, $12
        li      $t1, ~0x401
        and     $t0, $t0, $t1
        mtc0    $t0, $12
        lui     $t0, 0x1F80
        sw      $zero, 0x1074($t0)      /* I_MASK */
        lui     $t0, 0x8000
        sw      $zero, K_CELL_TCB_ARRAY($t0)
        sw      $zero, K_CELL_TCB_SIZE($t0)
        jr      $zero
        move    $ra, $zero
        .size k_exit, . - k_exit

/* Start the boot executable: a0 = pc, a1 = sp, a2 = gp. Its return exits. */
        .globl k_start_exe
        .type k_start_exe, @function
k_start_exe:
        move    $sp, $a1
        move    $gp, $a2
        la      $ra, k_exit
        jr      $a0
        move    $fp, $sp
        .size k_start_exe, . - k_start_exe
