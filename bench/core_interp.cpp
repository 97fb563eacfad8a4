// Guest speed of the interpreter: dirty_ram_dispatch running a loop of ALU,
// RAM load/store and branch instructions in modified RAM (the loop of
// bench_core_cycles, interpreted instead of translated). Prints guest
// instructions per host second, guest cycles per host second and the
// multiple of the console's 33,868,800 Hz, on the same machine (devices,
// instruction cache, load delays) as bench_core_cycles.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_machine.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interp.h"

namespace {
constexpr double kConsoleHz = 33868800.0;
constexpr u32 kCode = 0x80140000;
constexpr u32 kData = 0x80150000;
constexpr u32 kStop = 0x801FFF00;
constexpr u32 kRounds = 4096;

// Assembled with mipsel-linux-gnu-as -march=r3000:
constexpr u32 kLoop[] = {
    0x00001021,  // 80140000 addu  v0,zero,zero
    0x8C880000,  // 80140004 lw    t0,0(a0)
    0x8C890004,  // 80140008 lw    t1,4(a0)
    0x24A5FFFF,  // 8014000C addiu a1,a1,-1
    0x01095026,  // 80140010 xor   t2,t0,t1
    0x000A50C0,  // 80140014 sll   t2,t2,3
    0x004A1021,  // 80140018 addu  v0,v0,t2
    0xAC820008,  // 8014001C sw    v0,8(a0)
    0x0048582B,  // 80140020 sltu  t3,v0,t0
    0x2484000C,  // 80140024 addiu a0,a0,12
    0x14A0FFF6,  // 80140028 bne   a1,zero,80140004
    0x00000000,  // 8014002C nop
    0x03E00008,  // 80140030 jr    ra
    0x00000000,  // 80140034 nop
};

void BM_InterpretedLoop(benchmark::State& state) {
  static CPUState ctx;
  bench_machine_power_on(&ctx);
  u8* ram = memory_get_ram_ptr();
  std::memset(ram, 0, kRamSize);
  dirty_ram_reset_for_boot();
  std::memcpy(ram + (kCode & 0x1FFFFF), kLoop, sizeof kLoop);
  dirty_ram_mark_executable_range(kCode & 0x1FFFFF, sizeof kLoop);
  for (u32 i = 0; i < kRounds * 3; ++i) {
    const u32 v = i * 0x9E3779B1u;
    std::memcpy(ram + (kData & 0x1FFFFF) + i * 4, &v, 4);
  }


  const u64 insns0 = g_dirty_ram_insns_run;
  const u64 cycles0 = psx_get_cycle_count();
  for (auto _ : state) {
    ctx.gpr[4] = kData;
    ctx.gpr[5] = kRounds;
    ctx.gpr[31] = kStop;
    dirty_ram_dispatch(&ctx, kCode, kStop);
    benchmark::DoNotOptimize(ctx.gpr[2]);
  }
  if (ctx.pc != kStop) state.SkipWithError("the loop did not return");
  const double insns = static_cast<double>(g_dirty_ram_insns_run - insns0);
  const double cycles = static_cast<double>(psx_get_cycle_count() - cycles0);
  state.counters["guest_insn_per_s"] = benchmark::Counter(insns, benchmark::Counter::kIsRate);
  state.counters["guest_cycles_per_s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["x_console"] =
      benchmark::Counter(cycles / kConsoleHz, benchmark::Counter::kIsRate);
  state.counters["cycles_per_insn"] = insns > 0 ? cycles / insns : 0;
  state.SetLabel(kGuestSpeedLabel);
}
BENCHMARK(BM_InterpretedLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
