// The freeze watchdog: wedge classifier, dump policy, the heartbeat file and
// the automatic dumps, in-process with scripted samples and in a child with
// the real thread sampling a spinning main thread.
#include "diag/freeze_heartbeat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/freeze_dump_policy.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/types.h"
#include "tests/diag/diag_files.h"

namespace fs = std::filesystem;
using diagtest::fresh_dir;
using diagtest::read_text;
constexpr auto dumps_in = diagtest::freeze_dumps;
using nlohmann::json;

namespace {




HeartbeatSample sample(u64 frame, u32 fn = 0x80010000, u32 store = 0x80010010, u64 insns = 0,
                       u64 exc_re = 0) {
  HeartbeatSample s{};
  s.frame = frame;
  s.cur_fn = fn;
  s.store_pc = store;
  s.dirty_insns = insns;
  s.exc_re = exc_re;
  return s;
}

// A sample of a guest waiting in one place: device register accesses and
// interrupts delivered so far.
HeartbeatSample waiting(u64 frame, u64 mmio, u64 irqs) {
  HeartbeatSample s = sample(frame);
  s.mmio_accesses = mmio;
  s.irqs_delivered = irqs;
  return s;
}

// A sample after the emulation thread has spent `ms` on debug requests.
HeartbeatSample debug_held(HeartbeatSample s, u64 ms) {
  s.debug_ms = ms;
  return s;
}

// A sample after `passes` passes of the host's modal loops.
HeartbeatSample modal(HeartbeatSample s, u64 passes) {
  s.modal_passes = passes;
  return s;
}

// A sample at guest cycle `cyc`.
HeartbeatSample at_cycle(HeartbeatSample s, u64 cyc) {
  s.cyc = cyc;
  return s;
}

}  // namespace

