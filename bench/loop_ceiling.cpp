// Guest code against its ceiling: the test bed's compute loop run
// translated, interpreted, and as the same C built natively for the host,
// in this one process. Every guest run boots the test BIOS and loads the
// program from the boot disc; running the loop at two lengths and taking
// the difference leaves only the loop. Ends with the line
//   loop: translated/native=<r> interpreted/native=<r> cycles translated=<n> interpreted=<n>
// where each ratio is host time per guest instruction of that mode over
// the native build's time for the same rounds, and the cycles are the
// guest cycles of the loop (the difference of the two lengths) each way.
// Every mode is timed on the same clock, the thread's CPU time, so that a
// busy machine stretches none of them by the time it spends elsewhere.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cpu_state.h"
#include "guest/include/testbed.h"
#include "guest/programs/bench_loop.h"
#include "platform/env.h"
#include "tests/testbed/e2e/testbed_boot.h"

int psx_scheduler_run(CPUState* ctx) __attribute__((weak));
u8* memory_get_ram_ptr() __attribute__((weak));

namespace {
constexpr u32 kShortRounds = 100;
constexpr u32 kLongRounds = 700;
constexpr u64 kCycleLimit = 1'000'000'000;

// One run at one length.
struct Length {
  double seconds = 1e30;
  u64 cycles = 0;
  u64 interpreted = 0;  // guest instructions the interpreter ran
};

// Of the repetitions of a length, the fastest counts: the one least
// disturbed by other work on the machine.
void keep_fastest(Length* best, const Length& run) {
  if (run.seconds < best->seconds) *best = run;
}

// The loop's share of one mode: long minus short.
struct Mode {
  bool measured = false;
  double seconds = 0;
  u64 cycles = 0;
  u64 interpreted = 0;
};

Mode s_translated, s_interpreted, s_native;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Mode difference(const Length& shorter, const Length& longer) {
  Mode m;
  m.measured = true;
  m.seconds = std::max(longer.seconds - shorter.seconds, 1e-9);
  m.cycles = longer.cycles - shorter.cycles;
  m.interpreted = longer.interpreted - shorter.interpreted;
  return m;
}

#ifndef KORVALITH_TESTBED_NO_IMAGES
// One guest run of the compute loop; false (with the reason in `why`) when
// it did not pass.
bool guest_run(bool translated, u32 rounds, Length* out, std::string* why) {
  static CPUState ctx;
  testbed_boot(&ctx, TBP_BENCH, translated, kCycleLimit);
  std::memcpy(memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_PARAM_OFF, &rounds, 4);
  const u64 insns0 = testbed_interpreted_instructions();
  const double t0 = cpu_seconds();
  const int kind = psx_scheduler_run(&ctx);
  const double seconds = cpu_seconds() - t0;
  u32 verdict = 0;
  std::memcpy(&verdict, memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_RESULT_OFF + TBR_VERDICT, 4);
  if (kind != 3 || verdict != TB_PASS) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "the compute loop did not pass (scheduler %d, verdict 0x%08X)", kind,
                  verdict);
    *why = msg;
    return false;
  }
  out->seconds = seconds;
  out->cycles = psx_cycle_count;
  out->interpreted = testbed_interpreted_instructions() - insns0;
  return true;
}

// Each iteration runs both lengths; the iteration's time is their
// difference. The interpreted mode must run first: the translated one
// registers the text image, and nothing takes it back.
void run_guest(benchmark::State& state, bool translated, Mode* out) {
  const std::string missing = testbed_missing_pieces(TBP_BENCH, false, false, true);
  if (!missing.empty()) {
    state.SkipWithError(("waits for runtime pieces: " + missing).c_str());
    return;
  }
  // The forced-interpreter switch as the differential test sets it.
  if (translated)
    unsetenv("PSX_FORCE_INTERP");
  else
    setenv("PSX_FORCE_INTERP", "1", 1);
  platform::env_reset_cache_for_tests();
  Length shorter, longer;
  std::string why;
  for (auto _ : state) {
    Length s, l;
    if (!guest_run(translated, kShortRounds, &s, &why) || !guest_run(translated, kLongRounds, &l, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(std::max(l.seconds - s.seconds, 1e-9));
    keep_fastest(&shorter, s);
    keep_fastest(&longer, l);
  }
  *out = difference(shorter, longer);
  state.counters["loop_guest_cycles"] = static_cast<double>(out->cycles);
}

void BM_LoopInterpreted(benchmark::State& state) { run_guest(state, false, &s_interpreted); }
void BM_LoopTranslated(benchmark::State& state) { run_guest(state, true, &s_translated); }
BENCHMARK(BM_LoopInterpreted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoopTranslated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
#endif

// The same C, built for the host, on a table of the same size.
unsigned int s_table[BENCH_LOOP_WORDS];

double native_seconds(u32 rounds) {
  std::memset(s_table, 0, sizeof s_table);
  unsigned int acc = 1;
  benchmark::DoNotOptimize(acc);
  unsigned int* table = s_table;
  benchmark::DoNotOptimize(table);
  const double t0 = cpu_seconds();
  acc = bench_loop(table, rounds, acc);
  benchmark::DoNotOptimize(acc);
  benchmark::ClobberMemory();
  return cpu_seconds() - t0;
}

void BM_LoopNative(benchmark::State& state) {
  Length shorter, longer;
  for (auto _ : state) {
    const Length s{native_seconds(kShortRounds)}, l{native_seconds(kLongRounds)};
    state.SetIterationTime(std::max(l.seconds - s.seconds, 1e-9));
    keep_fastest(&shorter, s);
    keep_fastest(&longer, l);
  }
  s_native = difference(shorter, longer);
}
BENCHMARK(BM_LoopNative)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!s_native.measured) return 0;
  // Both guest modes run the same instructions; the interpreter counts them.
  const double insns = static_cast<double>(s_interpreted.interpreted);
  if (s_interpreted.measured && insns > 0)
    std::printf("interpreted: %.2f ns per guest instruction, native %.3f ns for the same work\n",
                s_interpreted.seconds * 1e9 / insns, s_native.seconds * 1e9 / insns);
  if (s_translated.measured && insns > 0)
    std::printf("translated: %.2f ns per guest instruction\n", s_translated.seconds * 1e9 / insns);
  if (!s_translated.measured || !s_interpreted.measured) return 0;
  std::printf("loop: translated/native=%.2f interpreted/native=%.2f cycles translated=%llu interpreted=%llu\n",
              s_translated.seconds / s_native.seconds, s_interpreted.seconds / s_native.seconds,
              static_cast<unsigned long long>(s_translated.cycles),
              static_cast<unsigned long long>(s_interpreted.cycles));
  return 0;
}
