// Guest programs run by the interpreter through dirty_ram_dispatch, ending
// with the registers and memory the R3000A gives.
#include "tests/core/interp_guest.h"

#include <cstring>

namespace {

// Runs small R3000A programs through the interpreter and compares registers, memory and the way
// the run ended with expected values. Most tests assemble their source with load(), which puts it
// in RAM and points ra at kStop; run() then makes one dispatch, and pc at kStop shows that the
// program returned. Others write machine words straight into RAM and call dirty_ram_dispatch
// themselves. Runs that end early are judged by pc and by the globals holding the last stop reason
// and its address. Tests that load several programs call SetUp again between them.
constexpr u32 kHigh = 0x80100000;  // game RAM above the first 64 KiB
constexpr u32 kLow = 0x80008000;   // kernel area: load delay modelled

// Unnamed values count up, so t7 is 15 and s7 is 23. Registers 26 to 30 have no name here, which
// is why the stack pointer appears as gpr[29].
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
  // x and y mirror t0 and t1 (-5), so most expected values are computed from the same operands.
  // The variable shifts use a count of 36, which acts as 36 & 31 = 4. For SLTIU the immediate -4
  // becomes 0xFFFFFFFC, above y, giving 1; zero-extended to 0xFFFC it would give 0.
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
  // 0xBAD is planted on paths that a correct branch jumps over, so a wrong turn shows up in a
  // register. The linking branches overwrite ra, so the program rebuilds kStop from 0x801F and
  // 0xFF00 before its final jump.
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
  // The skipped 0xBAD would have made this 0xBAE; the single increment shows that BLEZ was taken
  // and BGTZ was not.
  EXPECT_EQ(ctx.gpr[s2], 1u);
  EXPECT_EQ(ctx.gpr[s3], 0u);
  // bltzal sits at word 20 and bgezal at word 23 of the program.
  EXPECT_EQ(ctx.gpr[s4], kHigh + 20 * 4 + 8) << "BLTZAL links when not taken";
  // A link points past the delay slot, 8 bytes after the branch: 23 * 4 + 8 = 100, so 0x80100064.
  // s4 had to copy ra before this second link replaced it.
  EXPECT_EQ(ctx.gpr[s5], kHigh + 23 * 4 + 8);
  EXPECT_EQ(ctx.gpr[s6], 3u);
}

TEST_F(Interp, CallsLinkAndReturnInsideTheRun) {
  // The first call overwrites ra, so the program keeps the stop address on its stack and reloads
  // it before returning. sub2 starts two words after sub, hence the 8 added to t9.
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
  // Watch the JALR at word 7 only.
  g_callret_lo = kHigh + 7 * 4;
  g_callret_hi = kHigh + 8 * 4;
  // Taken before the run because the counter also selects the ring slot: the next record lands at
  // seq % 64.
  const u64 seq = g_callret_seq;
  EXPECT_EQ(run(), 1);
  // The watch window is global, so it is cleared before any check can leave the test early.
  g_callret_lo = g_callret_hi = 0;
  EXPECT_EQ(ctx.pc, kStop);
  ASSERT_EQ(g_callret_seq, seq + 1);
  const CallRetRecord& watched = g_callret_ring[seq % 64];
  EXPECT_EQ(watched.site_pc, kHigh + 7 * 4);
  // Word 18 is sub. The return address below is word 9, past the delay slot at word 8.
  EXPECT_EQ(watched.target, kHigh + 18 * 4);
  EXPECT_EQ(watched.ra, kHigh + 9 * 4);
  EXPECT_EQ(watched.end_kind, 14u) << "target in dirty RAM: interpreted on";
  EXPECT_EQ(ctx.gpr[s0], 105u) << "JAL";
  EXPECT_EQ(ctx.gpr[s1], 109u) << "JALR rd 0";
  EXPECT_EQ(ctx.gpr[s2], kHigh + 7 * 4 + 8) << "JALR rd 0 links r31";
  EXPECT_EQ(ctx.gpr[s3], 211u) << "JALR rd t8";
  EXPECT_EQ(ctx.gpr[t8], kHigh + 12 * 4 + 8) << "JALR rd t8 links t8";
  // The stack pointer is restored in the delay slot of the last JR, so this also shows that the
  // slot ran before the run stopped.
  EXPECT_EQ(ctx.gpr[29], 0x801FF000u);
}