TEST(FreezeWedge, ClassifierTable) {
  struct Row {
    const char* name;
    HeartbeatSample old, cur;
    u32 kind;
  };
  const Row rows[] = {
      {"frozen frames", sample(100), sample(100), kWedgeHardFreeze},
      {"frames went down (state load)", sample(100), sample(40, 1, 2, 3), kWedgeHardFreeze},
      {"5 frames per window", sample(100), sample(105, 1), kWedgeSlowFrames},
      {"9 frames per window", sample(100), sample(109, 1), kWedgeSlowFrames},
      {"10 frames, function moves", sample(100), sample(110, 1), kWedgeHealthy},
      {"10 frames, nothing moves", sample(100), sample(110), kWedgeSpinFreeze},
      {"60 frames, nothing moves", sample(100), sample(160), kWedgeSpinFreeze},
      {"60 frames, function moves", sample(100), sample(160, 0x80020000), kWedgeHealthy},
      {"60 frames, store pc moves", sample(100), sample(160, 0x80010000, 0x80010020), kWedgeHealthy},
      {"60 frames, interpreter runs", sample(100), sample(160, 0x80010000, 0x80010010, 5),
       kWedgeHealthy},
      {"re-entry storm 20001/frame", sample(100, 1, 1, 0, 7), sample(150, 2, 1, 0, 7 + 1000050),
       kWedgeReentryStorm},
      {"exactly 20000/frame", sample(100, 1, 1, 0, 7), sample(150, 2, 1, 0, 7 + 1000000), kWedgeHealthy},
      {"re-entry counter went down", sample(100, 1, 1, 0, 9000000), sample(150, 2, 1, 0, 0),
       kWedgeHealthy},
      // A wait loop: nothing of the guest moves, but it reads a status
      // register or is woken by interrupts the machine delivers.
      {"60 frames, polls a device register", waiting(100, 500, 9), waiting(160, 9000, 9), kWedgeHealthy},
      {"60 frames, interrupts delivered", waiting(100, 500, 9), waiting(160, 500, 69), kWedgeHealthy},
      {"60 frames, no device access, no interrupt", waiting(100, 500, 9), waiting(160, 500, 9),
       kWedgeSpinFreeze},
      {"polling does not hide a hard freeze", waiting(100, 500, 9), waiting(100, 9000, 69), kWedgeHardFreeze},
      {"frozen while a debug request held the thread 1 s", debug_held(sample(100), 50),
       debug_held(sample(100), 1050), kWedgeHealthy},
      {"slow while a debug request held the thread 1 s", debug_held(sample(100), 0),
       debug_held(sample(103), 1000), kWedgeHealthy},
      {"frozen, debug requests took 999 ms", debug_held(sample(100), 1),
       debug_held(sample(100), 1000), kWedgeHardFreeze},
      {"start-up before the first frame", sample(0), sample(0), kWedgeHealthy},
      {"first frames right after start-up", sample(0), sample(3), kWedgeHealthy},
      {"frozen at the first frame", sample(1), sample(1), kWedgeHardFreeze},
      // The guest's cycles run before its first frame is presented: still
      // start-up. Once the window lies after that frame, cycles that go on
      // running do not hide a freeze.
      {"cycles run, no frame yet", at_cycle(sample(0), 0), at_cycle(sample(0), 67737600), kWedgeHealthy},
      {"cycles ran before the window, no frame yet", at_cycle(sample(0), 33868800), at_cycle(sample(0), 101606400),
       kWedgeHealthy},
      {"first frames after cycles ran", at_cycle(sample(0), 33868800), at_cycle(sample(4), 101606400),
       kWedgeHealthy},
      {"frozen at the first frame, cycles run", at_cycle(sample(1), 564480), at_cycle(sample(1), 68302080),
       kWedgeHardFreeze},
      {"slow after the first frame, cycles run", at_cycle(sample(1), 564480), at_cycle(sample(6, 2), 68302080),
       kWedgeSlowFrames},
      // The player holds the guest in a host modal loop (the save-state
      // menu): no frames, but the loop's passes go on.
      {"frozen while the menu's loop runs", modal(sample(100), 7), modal(sample(100), 240), kWedgeHealthy},
      {"slow while the menu opened", modal(sample(100), 0), modal(sample(104, 1), 1), kWedgeHealthy},
      {"frozen after the menu closed", modal(sample(100), 240), modal(sample(100), 240), kWedgeHardFreeze},
      {"slow after the menu closed", modal(sample(100), 240), modal(sample(104, 1), 240), kWedgeSlowFrames},
  };
  for (const Row& r : rows) ASSERT_EQ(freeze_wedge_classify(r.old, r.cur), r.kind) << r.name;
  EXPECT_STREQ(freeze_wedge_kind_name(4), "fatal");
  EXPECT_STREQ(freeze_wedge_kind_name(0), "unknown");
}

