# COP2 transfer and command exercise.
#
# Loads every control register from `params` with CTC2, the three vertices
# with LWC2 and MTC2, runs RTPS, RTPT, NCLIP and AVSZ3, and stores what the
# GTE produced (SWC2, MFC2 and CFC2 followed by SW) to the result block at
# 0x80100000, one word after the other. Returns with jr $ra.

        .set    noreorder
        .set    noat
        .text
        .globl  _start
_start:
        lui     $s0, 0x8010             # result block
        lui     $s1, %hi(params)
        addiu   $s1, $s1, %lo(params)

        # Control registers 0..31 from params[0..31].
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        lw      $t0, (\n * 4)($s1)
        nop
        ctc2    $t0, $\n
        .endr

        # RTPS of V0 (loaded straight from memory).
        lwc2    $0, 128($s1)            # VXY0
        lwc2    $1, 132($s1)            # VZ0
        nop
        cop2    0x0180001               # RTPS sf=1 (bit 20 is ignored)
        swc2    $14, 0($s0)             # SXY2
        swc2    $19, 4($s0)             # SZ3
        swc2    $9, 8($s0)              # IR1
        swc2    $10, 12($s0)            # IR2
        swc2    $11, 16($s0)            # IR3
        swc2    $24, 20($s0)            # MAC0
        mfc2    $t1, $8                 # IR0
        cfc2    $t2, $31                # FLAG
        nop
        sw      $t1, 24($s0)
        sw      $t2, 28($s0)

        # RTPT of V0..V2 (moved in through the CPU).
        .irp    n, 0,1,2,3,4,5
        lw      $t0, (136 + \n * 4)($s1)
        nop
        mtc2    $t0, $\n
        .endr
        nop
        cop2    0x0280030               # RTPT sf=1
        swc2    $12, 32($s0)            # SXY0
        swc2    $13, 36($s0)            # SXY1
        swc2    $15, 40($s0)            # SXYP
        swc2    $17, 44($s0)            # SZ1
        swc2    $18, 48($s0)            # SZ2
        swc2    $19, 52($s0)            # SZ3
        mfc2    $t1, $8                 # IR0
        cfc2    $t2, $31                # FLAG
        nop
        sw      $t1, 56($s0)
        sw      $t2, 60($s0)

        # Winding of the three projected points, then their average depth.
        cop2    0x1400006               # NCLIP
        mfc2    $t1, $24                # MAC0
        cfc2    $t2, $31
        nop
        sw      $t1, 64($s0)
        sw      $t2, 68($s0)
        cop2    0x158002D               # AVSZ3
        mfc2    $t1, $7                 # OTZ
        mfc2    $t2, $24                # MAC0
        nop
        sw      $t1, 72($s0)
        sw      $t2, 76($s0)

        # Read-back forms through MTC2/MFC2.
        lui     $t0, 0xFFFF
        ori     $t0, $t0, 0x8000
        mtc2    $t0, $1                 # VZ0 = 0xFFFF8000
        mtc2    $t0, $9                 # IR1 = 0xFFFF8000
        mfc2    $t1, $1
        mfc2    $t2, $9
        nop
        sw      $t1, 80($s0)
        sw      $t2, 84($s0)
        ori     $t0, $0, 0x7FFF
        mtc2    $t0, $28                # IRGB
        mfc2    $t1, $11                # IR3
        mfc2    $t2, $29                # ORGB
        nop
        sw      $t1, 88($s0)
        sw      $t2, 92($s0)
        lui     $t0, 0x0001
        mtc2    $t0, $30                # LZCS
        mfc2    $t1, $31                # LZCR
        cfc2    $t2, $26                # H
        nop
        sw      $t1, 96($s0)
        sw      $t2, 100($s0)

        jr      $ra
        nop

        .align  4
params:
        # RT: a small rotation about y plus a little shear.
        .word   0x00000F00              # RT11 0xF00, RT12 0
        .word   0x00000200              # RT13 0x200, RT21 0
        .word   0x00001000              # RT22 0x1000, RT23 0
        .word   0x0000FE00              # RT31 -0x200, RT32 0
        .word   0x00000F00              # RT33 0xF00
        .word   0x00000010              # TRX
        .word   0xFFFFFFF0              # TRY
        .word   0x00000800              # TRZ
        .word   0, 0, 0, 0, 0           # L
        .word   0, 0, 0                 # BK
        .word   0, 0, 0, 0, 0           # LCM
        .word   0, 0, 0                 # FC
        .word   0x00A00000              # OFX 160.0
        .word   0x00780000              # OFY 120.0
        .word   0x01230180              # H 0x180 (the junk high half is dropped)
        .word   0xFFFFFF00              # DQA -0x100
        .word   0x01400000              # DQB
        .word   0x00000555              # ZSF3
        .word   0x00000400              # ZSF4
        .word   0xFFFFFFFF              # FLAG (only bits 12-30 stick)
        # Vertices: VXY, VZ for V0, V1, V2.
        .word   0x00400080, 0x00000400
        .word   0xFF80FFC0, 0x00000600
        .word   0x00C00020, 0x00000300
