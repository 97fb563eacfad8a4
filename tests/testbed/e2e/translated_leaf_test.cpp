// Translated guest functions called directly, without the dispatcher: the
// hand-written branch routines of the test programs are leaves that return
// through JR ra, so one call runs them whole and leaves pc = ra.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/testbed/e2e/weak_runtime.h"
#include "tests/core/fresh_cpu.h"

struct TestbedSymbol {
  const char* name;
  u32 address;
  void (*fn)(CPUState*);
};
extern const TestbedSymbol k_testbed_game_symbols[];

void memory_init(const char* bios_path) __attribute__((weak));
u32 psx_read_word(u32 address) __attribute__((weak));
void psx_write_word(u32 address, u32 value) __attribute__((weak));

namespace {

const TestbedSymbol* find(const char* name) {
  for (const TestbedSymbol* s = k_testbed_game_symbols; s->name; s++)
    if (std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

struct Leaf {
  const char* name;
  u32 a0;
  u32 v0;
};

// The same cases the branch program checks, one call each.
const Leaf kLeaves[] = {
    {"br_taken_slot", 0, 3},
    {"br_not_taken_slot", 0, 0x13},
    {"br_operand_before_slot", 5, 7},
    {"br_loop", 10, 33},
    {"br_compares", 0xFFFFFFFF, 1 | 2},
    {"br_compares", 0, 2 | 4},
    {"br_compares", 1, 4 | 8},
};

class TranslatedLeaf : public ::testing::TestWithParam<Leaf> {};

TEST_P(TranslatedLeaf, ReturnsItsValueThroughRa) {
  ASSERT_TRUE(memory_init && psx_check_interrupts_at && psx_icache_fetch_miss)
      << "needs the memory map, the interrupt check and the instruction cache";
  memory_init(KORVALITH_TESTBED_ROM);
  const Leaf& l = GetParam();
  const TestbedSymbol* s = find(l.name);
  ASSERT_NE(nullptr, s) << l.name << " has no translated function";
  CPUState ctx;
  core_fresh_cpu(&ctx);
  ctx.gpr[4] = l.a0;
  ctx.gpr[31] = 0x80012344u;
  const s32 defer = g_psx_cyc_bb_defer;
  const u64 before = psx_cycle_count + g_psx_cyc_batch;
  s->fn(&ctx);
  EXPECT_EQ(l.v0, ctx.gpr[2]) << l.name << "(" << l.a0 << ")";
  EXPECT_EQ(0x80012344u, ctx.pc) << "returns to ra";
  EXPECT_EQ(defer, g_psx_cyc_bb_defer) << "prologue and epilogue balance";
  EXPECT_GT(psx_cycle_count + g_psx_cyc_batch, before) << "instructions are charged";
}

INSTANTIATE_TEST_SUITE_P(Branches, TranslatedLeaf, ::testing::ValuesIn(kLeaves),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
