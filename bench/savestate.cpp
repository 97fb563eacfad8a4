// Save and load of a full machine state: time per operation, the size of
// the container, and each time as a fraction of one guest frame (564,480
// cycles at 33,868,800 Hz, 16.67 ms), the budget a save or load taken at a
// vblank hotkey competes with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "audio/spu.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "state/boot_state.h"
#include "tests/state/power_on.h"

namespace {

constexpr u32 kBios = 1, kEntry = 0x80010000;
constexpr double kFrameSeconds = 564480.0 / 33868800.0;

CPUState g_cpu;

// A machine whose RAM, VRAM and SPU RAM hold incompressible bytes (noisy,
// the worst case for the disc format) or zeros (a machine just switched on).
void machine(bool noisy) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    state_test_power_on();
  }
  std::mt19937 rng(7);
  auto fill = [&](u8* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = noisy ? static_cast<u8>(rng()) : 0;
  };
  fill(memory_get_ram_ptr(), kRamSize);
  fill(spu_get_ram_ptr(), spu_get_ram_bytes());
  std::vector<u16> vram(1024 * 512);
  fill(reinterpret_cast<u8*>(vram.data()), vram.size() * 2);
  gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
  std::memset(&g_cpu, 0, sizeof g_cpu);
  g_cpu.pc = kEntry;
}

// The loader's timing line on stderr, once per load, would drown the figures.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

void report(benchmark::State& state, std::chrono::steady_clock::time_point t0, size_t bytes) {
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double per_op = dt.count() / static_cast<double>(state.iterations());
  state.counters["ms_per_op"] = per_op * 1e3;
  state.counters["fraction_of_frame"] = per_op / kFrameSeconds;
  state.counters["state_bytes"] = static_cast<double>(bytes);
}

using SaveFn = int (*)(const CPUState*, u32, u32, u8**, size_t*);

void run_save(benchmark::State& state, SaveFn save) {
  machine(state.range(0) != 0);
  size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    u8* data = nullptr;
    if (!save(&g_cpu, kBios, kEntry, &data, &bytes)) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(data);
    std::free(data);
  }
  report(state, t0, bytes);
}

void run_load(benchmark::State& state, SaveFn save) {
  machine(state.range(0) != 0);
  QuietStderr quiet;
  u8* data = nullptr;
  size_t bytes = 0;
  if (!save(&g_cpu, kBios, kEntry, &data, &bytes)) state.SkipWithError("save failed");
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!boot_state_load_buffer(data, bytes, kBios, kEntry, &g_cpu)) state.SkipWithError("load");
  report(state, t0, bytes);
  std::free(data);
}

// The disc format: zlib level 1 for every section of 256 bytes or more.
void BM_SaveCompressed(benchmark::State& s) { run_save(s, boot_state_save_buffer); }
void BM_LoadCompressed(benchmark::State& s) { run_load(s, boot_state_save_buffer); }
// In-memory snapshots: no zlib; VRAM from the mirror refreshed by dirty rows
// (none change between iterations here).
void BM_SaveRaw(benchmark::State& s) {
  gpu_vram_dirty_set_tracking(1);
  run_save(s, boot_state_save_buffer_raw);
  gpu_vram_dirty_set_tracking(0);
}
void BM_LoadRaw(benchmark::State& s) { run_load(s, boot_state_save_buffer_raw); }

// Argument: 1 noisy machine, 0 zeroed machine.
BENCHMARK(BM_SaveCompressed)->ArgName("noisy")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCompressed)->ArgName("noisy")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRaw)->ArgName("noisy")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRaw)->ArgName("noisy")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
