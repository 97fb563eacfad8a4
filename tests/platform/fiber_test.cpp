/*
 * Lets the test thread and one worker fiber take turns, with both appending to a log they share
 * through PingPong. The order of the log entries proves the order of the switches, and the loop
 * counters prove that each stack survived them.
 */
#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct PingPong {
  platform::Fiber* main = nullptr;
  platform::Fiber* worker = nullptr;
  std::string log;
};

// The innermost call returns 0 and the others add 1, so deep(300) gives 300. The volatile array
// makes every level occupy at least 256 bytes, about 77 KB over 301 levels.
int deep(int n) {  // uses real stack on the fiber (300 deep fits 256 KiB unoptimised, sanitized)
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : deep(n - 1) + 1;
}

void worker_entry(void* arg) {
  auto* pp = static_cast<PingPong*>(arg);
  for (int i = 0; i < 3; ++i) {
    pp->log += "w" + std::to_string(i);
    platform::fiber_switch(pp->worker, pp->main);
  }
  pp->log += "d" + std::to_string(deep(300));
  platform::fiber_switch(pp->worker, pp->main);  // never resumed again
}
}  // namespace

TEST(Fiber, SwitchesBackAndForthKeepingEachStack) {
  PingPong pp;
  pp.main = platform::fiber_from_current_thread();
  pp.worker = platform::fiber_create(256 * 1024, worker_entry, &pp);
  ASSERT_NE(pp.worker, nullptr);
  // Three rounds are answered from the worker's loop. The fourth resumes it after the loop and
  // yields "d300".
  for (int i = 0; i < 4; ++i) {
    pp.log += "m" + std::to_string(i);
    platform::fiber_switch(pp.main, pp.worker);
  }
  EXPECT_EQ(pp.log, "m0w0m1w1m2w2m3d300");
  platform::fiber_delete(pp.worker);
  platform::fiber_delete(pp.main);
  EXPECT_EQ(platform::fiber_create(4096, nullptr, nullptr), nullptr);
}
