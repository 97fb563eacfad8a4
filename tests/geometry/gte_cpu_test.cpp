// The flat transfers on the CPUState words, gte_execute and its timing.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "gte_test_words.h"

using namespace Korvalith::GTE;

namespace {

// One register write and the value it must read back as; ctrl picks the control set over the data
// set. The same value is expected in the stored word, so the words themselves are kept in
// read-back form.
struct WriteReadRow {
  const char* what;
  bool ctrl;
  u32 reg, value, expected;
};

TEST(GteFlatTransfers, ReadBackForms) {
  const WriteReadRow rows[] = {
      {"VZ0 0xFFFF8000 reads 0x8000", false, 1, 0xFFFF8000, 0x00008000},
      {"IR1 0xFFFF8000 stays", false, 9, 0xFFFF8000, 0xFFFF8000},
      {"IR0 sign-extends", false, 8, 0x0000FFFF, 0xFFFFFFFF},
      {"SZ3 zero-extends", false, 19, 0xFFFFFFFF, 0x0000FFFF},
      {"OTZ zero-extends", false, 7, 0x80008000, 0x00008000},
      {"MAC2 word", false, 26, 0x87654321, 0x87654321},
      {"RES1 stays 0", false, 23, 0x12345678, 0},
      {"register 0x100 is register 0", false, 0x100, 0xCAFEBABE, 0xCAFEBABE},
      {"H zero-extends", true, 26, 0xFFFF, 0x0000FFFF},
      {"RT33 zero-extends", true, 4, 0xFFFFFFFF, 0x0000FFFF},
      {"L33 zero-extends", true, 12, 0xFFFF, 0x0000FFFF},
      {"LB3 zero-extends", true, 20, 0xFFFF, 0x0000FFFF},
      {"DQA sign-extends", true, 27, 0xFFFF, 0xFFFFFFFF},
      {"ZSF3 sign-extends", true, 29, 0xFFFF, 0xFFFFFFFF},
      {"ZSF4 sign-extends", true, 30, 0x00008000, 0xFFFF8000},
      {"FLAG bit 31 never sticks", true, 31, 0xFFFFFFFF, 0x7FFFF000},
      {"OFX word", true, 24, 0x80000000, 0x80000000},
  };
  for (const auto& r : rows) {
    // A zeroed state for every row, so no write can affect the register of a later one.
    CPUState cpu{};
    if (r.ctrl) {
      gte_write_ctrl(&cpu, r.reg, r.value);
      EXPECT_EQ(gte_read_ctrl(&cpu, r.reg), r.expected) << r.what;
      // The mask finds the word for register 0x100, which lands on word 0.
      EXPECT_EQ(cpu.gte_ctrl[r.reg & 31], r.expected) << r.what << " (word)";
    } else {
      gte_write_data(&cpu, r.reg, r.value);
      EXPECT_EQ(gte_read_data(&cpu, r.reg), r.expected) << r.what;
      EXPECT_EQ(cpu.gte_data[r.reg & 31], r.expected) << r.what << " (word)";
    }
  }
}

TEST(GteFlatTransfers, DerivedRegisters) {
  CPUState cpu{};
  gte_write_data(&cpu, 28, 0x7FFF);
  // Writing IRGB spreads its three 5-bit fields over IR1 to IR3, each shifted left by 7: 31 << 7 =
  // 0xF80.
  for (u32 n : {9u, 10u, 11u}) EXPECT_EQ(gte_read_data(&cpu, n), 0xF80u);
  EXPECT_EQ(gte_read_data(&cpu, 28), 0x7FFFu);
  EXPECT_EQ(gte_read_data(&cpu, 29), 0x7FFFu);
  EXPECT_EQ(cpu.gte_data[29], 0x7FFFu);

  gte_write_data(&cpu, 29, 0);  // ORGB ignores the value
  gte_write_data(&cpu, 31, 0);  // LZCR likewise
  EXPECT_EQ(cpu.gte_data[29], 0x7FFFu);
  EXPECT_EQ(cpu.gte_data[31], 32u);

  gte_write_data(&cpu, 9, 0x0F80);
  gte_write_data(&cpu, 10, 0xFFFFFFFF);
  gte_write_data(&cpu, 11, 0x4000);
  // Each IR is shifted right by 7 and clamped to 0..31: 0x0F80 gives 31, -1 gives 0, and 0x4000
  // gives 0x80, clamped to 31. Packed, that is 31 | 31 << 10 = 0x7C1F.
  EXPECT_EQ(cpu.gte_data[28], 0x7C1Fu);  // the word follows IR writes
  EXPECT_EQ(gte_read_data(&cpu, 29), 0x7C1Fu);

  gte_write_data(&cpu, 30, 0x40000000);
  // LZCR counts the leading bits equal to the sign bit: one for 0x40000000, and 32 for the zero
  // word above.
  EXPECT_EQ(gte_read_data(&cpu, 31), 1u);
  EXPECT_EQ(cpu.gte_data[31], 1u);

  // A write to register 15 pushes onto the screen FIFO, so three writes fill 12, 13 and 14 from
  // oldest to newest, and 15 reads as the newest.
  for (u32 v : {0xAu, 0xBu, 0xCu}) gte_write_data(&cpu, 15, v);
  EXPECT_EQ(cpu.gte_data[12], 0xAu);
  EXPECT_EQ(cpu.gte_data[13], 0xBu);
  EXPECT_EQ(cpu.gte_data[14], 0xCu);
  EXPECT_EQ(gte_read_data(&cpu, 15), 0xCu);

  u32 before[32];
  std::memcpy(before, cpu.gte_data, sizeof before);
  // Unlike 0x100, the number 32 does not wrap to register 0: the write is dropped, or word 0 would
  // change.
  gte_write_data(&cpu, 32, 0xFFFFFFFF);
  gte_write_data(&cpu, 255, 0xFFFFFFFF);
  gte_write_ctrl(&cpu, 40, 0xFFFFFFFF);
  EXPECT_EQ(std::memcmp(before, cpu.gte_data, sizeof before), 0);
  EXPECT_EQ(gte_read_data(&cpu, 23), 0u);
  EXPECT_EQ(gte_read_data(&cpu, 33), 0u);
  EXPECT_EQ(gte_read_ctrl(&cpu, 200), 0u);
}

// Words changed behind the functions' back are made consistent before the
// next write changes a register.
TEST(GteFlatTransfers, CanonicalisationOfStrayWords) {
  CPUState cpu{};
  cpu.gte_data[1] = 0xFFFF8000;   // VZ0 not zero-extended
  cpu.gte_data[9] = 0x00008000;   // IR1 not sign-extended
  cpu.gte_data[10] = 0x00000F80;  // IRGB word stale
  cpu.gte_data[14] = 0x00220011;  // SXYP stale
  cpu.gte_data[23] = 5;
  cpu.gte_data[30] = 1;           // LZCR stale
  cpu.gte_ctrl[26] = 0xFFFF1234;  // H
  cpu.gte_ctrl[27] = 0x0000FFFF;  // DQA
  cpu.gte_ctrl[31] = 0xFFFFFFFF;  // FLAG is left as it is
  // Writing register 0 is enough to bring all the other stale words into line, since the whole set
  // is put right before the write.
  gte_write_data(&cpu, 0, 0x12345678);
  EXPECT_EQ(cpu.gte_data[1], 0x8000u);
  EXPECT_EQ(cpu.gte_data[9], 0xFFFF8000u);
  EXPECT_EQ(cpu.gte_data[15], 0x00220011u);
  EXPECT_EQ(cpu.gte_data[23], 0u);
  // IR1 is now -0x8000 and clamps to 0, IR2 = 0xF80 gives 31 and IR3 is 0, so only the middle
  // field of IRGB is filled.
  EXPECT_EQ(cpu.gte_data[28], 31u << 5);
  EXPECT_EQ(cpu.gte_data[29], 31u << 5);
  EXPECT_EQ(cpu.gte_data[31], 31u);
  EXPECT_EQ(cpu.gte_ctrl[26], 0x1234u);
  EXPECT_EQ(cpu.gte_ctrl[27], 0xFFFFFFFFu);
  EXPECT_EQ(cpu.gte_ctrl[31], 0xFFFFFFFFu);

  CPUState other{};
  other.gte_data[5] = 0xFFFFFFFF;
  other.gte_ctrl[29] = 0x8000;
  // The same repair called directly, without a write. LZCS is zero here, so LZCR becomes 32.
  gte_canonicalize_cpu_state(&other);
  EXPECT_EQ(other.gte_data[5], 0xFFFFu);
  EXPECT_EQ(other.gte_ctrl[29], 0xFFFF8000u);
  EXPECT_EQ(other.gte_data[31], 32u);
}

// gte_execute on the words equals the command on an unpacked GTEState.
TEST(GteExecute, MatchesTheStateLevelCommands) {
  for (u8 n : kGteCommandNumbers) {
    CPUState cpu{};
    gte_test_fill_words(n * 99u, cpu.gte_data, cpu.gte_ctrl);
    // The words must be in read-back form first, because they are compared byte for byte with the
    // output of gte_pack, which writes that form.
    gte_canonicalize_cpu_state(&cpu);
    // Fills bits 6 to 24 with register bits, so sf, lm, the MVMVA fields and the unused bits vary
    // from command to command.
    const u32 command = n | ((cpu.gte_data[0] ^ cpu.gte_ctrl[0]) & 0x1FFFFC0u);
    GTEState s;
    gte_unpack(cpu.gte_data, cpu.gte_ctrl, s);
    ASSERT_TRUE(gte_run_command(s, command));
    u32 d[32], c[32];
    gte_pack(s, d, c);
    gte_execute(&cpu, command);
    EXPECT_EQ(std::memcmp(d, cpu.gte_data, sizeof d), 0) << std::hex << int(n);
    EXPECT_EQ(std::memcmp(c, cpu.gte_ctrl, sizeof c), 0) << std::hex << int(n);
  }
}

TEST(GteExecute, ReadyCycleIsStartPlusLatency) {
  // The cycle count is global, so it is reset here and again at the end to keep these values from
  // other tests.
  psx_cycles_reset_for_boot();
  CPUState cpu{};
  psx_cycle_count = 1000;
  cpu.gte_ready_cycle = 0;
  gte_execute(&cpu, 0x0180001);  // RTPS
  // RTPS takes 14 cycles. The count itself does not move, because issuing a command costs no wait
  // while the unit is idle.
  EXPECT_EQ(cpu.gte_ready_cycle, 1014u);
  EXPECT_EQ(psx_cycle_count, 1000u);

  // A second command issued while the first still runs waits for it first.
  gte_execute(&cpu, 0x1400006);  // NCLIP
  // The count is moved up to the ready cycle of RTPS, and the 7 cycles of NCLIP are added from
  // there, not from 1000.
  EXPECT_EQ(psx_cycle_count, 1014u);
  EXPECT_EQ(cpu.gte_ready_cycle, 1014u + 7);

  psx_cycle_count = 2000;  // long after: no wait
  gte_execute(&cpu, 0x0F80016);  // NCDT
  EXPECT_EQ(psx_cycle_count, 2000u);
  // NCDT takes 43 cycles, counted from 2000, as the old ready cycle of 1021 has passed.
  EXPECT_EQ(cpu.gte_ready_cycle, 2043u);
  psx_cycles_reset_for_boot();
}

TEST(GteExecute, FlagSummaryInTheWord) {
  CPUState cpu{};
  gte_write_ctrl(&cpu, 31, 0x7FFFF000);  // stale bits go: every command clears FLAG
  gte_write_ctrl(&cpu, 29, 0xFFFF);       // ZSF3 = -1
  gte_write_data(&cpu, 19, 0x1000);       // SZ3
  gte_execute(&cpu, 0x2D);                // AVSZ3: OTZ clamps to 0
  // Bit 18 is the SZ3/OTZ clamp and bit 31 the summary it raises. The product -1 x 0x1000 stays
  // whole in MAC0, which reads 0xFFFFF000.
  EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0x80040000u);
  EXPECT_EQ(gte_read_data(&cpu, 7), 0u);
  EXPECT_EQ(gte_read_data(&cpu, 24), 0xFFFFF000u);
}

