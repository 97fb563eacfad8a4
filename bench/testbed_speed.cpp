// Guest speed of one test bed program, the compute loop, booted on the test
// BIOS and run once translated and once with all game code interpreted, in
// this one process. Prints both speeds as multiples of the console's
// 33,868,800 Hz and their ratio. Each run includes the BIOS boot (two
// frames of a translated wait loop and the load from the boot disc, in
// both modes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cpu_state.h"
#include "guest/include/testbed.h"
#include "platform/env.h"
#include "tests/testbed/e2e/testbed_boot.h"

#ifndef KORVALITH_TESTBED_NO_IMAGES
int psx_scheduler_run(CPUState* ctx) __attribute__((weak));
u8* memory_get_ram_ptr() __attribute__((weak));

namespace {
constexpr double kConsoleHz = 33868800.0;
constexpr u64 kCycleLimit = 400'000'000;
double s_interpreted_x = 0;  // console multiple of the interpreted run

// Guest cycles per host second over the iterations, as a console multiple.
// The interpreted run must come first: the translated run registers the
// text image, and nothing takes it back.
double run(benchmark::State& state, bool translated) {
  const std::string missing = testbed_missing_pieces(TBP_BENCH, false, false, true);
  if (!missing.empty()) {
    state.SkipWithError(("waits for runtime pieces: " + missing).c_str());
    return 0;
  }
  // The forced-interpreter switch as the differential test sets it.
  if (translated)
    unsetenv("PSX_FORCE_INTERP");
  else
    setenv("PSX_FORCE_INTERP", "1", 1);
  platform::env_reset_cache_for_tests();
  static CPUState ctx;
  double cycles = 0, seconds = 0;
  for (auto _ : state) {
    testbed_boot(&ctx, TBP_BENCH, translated, kCycleLimit);
    const auto t0 = std::chrono::steady_clock::now();
    const int kind = psx_scheduler_run(&ctx);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cycles += static_cast<double>(psx_cycle_count);
    u32 verdict = 0;
    __builtin_memcpy(&verdict, memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_RESULT_OFF + TBR_VERDICT, 4);
    if (kind != 3 || verdict != TB_PASS) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "the compute loop did not pass (scheduler %d, verdict 0x%08X)",
                    kind, verdict);
      state.SkipWithError(msg);
      return 0;
    }
  }
  const double x = seconds > 0 ? cycles / seconds / kConsoleHz : 0;
  state.counters["guest_cycles"] = cycles / static_cast<double>(state.iterations());
  state.counters["console_x"] = x;
  return x;
}

void BM_TestbedInterpreted(benchmark::State& state) { s_interpreted_x = run(state, false); }

void BM_TestbedTranslated(benchmark::State& state) {
  const double x = run(state, true);
  if (x <= 0 || s_interpreted_x <= 0) return;
  state.counters["ratio_to_interpreted"] = x / s_interpreted_x;
  std::printf("testbed speed: translated %.2fx console, interpreted %.2fx console, ratio %.2f\n",
              x, s_interpreted_x, x / s_interpreted_x);
}
}  // namespace

BENCHMARK(BM_TestbedInterpreted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TestbedTranslated)->Unit(benchmark::kMillisecond)->Iterations(3);
#else
namespace {
void BM_TestbedSpeed(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("test images not built (MIPS cross compiler missing)");
}
}  // namespace
BENCHMARK(BM_TestbedSpeed);
#endif

BENCHMARK_MAIN();
