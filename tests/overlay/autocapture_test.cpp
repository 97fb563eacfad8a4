// The autocapture tick: when a snapshot is taken, how failed writes are
// retried, and how requests that bring nothing new back off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "diag/debug_server.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_clock.h"

namespace {

namespace fs = std::filesystem;

// Milliseconds, moved only by the tests, so intervals measured by time cannot pass by themselves.
u64 s_now = 0;
u64 fake_clock() { return s_now; }

// Drives the tick by hand through a fake clock and the global frame counter. The capture and
// compile state is process-wide, so it is reset both before and after each test.
class Autocapture : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_capture_reset_for_tests();
    autocompile_reset_for_tests();
    s_now = 10000000;
    overlay_set_clock_for_tests(fake_clock);
    // The frame counter is a global shared with other tests; TearDown puts this value back.
    frame_ = s_frame_count;
    s_frame_count = 100000;
    overlay_autocapture_reset_for_tests();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(KORVALITH_TEST_TMP) / "autocapture" / info->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    clear_marks();
  }
  void TearDown() override {
    overlay_autocapture_reset_for_tests();
    overlay_capture_reset_for_tests();
    autocompile_reset_for_tests();
    overlay_set_clock_for_tests(nullptr);
    s_frame_count = frame_;
    clear_marks();
  }
  static void clear_marks() {
    // The bitmap size is in 32-bit words, while memset takes bytes.
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, kCaptureBitmapWords * 4);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, kCaptureBitmapWords * 4);
  }
  void start(const fs::path& store) {
    ASSERT_EQ(1, overlay_capture_set_path(store.c_str()));
    overlay_capture_arm_for_tests();
    overlay_autocapture_set_enabled(1);
  }
  // New interpreted work since the last sample, then a tick a check
  // interval later.
  void run_code(u64 dispatches, u64 insns) {
    // One word covers 32 instructions of 4 bytes, so 128 bytes: address 0x30000 is bit 0 of word
    // 0x600.
    g_dirty_ram_exec_pc_bitmap[0x30000 / 128] |= 1;
    g_dirty_window_dispatches += dispatches;
    g_dirty_ram_insns_run += insns;
    s_frame_count += 120;
    overlay_autocapture_tick();
  }
  // As the tests read it, 0 is idle, 1 is writing, and 2 is a finished write that a tick has yet
  // to join.
  int writer_state() {
    int state = 0;
    overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    return state;
  }
  // Uses the real clock because the write runs in the background while s_now stands still. State 2
  // also follows a failed write; false means no write was started or it took over 60 seconds.
  bool wait_written() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer_state() == 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return writer_state() == 2;
  }

  fs::path root_;
  u64 frame_ = 0;
};

TEST_F(Autocapture, CapturesOnlyAfterEnoughNewCode) {
  const fs::path store = root_ / "overlay_captures.json";
  start(store);
  // Each count is one short of its threshold, 128 dispatches or 100000 instructions, so the tick
  // samples them but takes no snapshot.
  run_code(127, 99999);
  EXPECT_STREQ("none", overlay_autocapture_gate_name());
  EXPECT_EQ(0, writer_state());
  u64 delta = 0;
  overlay_autocapture_get_status(nullptr, nullptr, &delta);
  EXPECT_EQ(127u, delta);
  EXPECT_EQ(99999u, overlay_autocapture_last_insns_delta());

  // Five frames on a frozen clock are less than the check interval, so this tick stops before
  // looking at the counters.
  s_frame_count += 5;
  overlay_autocapture_tick();
  EXPECT_STREQ("interval", overlay_autocapture_gate_name());

  run_code(128, 0);
  ASSERT_TRUE(wait_written());
  EXPECT_EQ(0u, g_dirty_ram_exec_pc_bitmap[0x30000 / 128]) << "marks start over after a snapshot";
  // This tick joins the finished write and goes on to make the compile request, which is why an
  // attempt is counted below.
  overlay_autocapture_tick();
  EXPECT_STREQ("write-join", overlay_autocapture_gate_name());
  EXPECT_TRUE(fs::exists(store));
  // No compile command: the request is refused and tried again later.
  int pending = 0;
  u32 attempts = 0;
  overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, &attempts);
  EXPECT_EQ(1, pending);
  EXPECT_EQ(1u, attempts);
  overlay_autocapture_tick();
  EXPECT_STREQ("provider-pending", overlay_autocapture_gate_name());

  // A large instruction delta alone also captures, once the spacing passed.
  overlay_autocapture_reset_for_tests();
  overlay_autocapture_set_enabled(1);
  // With no new dispatches, only the instruction threshold can be what triggers this snapshot.
  run_code(0, 100000);
  EXPECT_TRUE(wait_written());
}