using GteExecuteDeathTest = ::testing::Test;

TEST_F(GteExecuteDeathTest, UnknownCommandHaltsNamingTheWord) {
  CPUState cpu{};
  // The call runs in a child process, so its exit does not end the test program, and the message
  // is matched against what it wrote to stderr.
  EXPECT_EXIT(gte_execute(&cpu, 0x0000001A), ::testing::ExitedWithCode(1),
              "GTE unknown command 0x1A \\(word 0x0000001A\\)");
  // The upper bits do not make a number valid: the low six bits are 0, and the message still shows
  // the whole word.
  EXPECT_EXIT(gte_execute(&cpu, 0x01F80000), ::testing::ExitedWithCode(1),
              "GTE unknown command 0x00 \\(word 0x01F80000\\)");
}

TEST(GteSideEffects, ReplaySandboxDoesNotNest) {
  EXPECT_EQ(gte_replay_side_effects_begin(), 1);
  // A second begin returns 0 and leaves the sandbox active, so the caller can tell that it does
  // not own it.
  EXPECT_EQ(gte_replay_side_effects_begin(), 0);
  EXPECT_EQ(s_gte_replay_sandbox, 1);
  // Results are computed all the same inside the sandbox.
  CPUState cpu{};
  gte_write_ctrl(&cpu, 26, 0x1000);
  gte_write_ctrl(&cpu, 7, 0x1000);  // TRZ: Z = 0x1000
  gte_execute(&cpu, 0x0180001);
  EXPECT_EQ(gte_read_data(&cpu, 19), 0x1000u);
  gte_replay_side_effects_end();
  EXPECT_EQ(s_gte_replay_sandbox, 0);
  // There is no nesting count, so one end closes the sandbox.
  gte_replay_side_effects_end();  // a second end changes nothing
  EXPECT_EQ(s_gte_replay_sandbox, 0);
}