TEST_F(Interp, MultiplyAndDivideEdgeCases) {
  // With $zero as destination the assembler emits the bare divide; the three-operand macro would
  // add its own checks for a zero divisor and overflow. Each HI and LO pair is copied out before
  // the next operation overwrites it.
  ASSERT_TRUE(load("muldiv", R"(
        addiu $t0, $zero, -7
        addiu $t1, $zero, 3
        mult  $t0, $t1
        mfhi  $s0
        mflo  $s1
        multu $t0, $t1
        mfhi  $s2
        mflo  $s3
        div   $zero, $t0, $zero          # negative / 0
        mfhi  $s4
        mflo  $s5
        divu  $zero, $t1, $zero
        mfhi  $s6
        mflo  $s7
        div   $zero, $t1, $zero          # positive / 0
        mflo  $a0
        lui   $t2, 0x8000
        addiu $t3, $zero, -1
        div   $zero, $t2, $t3            # 0x80000000 / -1
        mfhi  $a1
        mflo  $a2
        div   $zero, $t0, $t1            # -7 / 3 truncates
        mfhi  $a3
        mflo  $v0
        mthi  $t1
        mtlo  $t0
        mfhi  $v1
        mflo  $t4
        jr    $ra
        nop)",
                   kHigh));
  EXPECT_EQ(run(), 1);
  // -7 * 3 is -21, so signed HI is all ones. Unsigned, 0xFFFFFFF9 * 3 is 0x2FFFFFFEB: HI is 2 and
  // LO is the same 0xFFFFFFEB.
  const struct {
    u32 reg;
    u32 want;
    const char* what;
  } rows[] = {
      {s0, 0xFFFFFFFFu, "MULT hi"},       {s1, static_cast<u32>(-21), "MULT lo"},
      {s2, 2u, "MULTU hi"},               {s3, 0xFFFFFFEBu, "MULTU lo"},
      {s4, static_cast<u32>(-7), "DIV by zero: HI = dividend"},
      {s5, 1u, "DIV by zero, negative dividend: LO = 1"},
      {s6, 3u, "DIVU by zero: HI = dividend"},
      {s7, 0xFFFFFFFFu, "DIVU by zero: LO = -1"},
      {a0, 0xFFFFFFFFu, "DIV by zero, positive dividend: LO = -1"},
      {a1, 0u, "0x80000000 / -1: HI = 0"},  {a2, 0x80000000u, "0x80000000 / -1: LO"},
      {a3, static_cast<u32>(-1), "-7 % 3"}, {v0, static_cast<u32>(-2), "-7 / 3"},
      {v1, 3u, "MTHI"},                   {t4, static_cast<u32>(-7), "MTLO"},
  };
  for (const auto& r : rows) EXPECT_EQ(ctx.gpr[r.reg], r.want) << r.what;
}