namespace {

// Feeds kinds to a policy; returns how many dumps were granted, reporting
// `ok` for each.
int feed(FreezeDumpPolicy* p, const std::vector<u32>& kinds, int ok = 1, int suppress = 0) {
  int granted = 0;
  for (u32 k : kinds) {
    if (freeze_dump_policy_observe(p, k, suppress)) {
      ++granted;
      freeze_dump_policy_record_result(p, ok);
    }
  }
  return granted;
}

std::vector<u32> repeat(u32 kind, int n) { return std::vector<u32>(static_cast<size_t>(n), kind); }

std::vector<u32> operator+(std::vector<u32> a, const std::vector<u32>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(FreezeDumpPolicy, Table) {
  {  // Two hard freezes separated by 20 healthy samples: one dump.
    FreezeDumpPolicy p{};
    EXPECT_EQ(feed(&p, repeat(1, 5) + repeat(0, 20) + repeat(1, 5)), 1);
    EXPECT_EQ(p.dumps_written, 1u);
    EXPECT_EQ(p.suppressed, 1u);
  }
  {  // 19 healthy samples do not close the episode: no second event.
    FreezeDumpPolicy p{};
    feed(&p, repeat(1, 2) + repeat(0, 19) + repeat(1, 2));
    EXPECT_EQ(p.suppressed, 0u);
    EXPECT_EQ(p.in_episode, 1u);
  }
  {  // Slow frames turning into a hard freeze: two dumps; a later spin gets none.
    FreezeDumpPolicy p{};
    EXPECT_EQ(feed(&p, repeat(3, 4) + repeat(1, 4)), 2);
    EXPECT_EQ(p.soft_done, 1u);
    EXPECT_EQ(p.hard_done, 1u);
    EXPECT_EQ(feed(&p, repeat(0, 20) + repeat(5, 3)), 0);
    EXPECT_EQ(p.suppressed, 1u);
  }
  {  // Three failed attempts, each in a new episode; then the class is done.
    FreezeDumpPolicy p{};
    EXPECT_EQ(feed(&p, repeat(1, 10), 0), 3);
    EXPECT_EQ(p.dumps_failed, 3u);
    EXPECT_EQ(p.hard_done, 1u);
    EXPECT_EQ(p.dumps_written, 0u);
  }
  {  // A fatal reason suppresses everything; kind 4 is never dump-worthy.
    FreezeDumpPolicy p{};
    EXPECT_EQ(feed(&p, repeat(1, 3), 1, 1), 0);
    EXPECT_EQ(feed(&p, repeat(4, 3)), 0);
    EXPECT_EQ(p.in_episode, 0u);
    EXPECT_EQ(freeze_dump_policy_observe(nullptr, 1, 0), 0);
  }
}

namespace {

std::vector<HeartbeatSample> s_script;
size_t s_script_pos = 0;
void scripted(HeartbeatSample* out) {
  *out = s_script[std::min(s_script_pos, s_script.size() - 1)];
  ++s_script_pos;
}

struct HeartbeatFixture : ::testing::Test {
  fs::path old_cwd = fs::current_path();
  void SetUp() override {
    freeze_heartbeat_reset_for_tests();
    freeze_heartbeat_set_sampler_for_tests(scripted);
    s_script.clear();
    s_script_pos = 0;
  }
  void TearDown() override {
    freeze_heartbeat_set_sampler_for_tests(nullptr);
    freeze_heartbeat_reset_for_tests();
    g_psx_fatal_reason = nullptr;
    fs::current_path(old_cwd);
  }
};

}  // namespace

TEST_F(HeartbeatFixture, HardFreezeAtTheTwentiethSampleThenFatal) {
  fs::path dir = fresh_dir("heartbeat_hard");
  fs::current_path(dir);
  for (int i = 0; i < 30; ++i) s_script.push_back(sample(500));
  for (int i = 0; i < 19; ++i) heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy);
  EXPECT_TRUE(dumps_in(dir).empty());
  heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHardFreeze);
  auto dumps = dumps_in(dir);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].filename().string().substr(dumps[0].filename().string().size() - 7), "_0.json");
  json d = json::parse(read_text(dumps[0]));
  EXPECT_EQ(d["wedge_kind"], 1);
  EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
  EXPECT_EQ(d["heartbeat_ring"].size(), 20u);
  EXPECT_EQ(d["frame_count"], 500);
  EXPECT_TRUE(d["main_stack"].is_array());  // no main thread here: empty
  EXPECT_TRUE(d["wtrace_all"].empty());
  EXPECT_EQ(d["caps"]["frames"], 3600);

  json hb = json::parse(read_text("psx_freeze_heartbeat.json"));
  EXPECT_EQ(hb["backend"], "psx-runtime");
  EXPECT_EQ(hb["ring"].size(), 20u);
  EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
  EXPECT_EQ(hb["automatic_freeze_dump_limit"], 2);
  EXPECT_TRUE(hb["fatal"].is_null());
  EXPECT_TRUE(hb["cpu"].is_object());
  EXPECT_EQ(hb["ram_peeks"]["overlay_80165000"]["addr"], "0x80165000");

  g_psx_fatal_reason = "halt \"x\"\\\nend";
  for (int i = 0; i < 5; ++i) heartbeat_write();
  hb = json::parse(read_text("psx_freeze_heartbeat.json"));
  EXPECT_EQ(hb["fatal"], "halt \"x\"\\ end");
  EXPECT_EQ(dumps_in(dir).size(), 1u);
  EXPECT_EQ(hb["ring"].size(), 25u);
}

