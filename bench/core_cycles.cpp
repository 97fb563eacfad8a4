// Guest speed of translated code: a hand-translated loop (ALU, RAM loads,
// a store, a taken branch per round) running through the inline cycle
// helpers, the instruction cache and the block-end interrupt check.
// Prints guest cycles per host second and the multiple of the console's
// 33,868,800 Hz, on the same machine as bench_core_interp.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_machine.h"

namespace {
constexpr double kConsoleHz = 33868800.0;

// 80040000 addu v0,zero,zero
// 80040004 lw t0,0(a0) / lw t1,4(a0) / addiu a1,a1,-1 / xor t2,t0,t1
// 80040014 sll t2,t2,3 / addu v0,v0,t2 / sw v0,8(a0) / sltu t3,v0,t0
// 80040024 addiu a0,a0,12 / bne a1,zero,80040004 / nop
// 80040030 jr ra / nop
void func_80040000(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x80040000u;
  psx_icache_fetch(ctx, 0x80040000u);
  psx_cyc_step(ctx, (1u << 2));
  ctx->gpr[2] = 0;
L_80040004:
  psx_icache_fetch(ctx, 0x80040004u);
  ctx->gpr[8] = psx_cyc_load_word(ctx, ctx->gpr[4], 8u, (1u << 4));
  ctx->gpr[9] = psx_cyc_load_word(ctx, ctx->gpr[4] + 4u, 9u, (1u << 4));
  psx_cyc_step(ctx, (1u << 5));
  ctx->gpr[5] = ctx->gpr[5] - 1u;
  psx_cyc_step(ctx, (1u << 8) | (1u << 9) | (1u << 10));
  ctx->gpr[10] = ctx->gpr[8] ^ ctx->gpr[9];
  psx_icache_fetch(ctx, 0x80040010u);
  psx_cyc_step(ctx, (1u << 10));
  ctx->gpr[10] = ctx->gpr[10] << 3;
  psx_cyc_step(ctx, (1u << 2) | (1u << 10));
  ctx->gpr[2] = ctx->gpr[2] + ctx->gpr[10];
  psx_cyc_step(ctx, (1u << 2) | (1u << 4));
  g_debug_last_store_pc = 0x8004001Cu;
  ctx->write_word(ctx->gpr[4] + 8u, ctx->gpr[2]);
  psx_icache_fetch(ctx, 0x80040020u);
  psx_cyc_step(ctx, (1u << 11) | (1u << 2) | (1u << 8));
  ctx->gpr[11] = ctx->gpr[2] < ctx->gpr[8] ? 1u : 0u;
  psx_cyc_step(ctx, (1u << 4));
  ctx->gpr[4] = ctx->gpr[4] + 12u;
  {
    const bool taken = ctx->gpr[5] != 0;
    psx_cyc_step(ctx, (1u << 5));
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, taken ? 0x80040004u : 0x80040030u);
    if (taken) goto L_80040004;
  }
  psx_icache_fetch(ctx, 0x80040030u);
  {
    const u32 target = ctx->gpr[31];
    psx_cyc_step(ctx, (1u << 31));
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, target);
    ctx->pc = target;
  }
  psx_cyc_bb_defer_end();
}

void BM_TranslatedGuestLoop(benchmark::State& state) {
  static CPUState ctx;
  bench_machine_power_on(&ctx);
  u8* ram = memory_get_ram_ptr();
  for (u32 i = 0; i < 0x20000; ++i) ram[0x100000 + i] = static_cast<u8>(i * 13);

  constexpr u32 kRounds = 4096;  // 12 bytes each: stays inside the buffer
  u64 guest_cycles = 0;
  for (auto _ : state) {
    const u64 before = psx_get_cycle_count();
    ctx.gpr[4] = 0x80100000u;
    ctx.gpr[5] = kRounds;
    ctx.gpr[31] = 0x80000000u;
    ctx.pc = 0;
    func_80040000(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[2]);
    guest_cycles += psx_get_cycle_count() - before;
  }
  state.counters["guest_Hz"] =
      benchmark::Counter(static_cast<double>(guest_cycles), benchmark::Counter::kIsRate);
  state.counters["x_console"] = benchmark::Counter(static_cast<double>(guest_cycles) / kConsoleHz,
                                                   benchmark::Counter::kIsRate);
  state.counters["cycles_per_round"] =
      static_cast<double>(guest_cycles) / (static_cast<double>(state.iterations()) * kRounds);
  state.SetLabel(kGuestSpeedLabel);
}
BENCHMARK(BM_TranslatedGuestLoop)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