TEST_F(Interp, UnalignedLoadsAndStoresMergeLittleEndian) {
  // Targets are primed with 0xAABBCCDD so that the bytes a partial load leaves alone can be
  // recognised.
  ASSERT_TRUE(load("lwlr", R"(
        lui   $a0, %hi(data)
        addiu $a0, $a0, %lo(data)
        lui   $t9, 0xAABB
        ori   $t9, $t9, 0xCCDD
        addu  $s0, $t9, $zero
        lwl   $s0, 1($a0)        # 2 bytes into the top
        addu  $s1, $t9, $zero
        lwr   $s1, 1($a0)        # 3 bytes into the bottom
        addu  $s2, $t9, $zero
        lwr   $s2, 4($a0)
        lwl   $s2, 7($a0)        # the classic pair: unaligned word at +4
        addu  $s3, $t9, $zero
        lwr   $s3, 3($a0)
        lwl   $s3, 6($a0)        # unaligned word at +3
        swl   $t9, 9($a0)
        swr   $t9, 14($a0)
        swr   $t9, 17($a0)
        swl   $t9, 20($a0)       # unaligned word store at +17
        jr    $ra
        nop
data:   .word 0x44332211, 0x88776655, 0, 0, 0, 0)",
                   kHigh));
  EXPECT_EQ(run(), 1);
  // The data bytes in memory order are 11 22 33 44 and so on. LWL at byte 1 puts bytes 0 and 1 in
  // the top half and keeps CCDD.
  EXPECT_EQ(ctx.gpr[s0], 0x2211CCDDu);
  EXPECT_EQ(ctx.gpr[s1], 0xAA443322u);
  EXPECT_EQ(ctx.gpr[s2], 0x88776655u);
  // LWR at +3 supplies only 44 at the bottom, and LWL at +6 supplies 55, 66 and 77 above it.
  EXPECT_EQ(ctx.gpr[s3], 0x77665544u);
  // The 20 instructions before the label take 80 bytes, so data starts at RAM offset 0x100050.
  const u32 data = (kHigh & 0x1FFFFF) + 20 * 4;
  EXPECT_EQ(ram_word(data + 8), 0x0000AABBu) << "SWL at byte 1 writes the top two bytes low";
  EXPECT_EQ(ram_word(data + 12), 0xCCDD0000u) << "SWR at byte 2 writes the low two bytes high";
  // A word stored at +17 spans two aligned words: SWR puts DD, CC and BB into bytes 17 to 19, and
  // SWL puts AA into byte 20.
  EXPECT_EQ(ram_word(data + 16), 0xBBCCDD00u);
  EXPECT_EQ(ram_word(data + 20), 0x000000AAu);
}

// LW then a use in its delay slot: the old value in kernel code, the new one
// in game RAM.
const char* kLoadDelay = R"(
        lui   $a0, %hi(data)
        addiu $a0, $a0, %lo(data)
        lw    $t0, 0($a0)
        addu  $s0, $t0, $zero     # load delay slot
        addu  $s1, $t0, $zero
        lw    $t1, 4($a0)         # same value as t1 already holds
        addu  $s2, $t1, $zero
        lw    $t2, 0($a0)
        lwl   $t2, 7($a0)         # merges with the loaded value
        addu  $s3, $t2, $zero
        addu  $s4, $t2, $zero
        jr    $ra
        nop
data:   .word 0x11112222, 0x33334444)";

TEST_F(Interp, LoadDelayOnlyInTheFirst64KiB) {
  // The same source is linked and run at both addresses, so any difference in the results comes
  // from the address alone.
  for (const u32 origin : {kLow, kHigh}) {
    SCOPED_TRACE(origin == kLow ? "first 64 KiB" : "game RAM");
    SetUp();
    ASSERT_TRUE(load(origin == kLow ? "ld_low" : "ld_high", kLoadDelay, origin));
    // Old values must go in after SetUp and load(). t0 and t2 get values that the data does not
    // contain, so a late load is visible; t1 already holds what its load will bring.
    ctx.gpr[t0] = 0xAAAA;
    ctx.gpr[t1] = 0x33334444;
    ctx.gpr[t2] = 0x5555;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(ctx.pc, kStop);
    EXPECT_EQ(ctx.gpr[s0], origin == kLow ? 0xAAAAu : 0x11112222u);
    EXPECT_EQ(ctx.gpr[s1], 0x11112222u);
    EXPECT_EQ(ctx.gpr[s2], 0x33334444u) << "an unchanged value leaves nothing pending";
    // In kernel code the LWL merges with 0x11112222, not 0x5555; the merged
    // value itself arrives one instruction late.
    EXPECT_EQ(ctx.gpr[s3], origin == kLow ? 0x11112222u : 0x33334444u);
    // Offset 7 is the last byte of its word, so this LWL replaces all four bytes and the final
    // value is the same at both addresses.
    EXPECT_EQ(ctx.gpr[s4], 0x33334444u);
  }
}