// However long start-up takes before the first frame is presented, no
// dump: the watchdog judges a window only once it lies after that frame. A
// guest that then stops at its first frame is dumped as ever.
TEST_F(HeartbeatFixture, StartUpBeforeTheFirstFrameWritesNoDump) {
  fs::path dir = fresh_dir("heartbeat_startup");
  fs::current_path(dir);
  // 30 s of start-up: 15 s before the guest runs, then 15 s in which its
  // cycles run and no frame is presented; then its first frame, after which
  // it stops presenting while its cycles go on.
  u64 cyc = 0;
  for (int i = 0; i < 150; ++i) s_script.push_back(sample(0));
  for (int i = 0; i < 150; ++i) s_script.push_back(at_cycle(sample(0), cyc += 3386880));
  for (int i = 0; i < 20; ++i) s_script.push_back(at_cycle(sample(1), cyc += 3386880));
  for (int i = 0; i < 319; ++i) {
    heartbeat_write();
    ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << i;
  }
  EXPECT_TRUE(dumps_in(dir).empty());
  heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHardFreeze);
  auto dumps = dumps_in(dir);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(json::parse(read_text(dumps[0]))["frame_count"], 1);
}

// An idle guest (frames pass, the guest sits in its wait loop reading a
// status register and taking vblank interrupts) leaves no dump; the same
// guest once it stops touching devices and taking interrupts is a spin.
TEST_F(HeartbeatFixture, AnIdleGuestIsNotASpinARealSpinIsDumped) {
  fs::path dir = fresh_dir("heartbeat_idle");
  fs::current_path(dir);
  u64 frame = 1000, mmio = 50, irqs = 7;
  for (int i = 0; i < 60; ++i) {
    frame += 3;
    mmio += i % 2 ? 0 : 40;  // polls in bursts
    irqs += i % 4 == 0 ? 1 : 0;
    s_script.push_back(waiting(frame, mmio, irqs));
  }
  for (int i = 0; i < 60; ++i) {
    heartbeat_write();
    ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << i;
  }
  EXPECT_TRUE(dumps_in(dir).empty());

  s_script.clear();
  s_script_pos = 0;
  for (int i = 0; i < 25; ++i) s_script.push_back(waiting(frame += 3, mmio, irqs));
  for (int i = 0; i < 25; ++i) heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeSpinFreeze);
  auto dumps = dumps_in(dir);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(json::parse(read_text(dumps[0]))["wedge_kind_name"], "spin_freeze");
}

namespace {

void touch(const fs::path& p, int age_s) {
  ASSERT_TRUE(platform::write_file_atomic(p, "{}"));
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

}  // namespace

// Dumps of earlier runs are bounded: a new dump in a folder that already
// holds the limit deletes the oldest, and nothing but our dump files.
TEST_F(HeartbeatFixture, FreezeDumpsInTheFolderAreBounded) {
  fs::path dir = fresh_dir("heartbeat_bounded");
  fs::current_path(dir);
  for (unsigned i = 0; i < kKeptFreezeDumps + 3; ++i)
    ASSERT_NO_FATAL_FAILURE(
        touch(dir / ("psx_freeze_dump_psx-runtime_" + std::to_string(1000 + i) + "_0.json"), 1000 - int(i)));
  touch(dir / "psx_freeze_heartbeat.json", 5000);
  touch(dir / "psx_freeze_dump_.json", 5000);  // not of the dump form
  touch(dir / "outside.json", 5000);
  fs::create_symlink(dir / "outside.json", dir / "psx_freeze_dump_psx-runtime_1_0.json");

  for (int i = 0; i < 25; ++i) s_script.push_back(sample(500));
  for (int i = 0; i < 20; ++i) heartbeat_write();
  ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHardFreeze);
  std::vector<std::string> names;
  for (const fs::path& p : dumps_in(dir))
    if (!fs::is_symlink(p)) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), kKeptFreezeDumps);
  // The four oldest went; the newest old ones and this run's dump stay.
  std::vector<std::string> expected = {"psx_freeze_dump_psx-runtime_0_0.json"};
  for (unsigned i = 4; i < kKeptFreezeDumps + 3; ++i)
    expected.push_back("psx_freeze_dump_psx-runtime_" + std::to_string(1000 + i) + "_0.json");
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::exists(dir / "psx_freeze_heartbeat.json"));
  EXPECT_TRUE(fs::exists(dir / "psx_freeze_dump_.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "psx_freeze_dump_psx-runtime_1_0.json"));
  EXPECT_EQ(read_text(dir / "outside.json"), "{}");
  EXPECT_EQ(freeze_dump_prune(dir.c_str(), kKeptFreezeDumps), 0u);
}

// The window is the newest sample against the one 19 before it: frames
// 0, 1, .. 10 and then held at 10 give 10 frames over the 20th sample's
// window (healthy) and 9 over the 21st's (slow).
TEST_F(HeartbeatFixture, TheWindowReachesBackExactlyNineteenSamples) {
  fs::path dir = fresh_dir("heartbeat_window");
  fs::current_path(dir);
  for (u32 i = 0; i < 22; ++i) s_script.push_back(sample(std::min<u64>(i, 10), 0x80010000 + 4 * i));
  for (int i = 0; i < 20; ++i) heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << "20th sample: 10 frames since the 1st";
  heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeSlowFrames) << "21st sample: 9 frames since the 2nd";
}

