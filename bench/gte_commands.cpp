// Cost of the two heaviest everyday geometry commands: RTPT (three
// projections) and NCDT (three lit, depth-cued colours), through
// gte_execute as translated code calls it, and as bare arithmetic on an
// unpacked register file.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "geometry/gte.h"

using namespace Korvalith::GTE;

namespace {

constexpr double kConsoleHz = 33868800.0;
constexpr u32 kRtpt = 0x0280030;
constexpr u32 kNcdt = 0x0F80016;

// A plausible scene: a rotated, translated triangle, one light, fog.
void load_scene(CPUState& cpu) {
  const u32 ctrl[32] = {
      0x00000F00, 0x0000FE00, 0x02001000, 0x0000FE00, 0x00000F00,  // RT
      0x00000010, 0xFFFFFFF0, 0x00000C00,                          // TR
      0x0B500B50, 0x00000000, 0x00000000, 0x00000000, 0x00000000,  // L
      0x00000100, 0x00000080, 0x00000040,                          // BK
      0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00001000,  // LCM
      0x00000800, 0x00000400, 0x00000200,                          // FC
      0x00A00000, 0x00780000, 0x00000180, 0xFFFFFF00, 0x01400000,  // OFX OFY H DQA DQB
      0x00000555, 0x00000400, 0x00000000};
  for (u32 n = 0; n < 32; ++n) gte_write_ctrl(&cpu, n, ctrl[n]);
  const u32 data[] = {0x00400080, 0x00000400, 0xFF80FFC0, 0x00000600, 0x00C00020, 0x00000300};
  for (u32 n = 0; n < 6; ++n) gte_write_data(&cpu, n, data[n]);
  gte_write_data(&cpu, 6, 0x30808080);  // RGBC
  gte_write_data(&cpu, 8, 0x800);       // IR0
}

// ns per command, and how many times faster than the console's own GTE
// (its busy time plus the issue cycle at 33.8688 MHz) that is.
void report(benchmark::State& st, u32 command, double seconds) {
  const double iterations = static_cast<double>(st.iterations());
  const double console_seconds = (psx_gte_cmd_latency(command) + 1) / kConsoleHz;
  const double ns = seconds * 1e9 / iterations;
  st.counters["ns_per_cmd"] = ns;
  st.counters["x_console"] = console_seconds * 1e9 / ns;
}

void BM_gte_execute(benchmark::State& st, u32 command) {
  CPUState cpu{};
  load_scene(cpu);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    gte_execute(&cpu, command);
    benchmark::DoNotOptimize(cpu.gte_data[14]);
  }
  report(st, command, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_gte_arithmetic(benchmark::State& st, u32 command) {
  CPUState cpu{};
  load_scene(cpu);
  GTEState s;
  gte_unpack(cpu.gte_data, cpu.gte_ctrl, s);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    gte_run_command(s, command);
    benchmark::DoNotOptimize(s);
  }
  report(st, command, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

BENCHMARK_CAPTURE(BM_gte_execute, RTPT, kRtpt);
BENCHMARK_CAPTURE(BM_gte_execute, NCDT, kNcdt);
BENCHMARK_CAPTURE(BM_gte_arithmetic, RTPT, kRtpt);
BENCHMARK_CAPTURE(BM_gte_arithmetic, NCDT, kNcdt);

BENCHMARK_MAIN();