TEST_F(Interp, UnalignedJumpRegisterVectorsWithBadVaddr) {
  const char* body = R"(
        lui   $t0, 0x8010
        ori   $t0, $t0, 0x0102
        jr    $t0
        addiu $v0, $zero, 1       # not executed
        nop)";
  // Bit 22 of SR selects the ROM vector at 0xBFC00180 instead of the RAM vector at 0x80000080. The
  // other results must be the same for both.
  for (const u32 bev : {0u, 1u << 22}) {
    SetUp();
    ASSERT_TRUE(load(bev ? "jr_bev" : "jr", body, kHigh));
    ctx.cop0[kCop0Sr] = bev | 0x1;
    // Starts with the branch-delay bit and both software interrupt bits set, to show that the
    // exception clears the first and keeps the others: 0x80000300 becomes 0x310.
    ctx.cop0[kCop0Cause] = 0x80000300u;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(ctx.pc, bev ? 0xBFC00180u : 0x80000080u);
    // The target has bit 1 set, so it is not word aligned, and it is reported whole. EPC below
    // names the JR itself, the third word.
    EXPECT_EQ(ctx.cop0[kCop0BadVaddr], 0x80100102u);
    EXPECT_EQ(ctx.cop0[kCop0Epc], kHigh + 8);
    EXPECT_EQ(ctx.cop0[kCop0Cause], 0x00000300u | (4u << 2)) << "code 4, branch-delay bit cleared";
    // The push shifts the mode bits left by two, so 0x1 becomes 0x4 and interrupts are off at the
    // vector.
    EXPECT_EQ(ctx.cop0[kCop0Sr], bev | 0x4) << "mode stack pushed";
    EXPECT_EQ(ctx.gpr[v0], 0u) << "delay slot skipped";
  }
}

TEST_F(Interp, BranchInADelaySlotEndsTheRun) {
  ASSERT_TRUE(load("dsbranch", R"(
        addiu $s0, $zero, 1
        beq   $zero, $zero, 1f
        b     1f
1:      addiu $s1, $zero, 1
        jr    $ra
        nop)",
                   kHigh));
  // The result is still 1 because instructions ran before the stop; pc 0 is what sets this apart
  // from a normal return. The address reported below is that of the inner branch, and the entry is
  // where the run began.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "control-transfer in delay slot");
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kHigh + 8);
  EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kHigh);
  EXPECT_EQ(ctx.gpr[s1], 0u);

  // As the first instruction of a run it is not handled at all.
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kHigh + 4, kStop), 0);
}

TEST_F(Interp, MoveToCauseWritesOnlyTheSoftwareBits) {
  ASSERT_TRUE(load("mtc0", R"(
        addiu $t0, $zero, -1
        mtc0  $t0, $13
        mfc0  $s0, $13
        mtc0  $zero, $13
        mfc0  $s1, $13
        lui   $t1, 0x1234
        mtc0  $t1, $14
        mfc0  $s2, $14
        jr    $ra
        nop)",
                   kHigh));
  // Preset after load(), since SetUp ran before it. Writing all ones may change only bits 8 and 9:
  // 0x41C | 0x300 = 0x71C. Writing zero clears those two and leaves the rest, giving 0x41C again.
  ctx.cop0[kCop0Cause] = 0x8000041Cu;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.gpr[s0], 0x8000071Cu);
  EXPECT_EQ(ctx.gpr[s1], 0x8000041Cu);
  EXPECT_EQ(ctx.gpr[s2], 0x12340000u) << "other registers take the whole value";
}

TEST_F(Interp, InstructionGuardYieldsAfterExactlyOneMillion) {
  // ra holds kStop, which is not zero, so the branch is always taken and only the guard can end
  // this loop.
  ASSERT_TRUE(load("guard", R"(
loop:   addiu $s0, $s0, 1
        addiu $s1, $s1, 1
        bne   $zero, $ra, loop
        nop)",
                   kHigh));
  const u64 yields = g_dirty_ram_guard_yields;
  EXPECT_EQ(run(), 1);
  // Three counted instructions a round (the slot is the branch's own):
  // 1,000,000 = 333,333 rounds and the first ADDIU of the next one.
  EXPECT_EQ(ctx.gpr[s0], 333334u);
  EXPECT_EQ(ctx.gpr[s1], 333333u);
  // Unlike an unsupported instruction, which leaves pc at 0, the guard keeps a usable pc, so
  // another dispatch can go on from there.
  EXPECT_EQ(ctx.pc, kHigh + 4) << "pc at the instruction that would run next";
  EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kHigh + 4);
}

