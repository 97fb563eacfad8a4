// Device service: fixed order, step sizes around events, deadlines.
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"

namespace {

// The defaulted comparison lets the tests check whole steps, and so the order of devices along
// with the sizes.
struct Step {
  int device;
  u32 n;
  bool operator==(const Step&) const = default;
};

// Device functions take no context argument, so the log and the answers are globals that SetUp
// refills.
std::vector<Step> g_steps;
std::vector<u32> g_distances;  // per device; the first device's is scripted
std::vector<u32> g_script;     // successive answers of device 0

// The index is a template argument, which yields a separate plain function for each row of the
// table.
template <int I>
void advance(u32 n) {
  g_steps.push_back({I, n});
}
template <int I>
u32 distance() {
  // Each query uses up one scripted answer, so a script also fixes how often the scheduler may ask
  // before the ordinary distance applies again.
  if (I == 0 && !g_script.empty()) {
    const u32 d = g_script.front();
    g_script.erase(g_script.begin());
    return d;
  }
  return g_distances[I];
}

const PsxDeviceRow kRows[] = {{advance<0>, distance<0>}, {advance<1>, distance<1>},
                              {advance<2>, distance<2>}, {advance<3>, distance<3>},
                              {advance<4>, distance<4>}, {advance<5>, distance<5>}};

class DeviceSchedule : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    g_steps.clear();
    g_script.clear();
    // No device has an event unless a test gives it one.
    g_distances.assign(6, 0xFFFFFFFFu);
    psx_cycles_set_devices_for_tests(kRows, 6);
  }
  // Sizes of the steps device 0 saw (every device sees the same steps).
  std::vector<u32> step_sizes() const {
    std::vector<u32> out;
    for (const Step& s : g_steps)
      if (s.device == 0) out.push_back(s.n);
    return out;
  }
  // Moves the clock behind the devices' backs; the next service finds n cycles still owed to them.
  void lag(u32 n) { psx_cycle_count += n; }
};

TEST_F(DeviceSchedule, DevicesAdvanceInTheFixedOrder) {
  lag(5);
  psx_devices_service_to_now();
  ASSERT_EQ(g_steps.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_steps[i], (Step{i, 5})) << i;
}

// With 10 cycles owed and an event 4 away, the step of 3 stops just before the event and the step
// of 1 lands on it. The distance is then asked again and the last 6 go in one step. A distance of
// 0 must count as 1, or the loop would make no progress.
TEST_F(DeviceSchedule, StepSizesLandEveryEventOnItsOwnCycle) {
  struct Row {
    const char* what;
    u32 lag;
    std::vector<u32> script;
    std::vector<u32> steps;
  };
  const Row rows[] = {
      {"event one cycle away: single steps", 3, {1, 1, 1}, {1, 1, 1}},
      {"lag 10, event 4 away: 3, 1, then re-query", 10, {4, 0xFFFFFFFFu}, {3, 1, 6}},
      {"distance 0 counts as 1", 2, {0, 0}, {1, 1}},
      {"event beyond the lag: one step", 10, {50}, {10}},
  };
  for (const Row& r : rows) {
    // Starts each row with an empty log and the clock at zero.
    SetUp();
    g_script = r.script;
    lag(r.lag);
    psx_devices_service_to_now();
    EXPECT_EQ(step_sizes(), r.steps) << r.what;
    // Service hands out cycles that the clock already contains, so it must not move the clock
    // itself.
    EXPECT_EQ(psx_cycle_count, last_ + r.lag) << r.what;
  }
}

TEST_F(DeviceSchedule, EmptyMachineGetsADeadline16384Ahead) {
  lag(100);
  psx_devices_service_to_now();
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 16384);
  // The nearest event among the devices sets the deadline, and the sync works it out anew even
  // when no cycles are owed.
  g_distances[3] = 40;
  psx_devices_mmio_sync();
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 40);
}

