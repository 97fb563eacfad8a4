// Determinism self-check: settings, the window's opening and aborts, the
// random pad input, the register dump and what a restore puts back beside
// the container. The replays and verdict run on a whole machine in the test
// bed (selfcheck_e2e_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <csetjmp>

#include "audio/psx_sdl_audio.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "overlay/overlay_loader.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"
#include "tests/core/fresh_cpu.h"
#include "tests/state/state_fixture.h"

namespace {

const char* const kVars[] = {"PSX_RB_SELFCHECK",          "PSX_RB_SELFCHECK_INTERVAL",
                             "PSX_RB_SELFCHECK_SPAN",     "PSX_RB_SELFCHECK_FAULT",
                             "PSX_RB_SELFCHECK_PRIME",    "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

class SelfcheckUnit : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
    psx_selfcheck_reset_for_tests();
    savestate_reset_for_tests();
  }
  void init() { psx_selfcheck_init(&cpu, 0x1234, 0x80010000); }
  CPUState cpu{};
};

TEST_F(SelfcheckUnit, OnlyAValueNotStartingWithZeroTurnsItOn) {
  struct Case {
    const char* value;
    int on;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"0yes", 0},
                        Case{"yes", 1}, Case{"1", 1}}) {
    psx_selfcheck_reset_for_tests();
    if (c.value) setenv("PSX_RB_SELFCHECK", c.value, 1);
    else unsetenv("PSX_RB_SELFCHECK");
    init();
    EXPECT_EQ(c.on, psx_selfcheck_enabled()) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(SelfcheckUnit, SettingsAreClampedToTheirRanges) {
  struct Case {
    const char* var;
    const char* value;
    u32 SelfcheckSettings::*field;
    u32 want;
  };
  const Case cases[] = {
      {"PSX_RB_SELFCHECK_SPAN", "2", &SelfcheckSettings::span, 4},
      {"PSX_RB_SELFCHECK_SPAN", "500", &SelfcheckSettings::span, 120},
      {"PSX_RB_SELFCHECK_SPAN", "", &SelfcheckSettings::span, 32},
      {"PSX_RB_SELFCHECK_INTERVAL", "50", &SelfcheckSettings::interval, 120},
      {"PSX_RB_SELFCHECK_INTERVAL", "9000000", &SelfcheckSettings::interval, 1000000},
      {"PSX_RB_SELFCHECK_PRIME", "9", &SelfcheckSettings::prime, 4},
      {"PSX_RB_SELFCHECK_PRIME", "0", &SelfcheckSettings::prime, 0},
      {"PSX_RB_SELFCHECK_MASH_RATE", "0", &SelfcheckSettings::mash_rate, 1},
      {"PSX_RB_SELFCHECK_MASH_RATE", "250", &SelfcheckSettings::mash_rate, 100},
      {"PSX_RB_SELFCHECK_MASH_SEED", "0", &SelfcheckSettings::mash_seed, 1},
      {"PSX_RB_SELFCHECK_MASH_SEED", "", &SelfcheckSettings::mash_seed, 12648430},
  };
  for (const Case& c : cases) {
    clear();
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv(c.var, c.value, 1);
    init();
    EXPECT_EQ(c.want, psx_selfcheck_settings().*c.field) << c.var << "=" << c.value;
  }
  clear();
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_FAULT", "5", 1);
  setenv("PSX_RB_SELFCHECK_MASH", "3", 1);
  init();
  EXPECT_EQ(1, psx_selfcheck_settings().fault);
  EXPECT_EQ(1, psx_selfcheck_settings().mash);
}

TEST_F(SelfcheckUnit, NoWindowBeforeFrame900OrBeforeTheGameStarted) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  init();
  ASSERT_EQ(1, psx_selfcheck_phase());
  // The test has no game running: the window never opens and retries.
  for (int i = 0; i < 1000; ++i) psx_selfcheck_finish_frame(0);
  EXPECT_EQ(1000u, psx_selfcheck_frame_counter());
  EXPECT_EQ(1, psx_selfcheck_phase());
  EXPECT_EQ(0, psx_selfcheck_resim_active());
  EXPECT_EQ(0, psx_selfcheck_replay_input());
}

