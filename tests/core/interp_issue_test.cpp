// The interpreter's per-instruction preamble. Its issue step is the one
// translated code takes: for every instruction class, the scoreboard and the
// cycles charged equal those of psx_cyc_step with the registers the
// instruction names (a branch or JR adds the step of the NOP in its delay
// slot). Its execution maps mark the first run of aligned RAM pcs.
#include <cstring>

#include "core/dirty_ram.h"
#include "core/interp.h"
#include "core/memory.h"
#include "tests/core/core_fixture.h"

namespace {

constexpr u32 kPc = 0x80100000;  // RAM above 64 KiB: no load-delay model
constexpr u32 kRs = 1u << 0, kRt = 1u << 1, kRd = 1u << 2, kRa = 1u << 3;

struct IssueRow {
  const char* name;
  u32 word;
  u32 roles;   // registers the step names
  bool slot;   // runs the NOP at pc + 4
};

// Register fields: rs t0 (8), rt t1 (9), rd t2 (10) unless said.
constexpr IssueRow kRows[] = {
    {"sll t2,t1,3", 0x000950C0, kRt | kRd, false},
    {"sllv t2,t1,t0", 0x01095004, kRs | kRt | kRd, false},
    {"addu t2,t0,t1", 0x01095021, kRs | kRt | kRd, false},
    {"subu t2,t0,t1", 0x01095023, kRs | kRt | kRd, false},
    {"or t2,t0,t1", 0x01095025, kRs | kRt | kRd, false},
    {"xor t2,t0,t1", 0x01095026, kRs | kRt | kRd, false},
    {"sltu t2,t0,t1", 0x0109502B, kRs | kRt | kRd, false},
    {"addu t2,zero,t1 (r0 is never named)", 0x00095021, kRt | kRd, false},
    {"mfhi t2", 0x00005010, kRd, false},
    {"mthi t0", 0x01000011, kRs, false},
    {"multu t0,t1", 0x01090019, kRs | kRt, false},
    {"addiu t1,t0,12", 0x2509000C, kRs | kRt, false},
    {"slti t1,t0,-4", 0x2909FFFC, kRs | kRt, false},
    {"sltiu t1,t0,-4", 0x2D09FFFC, kRs | kRt, false},
    {"andi t1,t0,0xFF", 0x310900FF, kRs | kRt, false},
    {"ori t1,t0,0xFF", 0x350900FF, kRs | kRt, false},
    {"lui t1,0x1234", 0x3C091234, kRt, false},
    {"sw t1,0(t0)", 0xAD090000, kRs | kRt, false},
    {"sh t1,0(t0)", 0xA5090000, kRs | kRt, false},
    {"sb t1,0(t0)", 0xA1090000, kRs | kRt, false},
    {"beq t0,t1", 0x11090004, kRs | kRt, true},
    {"bne t0,t1", 0x15090004, kRs | kRt, true},
    {"blez t0", 0x19000004, kRs, true},
    {"bgtz t0", 0x1D000004, kRs, true},
    {"bltzal t0 (links r31)", 0x05100004, kRs | kRa, true},
    {"jr t0", 0x01000008, kRs, true},
    {"cop3 (unsupported, still issued)", 0x4C000000, 0, false},
};

u32 named_mask(u32 word, u32 roles) {
  const u32 rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
  u32 m = 0;
  if (roles & kRs) m |= 1u << rs;
  if (roles & kRt) m |= 1u << rt;
  if (roles & kRd) m |= 1u << rd;
  if (roles & kRa) m |= 1u << 31;
  return m & ~1u;
}

void discard_store(u32, u32) {}

class InterpIssue : public CoreTest {
 protected:
  // Credits in the named registers and elsewhere, a load settling now; the
  // paying slot either has a credit (no cycle) or not.
  void prime(CPUState* c, bool paid) {
    core_fresh_cpu(c);
    c->write_word = discard_store;
    c->write_half = discard_store;
    c->write_byte = discard_store;
    for (u32 i = 1; i < 32; ++i) c->gpr[i] = 0x80150000 + i * 16;
    const u8 credits[][2] = {{8, 3}, {9, 2}, {10, 1}, {31, 4}, {17, 5}};
    for (const auto& cr : credits) c->reg_credit[cr[0]] = cr[1];
    c->credit_index = paid ? 8 : 0;
    c->pending_load_target = 12;
    c->load_latency = 5;
  }
};

TEST_F(InterpIssue, MatchesTheTranslatedStepForEveryInstructionClass) {
  u8* ram = memory_get_ram_ptr();
  for (const IssueRow& row : kRows) {
    for (const bool paid : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (paid ? ", paid by a credit" : ", charged"));
      std::memcpy(ram + (kPc & 0x1FFFFF), &row.word, 4);
      std::memset(ram + (kPc & 0x1FFFFF) + 4, 0, 4);  // NOP in the delay slot

      CPUState want;
      prime(&want, paid);
      spent();
      psx_cyc_step(&want, named_mask(row.word, row.roles));
      if (row.slot) psx_cyc_step(&want, 0);
      const u64 want_cycles = spent();

      prime(&ctx, paid);
      g_unsupported_seen = 0;
      u32 next = 0;
      exec_one_fetched(&ctx, kPc, row.word, &next);
      const u64 got_cycles = spent();

      EXPECT_EQ(got_cycles, want_cycles);
      EXPECT_EQ(0, std::memcmp(ctx.reg_credit, want.reg_credit, 32));
      EXPECT_EQ(ctx.credit_index, want.credit_index);
      EXPECT_EQ(ctx.prev_load_target, want.prev_load_target);
      EXPECT_EQ(ctx.pending_load_target, want.pending_load_target);
    }
  }
}

// The execution maps the overlay capture reads: the first run of a
// word-aligned pc in the first 2 MiB sets its word bit and its page bit; a
// store into the page clears them, and the next run sets them again.
TEST_F(InterpIssue, ExecutionMapsMarkAlignedRamPcs) {
  dirty_ram_reset_for_boot();
  auto word_bit = [](u32 phys) {
    return (g_dirty_ram_exec_pc_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1u;
  };
  auto page_bit = [](u32 phys) {
    const u32 page = phys >> kRamPageShift;
    return (g_dirty_ram_exec_page_bitmap[page >> 5] >> (page & 31)) & 1u;
  };
  const u32 phys = kPc & 0x1FFFFF;
  u32 next = 0;
  exec_one_fetched(&ctx, kPc + 2, 0, &next);       // unaligned: no mark
  exec_one_fetched(&ctx, 0x80200000u, 0, &next);   // past RAM: no mark
  exec_one_fetched(&ctx, 0xA0000000u | kRamSize, 0, &next);
  EXPECT_EQ(word_bit(phys), 0u);
  EXPECT_EQ(page_bit(phys), 0u);
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(g_dirty_ram_exec_page_bitmap[i], 0u) << i;

  exec_one_fetched(&ctx, kPc, 0, &next);
  EXPECT_EQ(word_bit(phys), 1u);
  EXPECT_EQ(page_bit(phys), 1u);
  EXPECT_EQ(word_bit(phys + 4), 0u);

  psx_write_word(kPc + 0x100, 0x12345678);  // a store into the page clears both
  EXPECT_EQ(word_bit(phys), 0u);
  EXPECT_EQ(page_bit(phys), 0u);
  exec_one_fetched(&ctx, 0x00000000u | phys, 0, &next);  // KUSEG alias of the same word
  EXPECT_EQ(word_bit(phys), 1u);
  EXPECT_EQ(page_bit(phys), 1u);
}

}  // namespace
