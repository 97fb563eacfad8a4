/*
 * These tests switch the runtime diagnostics on through environment variables, call the per-vblank
 * and tick entry points by hand, and compare the text they print. The diagnostics read
 * process-wide globals such as the frame counter, the GPU write count and the CPU pointer, so a
 * test moves those forward itself instead of running a guest. A switch has to be set before the
 * first step or load that reads it, and the fixture drops the decided state around each change.
 * The stack profile tests work without a switch: they fill the sample ring directly and parse the
 * JSON made from it.
 */
#include "frontend/runtime_perf_diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "frontend/frontend_service.h"
#include "gpu/gpu_internal.h"
#include "platform/env.h"
#include "render_gl/vblank_diag.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after a hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sets the switches for one test and forgets every decided state around it.
class PerfDiag : public ::testing::Test {
 protected:
  // The variables go first and the reset second, so the next test decides from an environment
  // without them. The CPU pointer is put back because some tests null it or aim it at a local
  // object.
  void TearDown() override {
    for (const char* name : {"PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS", "PSX_BENCH_WINDOW",
                             "PSX_POST_LOAD_PROBE"})
      unsetenv(name);
    reset();
    debug_cpu_ptr = saved_cpu_;
  }
  static void reset() {
    platform::env_reset_cache_for_tests();
    vblank_diag_reset_for_tests();
    runtime_perf_diag_reset_for_tests();
    post_load_probe_reset_for_tests();
  }
  // Variables set earlier in the test stay set; only the decisions made from them are forgotten.
  // Calling this twice therefore gives one fresh decision that sees both values.
  static void env(const char* name, const char* value) {
    setenv(name, value, 1);
    reset();
  }
  CPUState* saved_cpu_ = debug_cpu_ptr;
};

TEST_F(PerfDiag, IntervalIsClampedAndABadOneKeeps5000) {
  env("PSX_RUNTIME_PERF_DIAG", "1");
  // 100 is below the smallest interval and is raised to 250.
  env("PSX_RUNTIME_PERF_DIAG_MS", "100");
  testing::internal::CaptureStdout();
  vblank_diag_perf_step();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("korvalith: runtime perf diagnostics enabled: interval=250 ms\n"),
            std::string::npos);
  EXPECT_EQ(g_runtime_perf.interval_ms, 250u);

  // A number with a trailing unit is rejected as a whole, not read as 5, and the default of 5000
  // ms applies.
  env("PSX_RUNTIME_PERF_DIAG_MS", "5s");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vblank_diag_perf_step();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("korvalith: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='5s'\n"),
            std::string::npos);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("interval=5000 ms\n"), std::string::npos);

  // The window ends where it starts, so it holds no frames and must stay unarmed. The bad interval
  // is still set, which is why stderr is searched for one message and not compared whole.
  env("PSX_BENCH_WINDOW", "10:10");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vblank_diag_perf_step();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring invalid PSX_BENCH_WINDOW='10:10' (expected start:end, "
                                                        "start >= 1, end > start)"),
            std::string::npos);
  EXPECT_FALSE(g_runtime_perf.bench_armed);
}

TEST_F(PerfDiag, BenchWindowOf600Frames) {
  env("PSX_RUNTIME_PERF_DIAG", "1");
  env("PSX_BENCH_WINDOW", "100:700");
  testing::internal::CaptureStdout();
  // The calls take no frame number, so the global counter itself is the loop variable. Running to
  // 800 goes past the end at 700, which shows that the 700 - 100 = 600 frame result is printed
  // once and not again.
  for (s_frame_count = 1; s_frame_count <= 800; ++s_frame_count) {
    vblank_diag_perf_step();
    vblank_diag_end_of_step();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "[BENCH]"), 1u) << out;
  EXPECT_NE(out.find("[BENCH] window=100:700 frames=600 wall_ms="), std::string::npos) << out;
}

TEST_F(PerfDiag, CadenceLineSilentFirstThenOncePerInterval) {
  env("PSX_RUNTIME_PERF_DIAG", "1");
  env("PSX_RUNTIME_PERF_DIAG_MS", "250");
  testing::internal::CaptureStdout();
  // This first step prints the enabled line. It is swallowed here so that the next capture can be
  // compared with an empty string.
  vblank_diag_perf_step();
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  s_frame_count = 1000;
  runtime_perf_diag_tick();
  runtime_perf_diag_tick();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the first tick only takes the baseline";

  // 300 ms leaves 50 ms of margin over the 250 ms interval. A sleep may run longer, so the checks
  // below look for the parts of the line and not for a measured rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s_frame_count = 1015;
  testing::internal::CaptureStdout();
  runtime_perf_diag_tick();
  runtime_perf_diag_tick();  // within the interval again
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "korvalith: runtime cadence: guest="), 1u) << out;
  for (const char* part : {" Hz, spu=", "; GL upload=", "; work guest=", "; overlay native=+0 interp=+0",
                           "hot_native=0x00000000/+0", "; capture triggers=+0 overlays=+0 last_dispatch_delta=0\n"})
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
}