// The generator as written: xorshift32 draws, a press takes 5 to 7 of
// them, a release 2; the word changes at most once per frame.
std::vector<u16> reference_words(u32 seed, u32 rate, int frames) {
  u32 rng = seed, hold = 0;
  u16 word = 0xFFFF;
  auto next = [&] {
    u32 x = rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x == 0) x = 0xA5A5A5A5;
    return rng = x;
  };
  const u16 bits[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                        0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
  std::vector<u16> out;
  for (int f = 0; f < frames; ++f) {
    if (hold > 0) {
      --hold;
    } else if (next() % 100 < rate) {
      const u32 n = next() % 3;
      u16 b = bits[next() % 12];
      if (n >= 1) b |= bits[next() % 12];
      if (n == 2) b |= bits[next() % 12];
      if (next() % 100 < 8) b |= 0x0008;
      word = static_cast<u16>(~b);
      hold = next() % 3 + 1;
    } else {
      word = 0xFFFF;
      hold = next() % 3;
    }
    out.push_back(word);
  }
  return out;
}

TEST_F(SelfcheckUnit, MashWordsFollowTheSeedAndHoldWithinAFrame) {
  for (const char* rate : {"75", "100", "1"}) {
    clear();
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
    setenv("PSX_RB_SELFCHECK_MASH_RATE", rate, 1);
    init();
    const std::vector<u16> want = reference_words(12648430, std::atoi(rate), 200);
    std::vector<u16> got;
    int presses = 0;
    for (u32 f = 0; f < 200; ++f) {
      const u16 w = psx_selfcheck_mash_word_for_tests(f);
      ASSERT_EQ(w, psx_selfcheck_mash_word_for_tests(f)) << "a second call in one frame";
      got.push_back(w);
      presses += w != 0xFFFF;
    }
    EXPECT_EQ(want, got) << "rate " << rate;
    if (std::string(rate) == "100") EXPECT_EQ(200, presses);
  }
  // The override gives the word while the check is armed; off without MASH.
  u16 word = 0;
  EXPECT_EQ(1, psx_selfcheck_mash_override(&word));
  EXPECT_EQ(0, psx_selfcheck_mash_override(nullptr));
  clear();
  setenv("PSX_RB_SELFCHECK", "1", 1);
  init();
  word = 0x1234;
  EXPECT_EQ(0, psx_selfcheck_mash_override(&word));
  EXPECT_EQ(0x1234, word);
}

TEST_F(SelfcheckUnit, RegisterDumpListsTwelveThenEllipsis) {
  core_fresh_cpu(&cpu);
  u32 kept[32] = {};
  char text[512];
  psx_selfcheck_gpr_diff_text(kept, &cpu, "win#1 idx=0", text, sizeof text);
  EXPECT_STREQ("korvalith: selfcheck win#1 idx=0 gpr_diff n=0 (none)\n", text);
  for (int r = 1; r <= 13; ++r) cpu.gpr[r] = static_cast<u32>(r);
  psx_selfcheck_gpr_diff_text(kept, &cpu, "L", text, sizeof text);
  const std::string t = text;
  EXPECT_EQ(0u, t.find("korvalith: selfcheck L gpr_diff n=12 r1=00000000/00000001 r2="));
  EXPECT_NE(std::string::npos, t.find("r12=00000000/0000000c ...\n"));
  EXPECT_EQ(std::string::npos, t.find("r13="));
}

