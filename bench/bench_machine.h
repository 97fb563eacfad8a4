// The machine both guest-speed benchmarks run on, so that translated and
// interpreted figures compare like with like: the runtime's own device list
// (serviced at every deadline as in a game), interrupts, root counters and
// DMA initialised, the instruction cache and the load-delay model on.
#pragma once
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "tests/core/fresh_cpu.h"

inline void bench_machine_power_on(CPUState* ctx) {
  core_fresh_cpu(ctx);
  ctx->cop0[kCop0Sr] = 0x00400000;
  psx_cycles_set_devices_for_tests(nullptr, 0);  // the machine's own devices
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  dma_init();
  psx_irq_set_cause_ptr(&ctx->cop0[kCop0Cause]);
  memory_set_sr_ptr(&ctx->cop0[kCop0Sr]);
  psx_devices_service_to_now();
  g_psx_icache_active = 1;
  psx_icache_reset();
  g_psx_load_delay = 1;
}

// What the guest-speed counters mean, printed with every row.
constexpr const char* kGuestSpeedLabel =
    "x_console = guest cycles per host CPU second / 33,868,800 (1 = console speed)";
