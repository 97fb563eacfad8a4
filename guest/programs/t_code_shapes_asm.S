/* Branches into delay slots, as hand-written assembly has them: entered
 * directly, the slot instruction runs on its own and execution goes on with
 * the instruction after it. */
        .set noreorder
        .text

/* A branch to the delay slot of a return: a0 != 0 returns 0x100 + 3 (the
 * slot runs inside the jr); a0 == 0 enters the slot (3) and goes on past
 * it (+0x20). */
        .globl slot_of_return
        .type slot_of_return, @function
slot_of_return:
        move    $v0, $zero
        beqz    $a0, 1f
        nop
        addiu   $v0, $v0, 0x100
        jr      $ra
1:      addiu   $v0, $v0, 3             /* delay slot and branch target */
        addiu   $v0, $v0, 0x20
        jr      $ra
        nop
        .size slot_of_return, . - slot_of_return

/* A loop entered at the delay slot of its beqz: returns 1 + 17 * a0 for
 * a0 >= 1. */
        .globl slot_of_branch
        .type slot_of_branch, @function
slot_of_branch:
        move    $v0, $zero
        b       2f
        nop
1:      beqz    $a0, 3f
2:      addiu   $v0, $v0, 1             /* delay slot and branch target */
        addiu   $a0, $a0, -1
        b       1b
        addiu   $v0, $v0, 0x10
3:      jr      $ra
        nop
        .size slot_of_branch, . - slot_of_branch

/* A shared tail in another function, entered at a delay slot: 7 + 0x40. */
        .globl slot_cross
        .type slot_cross, @function
slot_cross:
        li      $v0, 7
        b       slot_tail_slot
        nop
        .size slot_cross, . - slot_cross

/* Called normally: a0 + 1, the slot's 0x40 added inside the first jr. */
        .globl slot_tail
        .type slot_tail, @function
slot_tail:
        addiu   $v0, $a0, 1
        jr      $ra
slot_tail_slot:
        addiu   $v0, $v0, 0x40
        jr      $ra
        nop
        .size slot_tail, . - slot_tail

/* A jump table behind a bound the translator's pattern does not know (sltu
 * against a register): only the table's relocations name its cases.
 * Returns 0x10 * (a0 + 1) for a0 in 0..2, else 0. */
        .globl reloc_switch
        .type reloc_switch, @function
reloc_switch:
        li      $t0, 3
        sltu    $t1, $a0, $t0
        beqz    $t1, 9f
        sll     $t2, $a0, 2
        la      $t3, reloc_table
        addu    $t2, $t2, $t3
        lw      $t2, 0($t2)
        nop
        jr      $t2
        nop
1:      jr      $ra
        li      $v0, 0x10
2:      jr      $ra
        li      $v0, 0x20
3:      jr      $ra
        li      $v0, 0x30
9:      jr      $ra
        move    $v0, $zero
        .size reloc_switch, . - reloc_switch

        .section .rodata
        .align  2
reloc_table:
        .word   1b, 2b, 3b

/* A computed jump no analysis follows (the target's address is built in
 * code): the build names computed_landing with --entry. Returns 0x77. */
        .text
        .globl computed_jump
        .globl computed_landing
        .type computed_jump, @function
computed_jump:
        la      $t0, computed_landing
        jr      $t0
        li      $v0, 0x70
        li      $v0, 0xBAD              /* skipped */
computed_landing:
        jr      $ra
        addiu   $v0, $v0, 7
        .size computed_jump, . - computed_jump
