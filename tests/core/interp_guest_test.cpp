// Guest programs run by the interpreter through dirty_ram_dispatch, ending
// with the registers and memory the R3000A gives.
#include "tests/core/interp_guest.h"

#include <cstring>

namespace {

constexpr u32 kHigh = 0x80100000;  // game RAM above the first 64 KiB
constexpr u32 kLow = 0x80008000;   // kernel area: load delay modelled

enum Reg : u32 { v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1, t2, t3, t4, t5, t6, t7,
                 s0 = 16, s1, s2, s3, s4, s5, s6, s7, t8 = 24, t9 = 25, ra = 31 };

using Interp = GuestRun;

TEST_F(Interp, AluAndShifts) {
  ASSERT_TRUE(load("alu", R"(
        lui   $t0, 0x1234
        ori   $t0, $t0, 0x5678
        addiu $t1, $zero, -5
        addu  $s0, $t0, $t1
        subu  $s1, $t1, $t0
        andi  $s2, $t0, 0xFF0F
        xori  $s3, $t1, 0x8001
        nor   $s4, $t0, $t1
        slt   $s5, $t1, $t0
        sltu  $s6, $t1, $t0
        slti  $s7, $t1, -4
        sltiu $t8, $t1, -4
        sll   $a0, $t0, 4
        srl   $a1, $t1, 28
        sra   $a2, $t1, 1
        addiu $t2, $zero, 36
        sllv  $a3, $t0, $t2
        srav  $v0, $t1, $t2
        srlv  $v1, $t1, $t2
        xor   $t3, $t0, $t1
        or    $t4, $t0, $t1
        and   $t5, $t0, $t1
        add   $t6, $t0, $t0
        sub   $t7, $zero, $t0
        addi  $zero, $t0, 1
        lui   $t9, 0x8000
        addu  $t9, $t9, $t9
        jr    $ra
        nop)",
                   kHigh));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.pc, kStop);
  const u32 x = 0x12345678, y = 0xFFFFFFFBu;
  const struct {
    u32 reg;
    u32 want;
    const char* what;
  } rows[] = {
      {s0, x + y, "addu"},
      {s1, y - x, "subu"},
      {s2, x & 0xFF0F, "andi zero-extends"},
      {s3, y ^ 0x8001, "xori zero-extends"},
      {s4, ~(x | y), "nor"},
      {s5, 1, "slt signed"},
      {s6, 0, "sltu unsigned"},
      {s7, 1, "slti -5 < -4"},
      {t8, 1, "sltiu sign-extended immediate"},
      {a0, x << 4, "sll"},
      {a1, 0xF, "srl"},
      {a2, 0xFFFFFFFDu, "sra"},
      {a3, x << 4, "sllv uses rs & 31"},
      {v0, 0xFFFFFFFFu, "srav"},
      {v1, y >> 4, "srlv"},
      {t3, x ^ y, "xor"},
      {t4, x | y, "or"},
      {t5, x & y, "and"},
      {t6, x + x, "add"},
      {t7, 0u - x, "sub"},
      {0, 0, "r0 stays zero"},
      {t9, 0, "add wraps without an overflow exception"},
  };
  for (const auto& r : rows) EXPECT_EQ(ctx.gpr[r.reg], r.want) << r.what;
}

TEST_F(Interp, BranchesReadOperandsBeforeTheDelaySlot) {
  ASSERT_TRUE(load("branches", R"(
        addiu $t0, $zero, 1
        addiu $t1, $zero, 1
        beq   $t0, $t1, 1f
        addiu $t0, $t0, 1        # slot changes an operand: still taken
        addiu $s0, $zero, 0xBAD
1:      bne   $t0, $t1, 2f       # 2 != 1: taken
        addiu $s1, $zero, 7      # slot runs
        addiu $s1, $zero, 0xBAD
2:      addiu $t2, $zero, -1
        blez  $zero, 3f
        nop
        addiu $s2, $zero, 0xBAD
3:      bgtz  $t2, 4f            # not taken
        nop
        addiu $s2, $s2, 1
4:      bltz  $t2, 5f
        nop
        addiu $s3, $zero, 0xBAD
5:      bgez  $t2, 6f            # not taken
        nop
        bltzal $zero, 6f         # not taken, links anyway
        nop
        addiu $s4, $ra, 0
        bgezal $zero, 7f         # taken, links
        nop
6:      addiu $s5, $zero, 0xBAD
7:      addiu $s5, $ra, 0
        j     8f
        addiu $s6, $zero, 3
        addiu $s6, $zero, 0xBAD
8:      lui   $ra, 0x801F
        ori   $ra, $ra, 0xFF00
        jr    $ra
        nop)",
                   kHigh));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(ctx.gpr[s0], 0u);
  EXPECT_EQ(ctx.gpr[t0], 2u) << "delay slot of BEQ ran";
  EXPECT_EQ(ctx.gpr[s1], 7u);
  EXPECT_EQ(ctx.gpr[s2], 1u);
  EXPECT_EQ(ctx.gpr[s3], 0u);
  // bltzal sits at word 20 and bgezal at word 23 of the program.
  EXPECT_EQ(ctx.gpr[s4], kHigh + 20 * 4 + 8) << "BLTZAL links when not taken";
  EXPECT_EQ(ctx.gpr[s5], kHigh + 23 * 4 + 8);
  EXPECT_EQ(ctx.gpr[s6], 3u);
}

TEST_F(Interp, CallsLinkAndReturnInsideTheRun) {
  ASSERT_TRUE(load("calls", R"(
        addiu $sp, $sp, -8
        sw    $ra, 0($sp)
        jal   sub
        addiu $a0, $zero, 5       # slot: the argument
        addu  $s0, $v0, $zero
        lui   $t9, %hi(sub)
        addiu $t9, $t9, %lo(sub)
        jalr  $zero, $t9          # word 7: rd 0 links r31
        addiu $a0, $zero, 9
        addu  $s1, $v0, $zero
        addu  $s2, $ra, $zero
        addiu $t9, $t9, 8         # sub2
        jalr  $t8, $t9            # word 12: links t8
        addiu $a0, $zero, 11
        addu  $s3, $v0, $zero
        lw    $ra, 0($sp)
        jr    $ra
        addiu $sp, $sp, 8
sub:    jr    $ra
        addiu $v0, $a0, 100
sub2:   jr    $t8
        addiu $v0, $a0, 200)",
                   kHigh));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(ctx.gpr[s0], 105u) << "JAL";
  EXPECT_EQ(ctx.gpr[s1], 109u) << "JALR rd 0";
  EXPECT_EQ(ctx.gpr[s2], kHigh + 7 * 4 + 8) << "JALR rd 0 links r31";
  EXPECT_EQ(ctx.gpr[s3], 211u) << "JALR rd t8";
  EXPECT_EQ(ctx.gpr[t8], kHigh + 12 * 4 + 8) << "JALR rd t8 links t8";
  EXPECT_EQ(ctx.gpr[29], 0x801FF000u);
}

}  // namespace