TEST_F(PerfDiag, CadenceLineNeedsTheSwitch) {
  testing::internal::CaptureStdout();
  vblank_diag_perf_step();
  runtime_perf_diag_tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runtime_perf_diag_tick();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Fills the stack profile with n samples numbered from 0, frame = 128 * i.
void fill_stack_profile(u32 n) {
  // The sequence number counts samples ever written, and its remainder by 512 is the slot. After
  // 1000 samples, slots 0 to 487 hold samples 512 to 999 and slots 488 to 511 still hold 488 to
  // 511, so the oldest is in slot 1000 % 512 = 488.
  g_stack_prof_seq = 0;
  for (u32 i = 0; i < n; ++i) {
    g_stack_prof[g_stack_prof_seq % 512] = StackProfSample{128 * i, 40 + i % 7};
    ++g_stack_prof_seq;
  }
  g_stack_frame_now = 128 * n;
  g_stack_used_now_kb = 41;
  // The samples only reach 40 to 46 KB, so a reported maximum of 77 can only come from this
  // global.
  g_stack_used_max_kb = 77;
}

TEST_F(PerfDiag, StackProfileListsTheLast512OldestFirst) {
  struct Case {
    u32 samples, first;
  };
  // The cases are a partly filled ring, one exactly full whose next slot is 0 again, and one that
  // has wrapped. In the last, the list must run from frame 128 * 488 = 62464 to 128 * 999 =
  // 127872.
  for (const Case c : {Case{3, 0}, Case{512, 0}, Case{1000, 488}}) {
    fill_stack_profile(c.samples);
    std::vector<char> buf(64 * 1024);
    const int n = stack_profile_json(buf.data(), static_cast<int>(buf.size()));
    ASSERT_EQ(n, static_cast<int>(std::strlen(buf.data())));
    const auto j = nlohmann::json::parse(buf.data());
    const u32 count = c.samples < 512 ? c.samples : 512;
    EXPECT_EQ(j["count"], count);
    EXPECT_EQ(j["stride"], 128);
    EXPECT_EQ(j["max_kb"], 77);
    EXPECT_EQ(j["now"]["f"], 128 * c.samples);
    ASSERT_EQ(j["samples"].size(), count);
    EXPECT_EQ(j["samples"][0]["f"], 128 * c.first) << c.samples;
    EXPECT_EQ(j["samples"][count - 1]["f"], 128 * (c.samples - 1));
  }
}

TEST_F(PerfDiag, StackProfileNeverOverrunsASmallBuffer) {
  fill_stack_profile(1000);
  std::vector<char> buf(1200);
  // Each size is tried against a buffer filled with a marker byte. At least 1200 - 1024 = 176
  // bytes lie behind the stated end, so a write past it shows up as a changed marker.
  for (int size = 1; size <= 1024; ++size) {
    std::memset(buf.data(), '#', buf.size());
    const int n = stack_profile_json(buf.data(), size);
    // The returned length excludes the terminator, so it must stay below the size; a size of 1
    // leaves room for an empty string only.
    ASSERT_LT(n, size);
    ASSERT_EQ(n, static_cast<int>(std::strlen(buf.data())));
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << size;
    // Once the head fits, a cut list still closes into valid JSON.
    if (size >= 160) {
      const auto j = nlohmann::json::parse(buf.data());
      EXPECT_LT(j["samples"].size(), 512u);
    }
  }
  EXPECT_EQ(stack_profile_json(nullptr, 100), 0);
  EXPECT_EQ(stack_profile_json(buf.data(), 0), 0);
}

// One probe vblank; gp0 commands > 0 makes it a vblank with GPU progress.
void probe_vblank(u64 gp0_commands) {
  gp0_write_count += gp0_commands;
  post_load_probe_on_vblank(0, 1);
}

TEST_F(PerfDiag, ProbeOffUnlessTheSwitchStartsWith1) {
  env("PSX_POST_LOAD_PROBE", "yes");
  testing::internal::CaptureStderr();
  psx_frontend_on_savestate_loaded();
  probe_vblank(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("post_load_probe"), std::string::npos);
}

TEST_F(PerfDiag, ProbeLogsEveryVblankThenEvery15thAndEnds) {
  env("PSX_POST_LOAD_PROBE", "1");
  // The probe has to run without a CPU to look at; its cycle figures then stay at zero.
  debug_cpu_ptr = nullptr;
  // The second load checks that a finished probe arms again and that its totals start over.
  for (int load = 0; load < 2; ++load) {
    testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    // Ten calls more than the probe lasts: the total must stay 300 * 3 = 900, where counting the
    // extra ones would give 930.
    for (int i = 0; i < 310; ++i) probe_vblank(3);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(out, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; "
                            "live_pc/ci/adv diag on)\n"),
              1u);
    // 1..32, then 45, 60, .., 300.
    EXPECT_EQ(count_of(out, "post_load_probe #"), 32u + 18u) << "load " << load;
    EXPECT_NE(out.find("post_load_probe #32: "), std::string::npos);
    EXPECT_EQ(out.find("post_load_probe #33: "), std::string::npos);
    EXPECT_NE(out.find("post_load_probe #45: "), std::string::npos);
    EXPECT_NE(out.find("post_load_probe #300: "), std::string::npos);
    EXPECT_NE(out.find(" gp0=3 "), std::string::npos);
    EXPECT_NE(out.find(" adv(n=0 sum=0 max=0 "), std::string::npos);
    EXPECT_NE(out.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=900\n"),
              std::string::npos)
        << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    EXPECT_EQ(g_plp_cycle_diag, 0);
  }
}