TEST_F(Interp, RunsStopAtTheStopPcAndWhenLeavingDirtyRam) {
  ASSERT_TRUE(load("stop", R"(
        addiu $s0, $zero, 1
        addiu $s1, $zero, 2
        addiu $s2, $zero, 3
        jr    $ra
        nop)",
                   kHigh));
  EXPECT_EQ(run(kHigh + 8), 1);
  EXPECT_EQ(ctx.pc, kHigh + 8) << "straight line reached the stop pc";
  EXPECT_EQ(ctx.gpr[s2], 0u);

  // Straight-line code running into a clean page ends the run there.
  // Below the overlay floor a page is dirty only while marked.
  const u32 edge = 0x80041000 - 8;
  // Copies the first four words of the program across the page boundary: two land at 0x80040FF8
  // and two at 0x80041000.
  std::memcpy(memory_get_ram_ptr() + (edge & 0x1FFFFF), words_.data(), 16);
  // Drops the earlier marks, so that marking 8 bytes leaves only the first of the two pages dirty.
  dirty_ram_reset_for_boot();
  dirty_ram_mark_executable_range(edge & 0x1FFFFF, 8);
  ASSERT_FALSE(dirty_ram_is_dirty((edge + 8) & 0x1FFFFF));
  // The first run left 2 here, so it is cleared to make the check below prove that this run
  // executed the last word of the page.
  ctx.gpr[s1] = 0;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, edge, 0), 1);
  EXPECT_EQ(ctx.pc, edge + 8);
  EXPECT_EQ(ctx.gpr[s1], 2u);
}

TEST_F(Interp, StraightLineChecksHoldAcrossPagesAndAfterBranches) {
  // A loop in one page, then straight-line code into the next page, whose
  // second word is the stop pc: the run stops there and nowhere earlier.
  const u32 origin = 0x80041000 - 16;  // below the overlay floor
  ASSERT_TRUE(load("pages", R"(
        addiu $s0, $zero, 3
loop:   addiu $s0, $s0, -1
        bne   $s0, $zero, loop
        addiu $s1, $s1, 1
        addiu $s2, $zero, 7
        addiu $s3, $zero, 8
        addiu $s4, $zero, 9)",
                   origin));
  ctx.gpr[s1] = 0;
  EXPECT_EQ(run(0x80041004), 1);
  EXPECT_EQ(ctx.pc, 0x80041004u);
  // The delay slot also runs on the last, untaken pass: s0 goes 2, 1, 0, and s1 counts all three.
  EXPECT_EQ(ctx.gpr[s1], 3u);
  EXPECT_EQ(ctx.gpr[s2], 7u);
  EXPECT_EQ(ctx.gpr[s3], 0u) << "the stop pc did not run";

  // Without a stop pc the run goes on to the end of the marked code and
  // stops where the next page is clean.
  ctx.gpr[s4] = 0;
  dirty_ram_reset_for_boot();
  const u32 off = origin & 0x1FFFFF;
  // Marks work on whole pages: these 28 bytes end at 0x4100C, yet the rest of that page counts as
  // dirty too.
  dirty_ram_mark_executable_range(off, static_cast<u32>(words_.size() * 4));
  ASSERT_FALSE(dirty_ram_is_dirty(0x42000));
  // Zero words are NOPs. Filling the page up to 0x42000 keeps the run from meeting leftover RAM
  // contents on its way to the clean page.
  std::memset(memory_get_ram_ptr() + off + words_.size() * 4, 0, 0x42000 - off - words_.size() * 4);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(ctx.gpr[s4], 9u);
  EXPECT_EQ(ctx.pc, 0x80042000u) << "NOPs up to the clean page";
}

