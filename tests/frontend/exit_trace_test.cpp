// The exit trace: final registers, the tail of the function trace and the
// stack words around sp, as JSON a parser reads.
#include <nlohmann/json.hpp>

#include "core/fntrace.h"
#include "frontend/guest_run.h"
#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;
using nlohmann::json;

namespace {

// Makes each stack word depend on its address alone, so a dumped value proves which address was
// read: 0x801FFF00 gives 0xDA45A55A.
u32 fake_word(u32 address) { return address ^ 0x5A5A5A5Au; }

// Addresses and registers are written as "0x..." strings, and stoul in base 16 accepts that
// prefix. A value of another JSON type makes get throw, which fails the test.
u32 hex(const json& v) { return static_cast<u32>(std::stoul(v.get<std::string>(), nullptr, 16)); }

class ExitTrace : public FrontendTest {
 protected:
  // The trace is process-wide, so records or arming left by another test would shift the sequence
  // numbers checked here.
  void SetUp() override {
    FrontendTest::SetUp();
    fntrace_arm_clear();
    fntrace_clear();
    g_insn_log_frozen = 0;
  }
  void TearDown() override {
    fntrace_arm_clear();
    fntrace_clear();
    FrontendTest::TearDown();
  }
  // Keeps the raw text as well as the parsed value, so a test can check the exact layout. Invalid
  // JSON makes parse throw, which fails the test.
  json write(const CPUState& cpu) {
    const fs::path p = root / "psx_cps_exit_trace.json";
    EXPECT_TRUE(write_exit_trace(p.c_str(), cpu));
    text = read_text(p);
    return json::parse(text);
  }
  static CPUState cpu_with(u32 pc, u32 ra, u32 sp) {
    CPUState cpu{};
    cpu.pc = pc;
    cpu.gpr[31] = ra;
    cpu.gpr[29] = sp;
    cpu.read_word = fake_word;
    return cpu;
  }
  std::string text;
};

TEST_F(ExitTrace, NoRecordsGiveAnEmptyTailAndFortyStackWords) {
  const json j = write(cpu_with(0, 0x80010020, 0x801FFF40));
  // rfind from position 0 can match only at the very start, so this compares a prefix.
  EXPECT_EQ(text.rfind("{\n  \"final_pc\": \"0x00000000\",\n  \"final_ra\": \"0x80010020\",\n"
                       "  \"final_sp\": \"0x801FFF40\",\n  \"fntrace_seq\": 0,\n  \"tail\": [\n"
                       "  ],\n  \"stack\": [\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(j["fntrace_seq"], 0);
  EXPECT_TRUE(j["tail"].empty());
  ASSERT_EQ(j["stack"].size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    const u32 addr = 0x801FFF00 + 4 * static_cast<u32>(i);  // sp - 64 up to sp + 92
    EXPECT_EQ(hex(j["stack"][i]["addr"]), addr);
    EXPECT_EQ(hex(j["stack"][i]["val"]), fake_word(addr));
  }
  EXPECT_EQ(text.substr(text.size() - 8), "}\n  ]\n}\n");
}

TEST_F(ExitTrace, UnalignedStackPointerStartsOnAWordBelow) {
  // 0x801FFF42 - 64 is 0x801FFF02, which rounds down to 0x801FFF00. The fortieth word then lies 39
  // * 4 = 156 bytes on, at 0x801FFF9C.
  const json j = write(cpu_with(0, 0, 0x801FFF42));
  EXPECT_EQ(hex(j["stack"][0]["addr"]), 0x801FFF00u);
  EXPECT_EQ(hex(j["stack"][39]["addr"]), 0x801FFF9Cu);
}

TEST_F(ExitTrace, TailHoldsTheLast128RecordsOldestFirst) {
  fntrace_arm(0xFFFFFFFFu);  // record every dispatch
  CPUState cpu = cpu_with(0, 0, 0x801FF000);
  // Two records more than the tail holds: sequences 0 and 1 fall out, so the tail runs from 2 to
  // 129. Registers differ per record, which shows they were captured at record time; the last has
  // a0 = 0xA081.
  for (u32 i = 0; i < 130; ++i) {
    cpu.gpr[4] = 0xA000 + i;
    cpu.gpr[5] = 0xB000 + i;
    cpu.gpr[31] = 0x80020000 + 8 * i;
    fntrace_record(&cpu, 0x80030000 + 4 * i);
  }
  const json j = write(cpu_with(0x80040000, 0x80050000, 0x801FF000));
  EXPECT_EQ(j["fntrace_seq"], 130);
  ASSERT_EQ(j["tail"].size(), 128u);
  EXPECT_EQ(j["tail"][0]["seq"], 2);
  const json& last = j["tail"][127];
  EXPECT_EQ(last["seq"], 129);
  EXPECT_EQ(hex(last["target"]), 0x80030000u + 4 * 129);
  EXPECT_EQ(hex(last["ra"]), 0x80020000u + 8 * 129);
  EXPECT_EQ(hex(last["sp"]), 0x801FF000u);
  EXPECT_EQ(hex(last["a0"]), 0xA000u + 129);
  EXPECT_EQ(hex(last["a1"]), 0xB000u + 129);
  EXPECT_TRUE(last.contains("frame"));
  EXPECT_EQ(hex(j["final_pc"]), 0x80040000u);

  // A few records: all of them, from sequence 0.
  fntrace_clear();
  // Clearing restarts the numbering but leaves recording armed, so no second fntrace_arm is
  // needed.
  for (u32 i = 0; i < 3; ++i) fntrace_record(&cpu, 0x80030000 + 4 * i);
  const json few = write(cpu);
  ASSERT_EQ(few["tail"].size(), 3u);
  EXPECT_EQ(few["tail"][0]["seq"], 0);
}

TEST_F(ExitTrace, AnUnopenableFileIsSkipped) {
  const CPUState cpu = cpu_with(0, 0, 0);
  // The parent folder does not exist and the writer does not create it, so opening fails and the
  // result is false.
  EXPECT_FALSE(write_exit_trace((root / "no-such-folder" / "t.json").c_str(), cpu));
}

}  // namespace
