#include <gtest/gtest.h>

#include <vector>

#include "render_gl/frame_pacing.h"
#include "render_gl/host_time.h"

namespace {

// A clock that only moves when the pacer sleeps or reads it.
struct FakeClock {
  u64 now = 1000000;
  u64 per_read = 0;  // ticks each read costs (the spin advances time)
  std::vector<u32> sleeps;
  FramePacerClock clock() {
    return FramePacerClock{[](void* c) {
                             auto* f = static_cast<FakeClock*>(c);
                             const u64 t = f->now;
                             f->now += f->per_read;
                             return t;
                           },
                           [](void* c, u32 ms) {
                             auto* f = static_cast<FakeClock*>(c);
                             f->sleeps.push_back(ms);
                             f->now += u64{ms} * 1000;  // 1 tick = 1 us
                           },
                           1000000, this};
  }
};

constexpr double kPeriodMs = 16.0;
constexpr u64 kPeriod = 16000;

TEST(FramePacer, FirstWaitArmsWithoutWaiting) {
  FakeClock c;
  FramePacer p;
  frame_pacer_wait_on(&p, kPeriodMs, c.clock());
  EXPECT_EQ(p.deadline, 1000000 + kPeriod);
  EXPECT_TRUE(c.sleeps.empty());
}

TEST(FramePacer, FivePeriodsLateCatchesUpOverTheNextFourWaits) {
  FakeClock c;
  FramePacer p;
  p.deadline = 1000000;
  c.now = p.deadline + 5 * kPeriod - 1;  // just under five periods late
  for (int i = 0; i < 5; ++i) {
    frame_pacer_wait_on(&p, kPeriodMs, c.clock());
    EXPECT_EQ(p.deadline, 1000000 + (i + 1) * kPeriod) << "wait " << i;
  }
  EXPECT_TRUE(c.sleeps.empty());
  // The chain is ahead of the clock again: the sixth wait waits.
  c.per_read = 100;
  frame_pacer_wait_on(&p, kPeriodMs, c.clock());
  EXPECT_GE(c.now, 1000000 + 5 * kPeriod);
  EXPECT_EQ(p.deadline, 1000000 + 6 * kPeriod);
}

TEST(FramePacer, ThirteenPeriodsLateResynchronises) {
  FakeClock c;
  FramePacer p;
  p.deadline = 1000000;
  c.now = p.deadline + 13 * kPeriod;
  frame_pacer_wait_on(&p, kPeriodMs, c.clock());
  EXPECT_EQ(p.deadline, c.now + kPeriod);
  // Twelve periods late still keeps the chain.
  p.deadline = 1000000;
  c.now = p.deadline + 12 * kPeriod - 1;
  frame_pacer_wait_on(&p, kPeriodMs, c.clock());
  EXPECT_EQ(p.deadline, 1000000 + kPeriod);
}

TEST(FramePacer, SleepsWholeMillisecondsMinusOneThenSpins) {
  struct Row {
    u64 left;
    std::vector<u32> sleeps;
  };
  // Longer than a period: each sleep counts at most one period.
  const Row rows[] = {{10200, {9}}, {1500, {}}, {30000, {15, 13}}};
  for (const Row& r : rows) {
    FakeClock c;
    c.per_read = 1;
    FramePacer p;
    p.deadline = c.now + r.left;
    const u64 d = p.deadline;
    frame_pacer_wait_on(&p, kPeriodMs, c.clock());
    EXPECT_EQ(c.sleeps, r.sleeps) << r.left;
    EXPECT_GE(c.now, d) << r.left;
    EXPECT_LT(c.now, d + 1000) << "spun past the deadline by a millisecond: " << r.left;
    EXPECT_EQ(p.deadline, d + kPeriod);
  }
}

TEST(FramePacer, SleepComputation) {
  EXPECT_EQ(frame_pacing_sleep_ms(100, 100, 1000000, 16000), 0u);       // deadline reached
  EXPECT_EQ(frame_pacing_sleep_ms(0, 10200, 0, 16000), 0u);             // no frequency
  EXPECT_EQ(frame_pacing_sleep_ms(0, 10200, 1000000, 16000), 9u);
  EXPECT_EQ(frame_pacing_sleep_ms(0, 1000000, 1000000, 16000), 15u);   // one period at most
  EXPECT_EQ(frame_pacing_sleep_ms(0, 1999, 1000000, 16000), 0u);
}

TEST(HostTime, ZeroSleepsReturnAndTheClockMoves) {
  const u64 t0 = psx_host_perf_counter();
  psx_host_sleep_ms(0);
  psx_host_sleep_micros(0);
  psx_host_sleep_micros(200);
  EXPECT_GE(psx_host_perf_counter() - t0, 200000u);  // at least the 200 us asked for
  EXPECT_EQ(psx_host_perf_frequency(), 1000000000u);
  const u64 ms = psx_host_mono_ms();
  psx_host_sleep_ms(2);
  EXPECT_GE(psx_host_mono_ms() - ms, 2u);
}

TEST(HostTime, RealPacerHoldsOnePeriod) {
  FramePacer p;
  frame_pacer_wait(&p, 5.0);  // arms
  const u64 armed = p.deadline;
  frame_pacer_wait(&p, 5.0);
  EXPECT_GE(psx_host_perf_counter(), armed);
  EXPECT_EQ(p.deadline, armed + 5000000u);
}

}  // namespace