TEST_F(PerfDiag, ProbeStallKeepsEightAddressesAndCountsRepeats) {
  env("PSX_POST_LOAD_PROBE", "1");
  CPUState cpu{};
  debug_cpu_ptr = &cpu;
  const u32 func = g_debug_current_func_addr;
  g_debug_current_func_addr = 0x80012340;
  testing::internal::CaptureStderr();
  psx_frontend_on_savestate_loaded();
  // The first 32 vblanks are logged whatever happens, so a stall must begin later for its lines to
  // prove anything.
  for (int i = 0; i < 40; ++i) probe_vblank(1);  // past the every-vblank lines
  for (u32 i = 0; i < 9; ++i) {
    // The eighth address is 0x8002001C and the ninth 0x80020020, which finds the list full.
    cpu.pc = 0x80020000 + 4 * i;  // nine distinct live addresses
    probe_vblank(0);
  }
  // This is vblank 40 + 9 + 1 = 50. It makes progress, so it ends the stall, and as 50 is no
  // multiple of 15 it gets no numbered line.
  probe_vblank(2);
  const std::string out = testing::internal::GetCapturedStderr();
  for (int i = 41; i <= 49; ++i)
    EXPECT_NE(out.find("post_load_probe #" + std::to_string(i) + ": "), std::string::npos) << "stall vblank " << i;
  EXPECT_EQ(out.find("post_load_probe #50: "), std::string::npos) << "progress again after 32: only every 15th";
  EXPECT_NE(out.find("post_load_probe STALL_END at #50 after 9 vblanks ("), std::string::npos) << out;
  const size_t live = out.find("post_load_probe live_pcs (end):");
  ASSERT_NE(live, std::string::npos);
  // Cut at the line end so that addresses from the other list are not counted.
  const std::string live_line = out.substr(live, out.find('\n', live) - live);
  EXPECT_EQ(count_of(live_line, " 0x"), 8u) << live_line;
  EXPECT_NE(live_line.find(" 0x8002001C\u00D71"), std::string::npos) << live_line;
  EXPECT_EQ(live_line.find("0x80020020"), std::string::npos) << "the ninth address is not added";
  const size_t stall = out.find("post_load_probe stall_pcs (end):");
  ASSERT_NE(stall, std::string::npos);
  EXPECT_NE(out.find(" 0x80012340\u00D79", stall), std::string::npos) << "the same function counted nine times";

  // A later stall that lasts to the last probe vblank says so.
  testing::internal::CaptureStderr();
  // The probe ends itself within its 300 vblanks; the bound only keeps a
  // fault from spinning here.
  for (int i = 0; i < 1000 && g_plp_cycle_diag != 0; ++i) probe_vblank(0);
  const std::string tail = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_plp_cycle_diag, 0) << "the probe never ended";
  // The fixture does not restore this global, so the test does.
  g_debug_current_func_addr = func;
  debug_cpu_ptr = nullptr;
  EXPECT_NE(tail.find("(done-still-stalled):"), std::string::npos);
  EXPECT_NE(tail.find("post_load_probe DONE: n=300 "), std::string::npos);
}

}  // namespace
