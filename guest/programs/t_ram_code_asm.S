/* The routine t_ram_code copies into RAM: position independent except for
 * its call of ram_helper, which stays an absolute jal into the program. */
        .set noreorder
        .text
        .globl ram_routine
        .globl ram_routine_end
        .type ram_routine, @function
ram_routine:                            /* v0 = ram_helper(a0) + 2 * a1 + 5 */
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        sw      $a1, 8($sp)
        jal     ram_helper
        nop
        lw      $a1, 8($sp)
        lw      $ra, 12($sp)
        beqz    $a1, 2f
        nop
1:      addiu   $a1, $a1, -1
        bnez    $a1, 1b
        addiu   $v0, $v0, 2
2:      addiu   $sp, $sp, 16
        jr      $ra
        addiu   $v0, $v0, 5             /* patched by the test */
ram_routine_end:
        .size ram_routine, . - ram_routine