TEST_F(Interp, NoFetchOutsideGuestRam) {
  // The last word of RAM is a jump whose delay slot would be past the end.
  u32* ram = reinterpret_cast<u32*>(memory_get_ram_ptr());
  // The ADDIU before the branch gives the run an instruction it can complete, so the dispatch
  // counts as handled even though it stops at the fetch.
  ram[kRamSize / 4 - 2] = 0x24100001;  // addiu s0, zero, 1
  ram[kRamSize / 4 - 1] = 0x10000010;  // beq zero, zero, +16 (slot at 0x200000)
  dirty_ram_mark_executable_range(kRamSize - 8, 8);
  const u32 entry = 0x80000000u + kRamSize - 8;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, entry, 0), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "fetch outside RAM");

  // Straight-line code off the end of RAM: never read past it.
  ram[kRamSize / 4 - 1] = 0x24110002;  // addiu s1, zero, 2
  ctx.gpr[s1] = 0;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, entry, 0), 1);
  // Shows that the last word of RAM itself ran. The check below only rules out a pc one word
  // further on, which would mean that a word past the end had been executed.
  EXPECT_EQ(ctx.gpr[s1], 2u);
  EXPECT_NE(ctx.pc & 0x1FFFFFFF, kRamSize + 4);
}

TEST_F(Interp, SentinelOutsideAnExceptionEndsWithPcZero) {
  const u64 before = g_pczero_count;
  // Seeded with a nonzero value so that the zero checked below must come from the dispatch.
  ctx.pc = 0x1234;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80000048u, 0), 1);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_pczero_count, before + 1);
}

TEST_F(Interp, CleanCodeAdmission) {
  u32* ram = reinterpret_cast<u32*>(memory_get_ram_ptr());
  // A valid ADDIU, so the refusal in the first row is due to its page and not to the word.
  ram[0x9000 / 4] = 0x24100001;
  ram[0x150000 / 4] = 0xFFFFFFFFu;
  ram[0x150100 / 4] = 0x24100001;  // addiu s0, zero, 1
  ram[0x150104 / 4] = 0x03E00008;  // jr ra
  ram[0x150108 / 4] = 0;
  struct {
    u32 a;
    int want;
    const char* what;
  } rows[] = {
      {0x80009000u, 0, "clean kernel page below the floor"},
      {0x80250000u, 0, "outside the first 2 MiB"},
      {0x80150000u, 0, "word 0xFFFFFFFF is never run"},
      {0x80150100u, 1, "decodable word above the floor"},
  };
  // Order matters: 0x80150000 is tried before the accepted row marks the page that both addresses
  // share.
  for (const auto& r : rows) {
    EXPECT_EQ(dirty_ram_dispatch(&ctx, r.a, 0), r.want) << r.what;
  }
  EXPECT_EQ(ctx.gpr[s0], 1u);
  EXPECT_TRUE(dirty_ram_is_dirty(0x150100)) << "its page is marked as loaded code";
}

TEST_F(Interp, RecursionLimitReadsItsSwitch) {
  // A setting of 5 still allows depth 32, while 100 is taken as given; unset, depth 256 is
  // allowed.
  struct {
    const char* value;
    s32 depth_ok;
  } rows[] = {{nullptr, 256}, {"5", 32}, {"100", 100}};
  u32* ram = reinterpret_cast<u32*>(memory_get_ram_ptr());
  ram[0x100000 / 4] = 0x03E00008;  // jr ra
  dirty_ram_mark_executable_range(0x100000, 8);
  for (const auto& r : rows) {
    ScopedEnv env("PSX_RECURSION_LIMIT", r.value);
    // Sets the depth counter directly, so the limit is reached without nesting real dispatches. A
    // depth equal to the limit must still run.
    g_psx_dispatch_depth = r.depth_ok;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kHigh, kStop), 1) << (r.value ? r.value : "unset");
    g_psx_dispatch_depth = 0;
  }
}

TEST_F(Interp, RecursionGuardTripsAboveTheLimit) {
  // The guard ends the process, so the statement runs in a child process. Depth 33 is one above
  // the 32 that a setting of 5 allows.
  EXPECT_EXIT(
      {
        ScopedEnv env("PSX_RECURSION_LIMIT", "5");
        g_psx_dispatch_depth = 33;
        dirty_ram_dispatch(&ctx, kHigh, kStop);
      },
      ::testing::ExitedWithCode(1), "dispatch recursion guard tripped");
}

}  // namespace
