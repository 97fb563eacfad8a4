/* Branches, jumps and their delay slots, written by hand so that the delay
 * slots hold what the test needs. Each returns a value the C side checks. */
        .set noreorder
        .text

/* Delay slot of a taken branch runs: returns 3. */
        .globl br_taken_slot
        .type br_taken_slot, @function
br_taken_slot:
        li      $v0, 1
        beq     $zero, $zero, 1f
        addiu   $v0, $v0, 2             /* delay slot: runs */
        addiu   $v0, $v0, 100           /* skipped */
1:      jr      $ra
        nop
        .size br_taken_slot, . - br_taken_slot

/* Delay slot of a branch not taken runs too: returns 0x13. */
        .globl br_not_taken_slot
        .type br_not_taken_slot, @function
br_not_taken_slot:
        li      $v0, 1
        bne     $zero, $zero, 1f
        addiu   $v0, $v0, 2             /* delay slot */
        addiu   $v0, $v0, 0x10          /* fall-through */
1:      jr      $ra
        nop
        .size br_not_taken_slot, . - br_not_taken_slot

/* The branch reads its operand before the delay slot changes it:
 * a0 = 5 -> branch on a0 != 0 taken even though the slot clears a0. */
        .globl br_operand_before_slot
        .type br_operand_before_slot, @function
br_operand_before_slot:
        li      $v0, 0
        bnez    $a0, 1f
        move    $a0, $zero              /* delay slot */
        li      $v0, 0xBAD
1:      addu    $v0, $v0, $a0           /* a0 is 0 now */
        jr      $ra
        addiu   $v0, $v0, 7             /* delay slot of the return */
        .size br_operand_before_slot, . - br_operand_before_slot

/* BLTZAL links even when not taken: returns ra - (address of label 2). */
        .globl br_link_not_taken
        .type br_link_not_taken, @function
br_link_not_taken:
        move    $t9, $ra
        li      $t0, 1
        bltzal  $t0, 1f                 /* not taken: ra = 2f */
        nop
2:      la      $t1, 2b
        subu    $v0, $ra, $t1
        jr      $t9
        nop
1:      jr      $t9
        li      $v0, 0xBAD
        .size br_link_not_taken, . - br_link_not_taken

/* Counted loop with the decrement in the delay slot: a0 iterations of +3. */
        .globl br_loop
        .type br_loop, @function
br_loop:
        li      $v0, 0
1:      addiu   $v0, $v0, 3
        bgtz    $a0, 1b
        addiu   $a0, $a0, -1            /* delay slot */
        jr      $ra
        nop
        .size br_loop, . - br_loop

/* Each signed compare branch over a0 (as -1, 0, 1): returns a bit per
 * taken branch: BLTZ 1, BLEZ 2, BGEZ 4, BGTZ 8. */
        .globl br_compares
        .type br_compares, @function
br_compares:
        li      $v0, 0
        bltz    $a0, 1f
        nop
        b       2f
        nop
1:      ori     $v0, $v0, 1
2:      blez    $a0, 3f
        nop
        b       4f
        nop
3:      ori     $v0, $v0, 2
4:      bgez    $a0, 5f
        nop
        b       6f
        nop
5:      ori     $v0, $v0, 4
6:      bgtz    $a0, 7f
        nop
        jr      $ra
        nop
7:      jr      $ra
        ori     $v0, $v0, 8
        .size br_compares, . - br_compares

/* JALR through a register with rd = t0 (not ra): returns 0x55 from the
 * callee and checks that t0 held the return address. */
        .globl br_jalr_rd
        .type br_jalr_rd, @function
br_jalr_rd:
        move    $t9, $ra
        la      $t1, br_jalr_callee
        jalr    $t0, $t1
        nop
3:      la      $t2, 3b
        bne     $t0, $t2, 4f
        nop
        jr      $t9
        nop
4:      jr      $t9
        li      $v0, 0xBAD
        .size br_jalr_rd, . - br_jalr_rd

        .globl br_jalr_callee
        .type br_jalr_callee, @function
br_jalr_callee:
        jr      $t0
        li      $v0, 0x55
        .size br_jalr_callee, . - br_jalr_callee

/* A second entry inside a function (a shared body): br_shared_inner is
 * called on its own and also reached by falling through. */
        .globl br_shared_outer
        .type br_shared_outer, @function
br_shared_outer:
        li      $v0, 0x100
        .globl br_shared_inner
br_shared_inner:
        jr      $ra
        addiu   $v0, $v0, 1
        .size br_shared_outer, . - br_shared_outer
        .type br_shared_inner, @function

/* Calls the inner entry with v0 = 0x200: returns 0x201. */
        .globl br_call_inner
        .type br_call_inner, @function
br_call_inner:
        move    $t9, $ra
        li      $v0, 0x200
        jal     br_shared_inner
        nop
        jr      $t9
        nop
        .size br_call_inner, . - br_call_inner