TEST_F(Autocapture, FailedWritesAreRetriedAfterSixTwelveEighteenFrames) {
  start(root_ / "missing" / "overlay_captures.json");  // the folder does not exist
  run_code(200, 0);
  // Delays count from the frame in which the failure was joined. The first failure is joined at
  // frame 100120, so nothing starts at 100125 and the retry starts at 100126; the next ones follow
  // at 100138 and 100156.
  for (const u64 delay : {6u, 12u, 18u}) {
    ASSERT_TRUE(wait_written());
    overlay_autocapture_tick();  // joins: the write failed
    u32 retries = 0;
    int job = 0;
    overlay_autocapture_get_gates(nullptr, nullptr, &job, &retries, nullptr, nullptr);
    // The snapshot job is kept after a failed write, so a retry needs no new interpreted code.
    EXPECT_EQ(1, job);
    const u64 failed_at = s_frame_count;
    s_frame_count = failed_at + delay - 1;
    overlay_autocapture_tick();
    EXPECT_STREQ("write-retry", overlay_autocapture_gate_name());
    EXPECT_EQ(0, writer_state()) << "retry " << retries << " came early";
    s_frame_count = failed_at + delay;
    overlay_autocapture_tick();
    // Not compared with 1, because a quick write may already have finished and reached state 2.
    EXPECT_NE(0, writer_state()) << "retry " << retries;
  }
  ASSERT_TRUE(wait_written());
  // The last write is finished but not joined; shutdown has to bring the writer back to idle
  // without another tick.
  overlay_autocapture_shutdown();
  EXPECT_EQ(0, writer_state());
}

TEST_F(Autocapture, RequestsForTheSameSnapshotBackOff) {
  start(root_ / "overlay_captures.json");
  autocompile_configure("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'", root_.c_str());
  // One full round: snapshot, join and request, then polling until the compile job is idle.
  // Without the polls the job would stay busy into the next round.
  const auto capture_and_request = [&] {
    run_code(200, 0);
    ASSERT_TRUE(wait_written());
    overlay_autocapture_tick();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (autocompile_busy() && std::chrono::steady_clock::now() < until) {
      autocompile_poll_main();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  capture_and_request();
  u32 triggers = 0, backoff = 0, futile = 0;
  overlay_autocapture_get_status(nullptr, &triggers, nullptr);
  EXPECT_EQ(1u, triggers);
  // The same code again gives the same store: each request is futile and
  // the spacing doubles up to 64 times.
  for (u32 want : {2u, 4u, 8u, 16u, 32u, 64u, 64u}) {
    // 19200 frames and 320000 ms are the widest spacing, so each round may capture whatever the
    // back-off has reached.
    s_frame_count += 64 * 300;
    s_now += 64 * 5000;
    ASSERT_NO_FATAL_FAILURE(capture_and_request());
    overlay_autocapture_get_futility(&backoff, &futile);
    EXPECT_EQ(want, backoff);
  }
  EXPECT_EQ(7u, futile);
  overlay_autocapture_get_status(nullptr, &triggers, nullptr);
  EXPECT_EQ(1u, triggers);
  // At 64 the next capture waits 19200 frames or 320000 ms.
  s_frame_count += 19199 - 120;
  // run_code adds 120 frames itself, so this tick comes 19199 frames after the last capture, one
  // too early.
  run_code(200, 0);
  EXPECT_EQ(0, writer_state());
  // Taking off 119 before run_code adds 120 moves one frame on in total, to exactly 19200.
  s_frame_count -= 119;
  s_now += 2000;  // the check interval passes by time, the spacing by frames
  run_code(200, 0);
  EXPECT_NE(0, writer_state());
  EXPECT_TRUE(wait_written());
}

}  // namespace