// What the container leaves out goes back with each restore as it was at
// the snapshot (taken here where no resume hint is known): every field of the CPU's issue timing (the load-delay
// scoreboard and the ready cycles) and the audio pump's cycle base, carry
// included, in place of the resync a restore otherwise asks for.
class SelfcheckRestore : public state_test::MachineTest {
 protected:
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    psx_selfcheck_reset_for_tests();
    fntrace_set_game_range(0, 0);
    g_audio_cycle_resync = 0;
    MachineTest::TearDown();
  }
  struct Timing {
    u64 muldiv, gte;
    std::vector<u8> credit;
    u8 index, prev, pending;
    s32 latency;
    bool operator==(const Timing&) const = default;
  };
  Timing timing() const {
    return Timing{cpu.muldiv_ready_cycle, cpu.gte_ready_cycle,
                  std::vector<u8>(cpu.reg_credit, cpu.reg_credit + sizeof cpu.reg_credit),
                  cpu.credit_index, cpu.prev_load_target, cpu.pending_load_target,
                  cpu.load_latency};
  }
  void set_timing(u8 seed) {
    cpu.muldiv_ready_cycle = psx_cycle_count + seed + 1;
    cpu.gte_ready_cycle = psx_cycle_count + seed + 2;
    for (size_t i = 0; i < sizeof cpu.reg_credit; ++i) cpu.reg_credit[i] = static_cast<u8>(seed + i + 1);
    cpu.credit_index = static_cast<u8>(seed % 33);
    cpu.prev_load_target = static_cast<u8>((seed + 1) % 33);
    cpu.pending_load_target = static_cast<u8>((seed + 2) % 33);
    cpu.load_latency = seed + 3;
  }
};

TEST_F(SelfcheckRestore, PutsBackTheCpuTimingAndThePumpBaseOfTheSnapshot) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
  setenv("PSX_RB_SELFCHECK_PRIME", "0", 1);
  psx_selfcheck_init(&cpu, state_test::kBios, state_test::kEntry);
  fntrace_set_game_range(state_test::kEntry, 0);
  fntrace_mark_game_started(&cpu);
  for (int f = 0; f < 1000 && psx_selfcheck_phase() == 1; ++f) psx_selfcheck_finish_frame(0);
  ASSERT_EQ(2, psx_selfcheck_phase());

  psx_cycle_count += 1000;
  g_audio_cycle_resync = 1;
  sdl_audio_pump(false);  // the base is now
  psx_cycle_count += 5 * 768 + 100;
  sdl_audio_pump(false);
  const AudioPumpBase pump = sdl_audio_pump_base();
  ASSERT_EQ(pump.carry, 100u);
  set_timing(40);
  const Timing at_snapshot = timing();
  // A check without a resume hint: the snapshot resumes at the CPU's pc.
  psx_irq_clear_resume_latches();
  cpu.pc = state_test::kEntry;
  cpu.gpr[31] = 0;
  psx_selfcheck_poll(&cpu, 0);
  ASSERT_EQ(3, psx_selfcheck_phase());

  psx_cycle_count += 4 * 564480;
  sdl_audio_pump(false);
  set_timing(90);
  for (int f = 0; f < 1000 && psx_selfcheck_phase() == 3; ++f) psx_selfcheck_finish_frame(0);
  ASSERT_EQ(4, psx_selfcheck_phase());
  if (setjmp(g_scheduler_jmpbuf) == 0) {
    psx_selfcheck_flush_load();
    FAIL() << "no restore";
  }
  g_sched_escape = SchedEscape{};
  psx_scheduler_top_level_resume_clear();
  EXPECT_EQ(5, psx_selfcheck_phase());
  EXPECT_EQ(cpu.pc, state_test::kEntry);
  EXPECT_TRUE(timing() == at_snapshot);
  EXPECT_EQ(sdl_audio_pump_base().last_pumped, pump.last_pumped);
  EXPECT_EQ(sdl_audio_pump_base().carry, pump.carry);
  EXPECT_EQ(g_audio_cycle_resync, 0);
}

