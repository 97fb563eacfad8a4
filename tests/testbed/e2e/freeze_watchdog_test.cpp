// The freeze watchdog on a real wedge: a guest program loops for ever with
// interrupts off while the frames go on, and the heartbeat thread calls it a
// spin freeze within its two-second window.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "gpu/gpu.h"
#include "guest/include/testbed.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "tests/diag/diag_files.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWatchdogExit = 77;

// The frontend's per-vblank step counts the frames; this run has only that.
void count_frame() { ++s_frame_count; }

// Ends the run once the watchdog has dumped (or after a minute), leaving
// the heartbeat a few more rewrites.
void* end_when_dumped(void*) {
  const u64 give_up = platform::mono_ns() + 60'000'000'000ull;
  while (diagtest::freeze_dumps(".").empty() && platform::mono_ns() < give_up) platform::sleep_ms(20);
  platform::sleep_ms(300);
  _exit(kWatchdogExit);
}

void watchdog_host() {
  gpu_set_vblank_callback(count_frame);
  if (!freeze_heartbeat_start("psx-runtime")) _exit(91);
  pthread_t t;
  if (pthread_create(&t, nullptr, end_when_dumped, nullptr) != 0) _exit(92);
}

}  // namespace

TEST(FreezeWatchdog, WedgedGuestIsDumpedAsSpinFreeze) {
  // The run's folder is this process's: a dump of an earlier run of this
  // test would end the new one before its watchdog dumped anything.
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) /
                       ("run_" + std::to_string(TBP_WEDGE) + "_translated_" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  TestbedRequest rq;
  rq.program = TBP_WEDGE;
  rq.cycle_limit = ~0ull;  // only the watchdog ends this run
  rq.host_setup = watchdog_host;
  TestbedRun r = testbed_run(rq);
  ASSERT_TRUE(r.missing.empty()) << r.missing;
  ASSERT_EQ(r.failure, "guest run ended with exit code " + std::to_string(kWatchdogExit));
  auto dumps = diagtest::freeze_dumps(dir);
  ASSERT_EQ(dumps.size(), 1u);
  std::string text;
  ASSERT_TRUE(platform::read_text_file_capped(dumps[0], 64u << 20, text));
  nlohmann::json d = nlohmann::json::parse(text);
  // A spin freeze; a machine too loaded to run ten guest frames in two
  // seconds sees slow frames first, which is a wedge report too.
  const std::string kind = d["wedge_kind_name"];
  ASSERT_TRUE(kind == "spin_freeze" || kind == "slow_frames") << kind;
  // The main thread sampled eight times while it spun.
  EXPECT_EQ(d["main_stack_samples"].size(), 8u);
  EXPECT_FALSE(d["main_stack_samples"][0].empty());
  ASSERT_TRUE(platform::read_text_file_capped(dir / "psx_freeze_heartbeat.json", 1 << 20, text));
  nlohmann::json hb = nlohmann::json::parse(text);
  EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
  EXPECT_TRUE(hb["fatal"].is_null());
  // Judged at the first window that lies wholly inside the wedge: twenty
  // samples, about two seconds, after the boot left the function before.
  const auto& ring = d["heartbeat_ring"];
  const size_t n = ring.size();
  ASSERT_GE(n, 20u);
  if (kind != "spin_freeze") return;
  const auto& cur = ring[n - 1];
  const auto& old = ring[n - 20];
  EXPECT_EQ(cur["cur_fn"], old["cur_fn"]);
  EXPECT_GE(cur["frame"].get<u64>(), old["frame"].get<u64>() + 10);
  if (n > 20) {
    const auto& before = ring[n - 21];
    EXPECT_TRUE(before["cur_fn"] != old["cur_fn"] || before["store_pc"] != old["store_pc"] ||
                before["dirty_insns"] != old["dirty_insns"])
        << ring.dump();
  }
}