TEST_F(HeartbeatFixture, RingKeepsTheNewest64OldestFirst) {
  fs::path dir = fresh_dir("heartbeat_ring");
  fs::current_path(dir);
  for (int i = 0; i < 70; ++i) s_script.push_back(sample(static_cast<u64>(i) * 60, static_cast<u32>(i)));
  for (int i = 0; i < 70; ++i) heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy);
  json hb = json::parse(read_text("psx_freeze_heartbeat.json"));
  ASSERT_EQ(hb["ring"].size(), 64u);
  EXPECT_EQ(hb["ring"][0]["frame"], 6 * 60);
  EXPECT_EQ(hb["ring"][63]["frame"], 69 * 60);
  EXPECT_TRUE(dumps_in(dir).empty());
}

// Everything the child's main thread does while watched happens under this
// frame, the directory polls too, so any captured stack names it.
extern "C++" __attribute__((noinline)) bool korvalith_test_spin_main(const char* dir) {
  const auto spin = [](u64 until_ns) {
    while (platform::mono_ns() < until_ns) asm volatile("" ::: "memory");
  };
  // Spin until the dump is there (a loaded machine may take longer than
  // the two-second window), then long enough for a few more rewrites.
  const u64 give_up = platform::mono_ns() + 60'000'000'000ull;
  while (dumps_in(dir).empty() && platform::mono_ns() < give_up) spin(platform::mono_ns() + 50'000'000ull);
  spin(platform::mono_ns() + 500'000'000ull);
  return !dumps_in(dir).empty();
}

// The real thread in a child whose main thread spins with the frame counter
// stopped: the file is rewritten while the parent reads it, always whole,
// and the hard freeze is dumped with the main thread's stack.
TEST(FreezeHeartbeat, WatchesASpinningMainThread) {
  fs::path dir = fresh_dir("heartbeat_thread");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(90);
    s_frame_count = 1;  // past start-up: the first frame is out
    if (!freeze_heartbeat_start("psx-runtime")) ::_exit(91);
    ::_exit(korvalith_test_spin_main(".") ? 0 : 92);
  }
  const fs::path file = dir / "psx_freeze_heartbeat.json";
  int parsed = 0, status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0) {
    std::string text;
    if (platform::read_text_file_capped(file, 1 << 20, text)) {
      json j = json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << text;
      ++parsed;
    }
    platform::sleep_ms(7);
  }
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(parsed, 20);
  auto dumps = dumps_in(dir);
  ASSERT_EQ(dumps.size(), 1u);
  json d = json::parse(read_text(dumps[0]));
  EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
  ASSERT_FALSE(d["main_stack"].empty());
  bool spin_seen = false;
  for (auto& f : d["main_stack"])
    if (f.contains("symbol") && f["symbol"].get<std::string>().find("korvalith_test_spin_main") != std::string::npos)
      spin_seen = true;
  EXPECT_TRUE(spin_seen) << d["main_stack"].dump();
  json hb = json::parse(read_text(file));
  EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
}