// The snapshot is taken at the interrupt check, as a save state would be,
// and only where a save would be taken: the interrupt context allows a
// capture at the point (a pump site at a block edge whose pc is the point's
// in any segment, outside a nested dispatch and a native overlay call), and
// without a hint only at the CPU's own pc, in any segment. Where the rule
// refuses, the window waits for a later check.
TEST_F(SelfcheckRestore, NoSnapshotWhereASaveWouldBeRefused) {
  setenv("PSX_RB_SELFCHECK", "1", 1);
  psx_selfcheck_init(&cpu, state_test::kBios, state_test::kEntry);
  fntrace_set_game_range(state_test::kEntry, 0);
  fntrace_mark_game_started(&cpu);
  for (int f = 0; f < 1000 && psx_selfcheck_phase() == 1; ++f) psx_selfcheck_finish_frame(0);
  ASSERT_EQ(2, psx_selfcheck_phase());
  constexpr u32 kPc = state_test::kEntry, kHint = state_test::kEntry + 0x40;
  struct {
    const char* what;
    u32 hint, cpu_pc, ra;
    s32 site;
    u32 context_pc;
    s32 dispatch_depth, call_unit_depth;
    u32 snap;  // 0: no snapshot
  } cases[] = {
      {"hint, no pump site", kHint, kPc, 0, 0, 0, 0, 0, kHint},
      {"the context agrees", kHint, kPc, 0, 1, kHint, 0, 0, kHint},
      {"the context's pc in another segment", kHint, kPc, 0, 6, kHint & 0x1FFFFFFF, 0, 0, kHint},
      {"an interrupt taken in a precise slice", kHint, kPc, 0, 7, kHint, 0, 0, 0},
      {"not a block edge", kHint, kPc, 0, 5, kHint, 0, 0, 0},
      {"the context at another pc", kHint, kPc, 0, 1, kPc, 0, 0, 0},
      {"no context pc", kHint, kPc, 0, 1, 0, 0, 0, 0},
      {"inside a nested dispatch", kHint, kPc, 0, 1, kHint, 2, 0, 0},
      {"inside a native overlay call", kHint, kPc, 0, 1, kHint, 0, 1, 0},
      {"no hint: ra elsewhere gives way to the CPU's pc", 0, kPc, kHint, 0, 0, 0, 0, kPc},
      {"no hint: ra is the CPU's pc in another segment", 0, kPc, kPc & 0x1FFFFFFF, 0, 0, 0, 0,
       kPc & 0x1FFFFFFF},
      {"no hint: the CPU in a vector, ra elsewhere", 0, 0x80000080, kHint, 0, 0, 0, 0, 0},
      {"no hint: the context agrees with the CPU's pc", 0, kPc, 0, 1, kPc, 0, 0, kPc},
      {"no hint: the context refuses the CPU's pc", 0, kPc, 0, 7, kPc, 0, 0, 0},
  };
  const s32 depth = g_psx_dispatch_depth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psx_selfcheck_set_phase_for_tests(2);
    psx_irq_clear_resume_latches();
    cpu.pc = c.cpu_pc;
    cpu.gpr[31] = c.ra;
    g_cosim_dirty_pump_site = c.site;
    g_dirty_safe_resume_pc = c.context_pc;
    g_psx_dispatch_depth = c.dispatch_depth ? c.dispatch_depth : depth;
    g_call_unit_depth = c.call_unit_depth;
    testing::internal::CaptureStderr();
    psx_selfcheck_poll(&cpu, c.hint);
    const std::string out = testing::internal::GetCapturedStderr();
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    g_psx_dispatch_depth = depth;
    g_call_unit_depth = 0;
    EXPECT_EQ(psx_selfcheck_phase(), c.snap ? 3 : 2) << out;
    if (c.snap) {
      char pc[24];
      std::snprintf(pc, sizeof pc, " pc=0x%08x ", c.snap);
      EXPECT_NE(out.find(pc), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