TEST_F(DeviceSchedule, ServiceInsideServiceReturnsAtOnce) {
  lag(7);
  // Stands in for a call made from within a device's own advance, where a second round would hand
  // out the same cycles twice.
  psx_in_device_service = 1;
  psx_devices_service_to_now();
  EXPECT_TRUE(g_steps.empty());
  psx_in_device_service = 0;
}

TEST_F(DeviceSchedule, MmioSyncFoldsTheBatchAndServices) {
  g_psx_cyc_bb_defer = 1;
  // Deferral would keep these cycles waiting, but a device register access needs the devices at
  // the present cycle, so the sync folds them in regardless.
  psx_cyc_charge(12);
  psx_devices_mmio_sync();
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 12u);
  EXPECT_EQ(step_sizes(), std::vector<u32>{12});
}

TEST_F(DeviceSchedule, ConservativeSteppingAdvancesOneCycleAtATime) {
  g_event_step_conservative = 1;
  psx_advance_cycles(4);
  g_event_step_conservative = 0;
  EXPECT_EQ(step_sizes(), (std::vector<u32>{1, 1, 1, 1}));
  // A deadline of 0 has already passed, so no later charge can rest on it.
  EXPECT_EQ(psx_next_service_cycle, 0u);
}

// The replay counts on a clock of its own, from 500 to 507, while the machine's clock stays at
// 1000. A second begin is refused and does not disturb the first.
TEST_F(DeviceSchedule, CycleReplayNeedsALockstepReplayAndNests) {
  EXPECT_EQ(psx_cycle_replay_begin(500), 0);
  g_ls_replay_active = 1;
  psx_cycle_count = 1000;
  EXPECT_EQ(psx_cycle_replay_begin(500), 1);
  EXPECT_EQ(psx_cycle_replay_begin(600), 0);
  psx_advance_cycles_slow(7);
  EXPECT_EQ(psx_cycle_replay_end(), 507u);
  EXPECT_EQ(psx_cycle_count, 1000u);
  psx_advance_cycles_slow(7);  // replay without a cycle replay: untouched
  EXPECT_EQ(psx_cycle_count, 1000u);
  g_ls_replay_active = 0;
}

// Idle skip: a loop that counts a register down is fast-forwarded to the
// next visible event, never below a register value of 1.
TEST_F(DeviceSchedule, IdleLoopCountdownSkipsButKeepsTheRegisterAboveZero) {
  ScopedEnv on("PSX_IDLE_SKIP", "1");
  // -1 makes the skip code read its switch again, now that the environment has changed.
  g_idle_skip_enabled = -1;
  // The counter is not reset between tests, so the result is compared with its value at the start.
  const u64 skips = g_idle_skip_count;
  ctx.gpr[8] = 100;
  // Each round: the check at the loop head, 10 cycles, r8 -= 1.
  int round = 0;
  for (; round < 10 && g_idle_skip_count == skips; ++round) {
    psx_idle_note_check(&ctx, 0x80020000u);
    // The skip happens inside the check, so the loop stops before this round adds its own 10
    // cycles.
    if (g_idle_skip_count != skips) break;
    psx_advance_cycles(10);
    ctx.gpr[8] -= 1;
  }
  EXPECT_EQ(round, 5) << "snapshot, new pattern, then a streak of four";
  EXPECT_EQ(g_idle_skip_count, skips + 1);
  EXPECT_EQ(ctx.gpr[8], 1u);
  EXPECT_EQ(g_idle_skip_last_quantum, 10u);
  // Five full rounds took 50 cycles and left the register at 95. Going down to 1 skips 94 rounds
  // of 10, so the clock reads 990. Reaching 0 is left to the loop itself, since that is where it
  // would end.
  EXPECT_EQ(psx_cycle_count, 50u + 10u * 94);
  // Forgets the cached switch again, so the next use reads the environment after the scoped value
  // is gone.
  g_idle_skip_enabled = -1;
}
}  // namespace