TEST(GteDiagnostics, RingsReportNothing) {
  EXPECT_EQ(gte_rtp_ring_total(), 0u);
  EXPECT_EQ(gte_latch_total(), 0u);
  EXPECT_EQ(gte_intpl_ring_total(), 0u);
  EXPECT_EQ(gte_get_exec_count(), 0u);
  char buf[8];
  using Dump4 = int (*)(char*, std::size_t, int, int);
  using Dump3 = int (*)(char*, std::size_t, int);
  for (Dump4 f : {gte_rtp_ring_dump_json, gte_intpl_ring_dump_json}) {
    // The filler shows whether the function wrote: with room it must store an empty string, and
    // with size 0 it must leave the first byte alone.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(f(buf, sizeof buf, 10, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(f(buf, 0, 10, 1), 0);
    EXPECT_EQ(buf[0], 'x');
    // A null buffer returns 0 even when the size claims room.
    EXPECT_EQ(f(nullptr, 100, 10, 0), 0);
  }
  for (Dump3 f : {gte_latch_dump_json, gte_fstat_dump_json}) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(f(buf, sizeof buf, 10), 0);
    EXPECT_EQ(buf[0], '\0');
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(f(buf, 0, 10), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(f(nullptr, 100, 10), 0);
  }
}

}  // namespace
