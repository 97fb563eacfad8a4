/* Reset and boot-time exception vector of the test BIOS (runs from ROM). */
#include "testbed.h"
        .set noreorder
        .set noat

        .section .text.reset, "ax"
        .globl _reset
        .type _reset, @function
_reset:
        mtc0    $zero, $13              /* CAUSE */
        lui     $t0, 0x0040
        mtc0    $t0, $12                /* SR: BEV, interrupts off */
        li      $sp, TB_STACK_TOP
        /* Kernel code, kernel data and shell out of the ROM. */
        la      $a0, __kernel_vma
        la      $a1, __kernel_lma
        la      $a2, __kernel_end
        bal     copy_words
        nop
        la      $a0, __kdata_vma
        la      $a1, __kdata_lma
        la      $a2, __kdata_end
        bal     copy_words
        nop
        la      $a0, __shell_vma
        la      $a1, __shell_lma
        la      $a2, __shell_end
        bal     copy_words
        nop
        la      $a0, __kbss_start
        la      $a1, __kbss_end
zero_bss:
        beq     $a0, $a1, 1f
        nop
        sw      $zero, 0($a0)
        b       zero_bss
        addiu   $a0, $a0, 4
1:
        /* The kernel lives in another segment: jump through a register. */
        la      $t0, kernel_boot
        jalr    $t0
        nop
        /* kernel_boot does not return; stop the run if it does. */
        jr      $zero
        nop
        .size _reset, . - _reset

        /* copy_words(dst a0, src a1, dst_end a2) */
        .type copy_words, @function
copy_words:
        beq     $a0, $a2, 2f
        nop
        lw      $t1, 0($a1)
        addiu   $a1, $a1, 4
        sw      $t1, 0($a0)
        b       copy_words
        addiu   $a0, $a0, 4
2:
        jr      $ra
        nop
        .size copy_words, . - copy_words

        .section .text.bev, "ax"
        .globl bev_vector
        .type bev_vector, @function
bev_vector:
        la      $k0, exc_handler
        jr      $k0
        nop
        .size bev_vector, . - bev_vector
