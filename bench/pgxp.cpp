// What precise geometry adds: per RTPT (three projections feeding the
// shadow FIFO and the correction cache) and per GPU vertex (the lookup the
// triangle preparation makes for each vertex word). Each figure is measured
// against the same work with precise geometry off in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/cpu_state.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"

namespace {

constexpr u32 kRtpt = 0x0280030;
constexpr int kBatch = 1000;

void load_scene(CPUState& cpu) {
  const u32 ctrl[] = {0x00000F00, 0x0000FE00, 0x02001000, 0x0000FE00, 0x00000F00,
                      0x00000010, 0xFFFFFFF0, 0x00000C00};
  for (u32 n = 0; n < 8; ++n) gte_write_ctrl(&cpu, n, ctrl[n]);
  gte_write_ctrl(&cpu, 24, 0x00A00000);
  gte_write_ctrl(&cpu, 25, 0x00780000);
  gte_write_ctrl(&cpu, 26, 0x180);
  const u32 data[] = {0x00400080, 0x00000400, 0xFF80FFC0, 0x00000600, 0x00C00020, 0x00000300};
  for (u32 n = 0; n < 6; ++n) gte_write_data(&cpu, n, data[n]);
}

void set_precise(bool on) {
  gte_geometry_correction_set(on);
  pgxp_set_enabled(on);
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& st, double off, double on, double per_iteration) {
  const double n = static_cast<double>(st.iterations()) * per_iteration;
  st.counters["ns_off"] = off * 1e9 / n;
  st.counters["ns_on"] = on * 1e9 / n;
  st.counters["added_ns"] = (on - off) * 1e9 / n;
  st.counters["on_over_off"] = on / off;
}

// RTPT through gte_execute with precise geometry off, then on (PGXP and
// the geometry-correction cache both recording).
void BM_pgxp_rtpt(benchmark::State& st) {
  CPUState cpu{};
  load_scene(cpu);
  double off = 0, on = 0;
  for (auto _ : st) {
    set_precise(false);
    off += seconds_of([&] {
      for (int i = 0; i < kBatch; ++i) gte_execute(&cpu, kRtpt);
    });
    set_precise(true);
    on += seconds_of([&] {
      for (int i = 0; i < kBatch; ++i) gte_execute(&cpu, kRtpt);
    });
    benchmark::DoNotOptimize(cpu.gte_data[14]);
  }
  set_precise(false);
  report(st, off, on, kBatch);
}

// One GPU vertex: with precise geometry off the triangle preparation asks
// nothing (the baseline is the native position it computes itself); on, it
// looks the word up. Arg 0: a record hit; 1: the cache fallback; 2: native.
void BM_pgxp_vertex(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));
  set_precise(true);
  CPUState cpu{};
  load_scene(cpu);
  gte_execute(&cpu, kRtpt);
  const u32 word = cpu.gte_data[14];
  const int ix = static_cast<s16>(word & 0xFFFF), iy = static_cast<s16>(word >> 16);
  constexpr u32 kAddr = 0x80010000;
  gte_precision_store_word(kAddr, 14);
  const u32 address = kind == 0 ? kAddr : 0xFFFFFFFFu;
  const u32 raw = kind == 2 ? word ^ 0x00010001u : word;
  pgxp_set_tolerance(-1.0f);
  s32 x = 0, y = 0;
  u16 w = 0;
  double off = 0, on = 0;
  int source = -1;
  for (auto _ : st) {
    off += seconds_of([&] {
      for (int i = 0; i < kBatch; ++i) {
        x = ix * 65536;
        y = iy * 65536;
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
      }
    });
    on += seconds_of([&] {
      for (int i = 0; i < kBatch; ++i) {
        source = pgxp_get_precise_vertex(address, raw, ix, iy, &x, &y, &w);
        benchmark::DoNotOptimize(x);
      }
    });
  }
  st.counters["source"] = source;
  pgxp_set_tolerance(0.5f);
  set_precise(false);
  report(st, off, on, kBatch);
}

}  // namespace

BENCHMARK(BM_pgxp_rtpt);
BENCHMARK(BM_pgxp_vertex)->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
