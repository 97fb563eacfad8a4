// Guest clock and device scheduling. The clock globals, the inline charge
// helpers and the multiply/divide latency entries are in
// core/psx_translated.h.
#pragma once
#include "core/cpu_state.h"
#include "core/psx_translated.h"

extern s32 g_plp_cycle_diag;
extern u64 g_plp_svc_calls;
extern u64 g_psx_cycle_fast_limit;
extern s32 g_idle_skip_enabled;  // PSX_IDLE_SKIP, -1 until read
extern s32 g_idle_note_suppress;
extern u64 g_idle_skip_cycles, g_idle_skip_count;
extern u32 g_idle_skip_last_pc, g_idle_skip_last_quantum;

// One device of the schedule: advance by n cycles; cycles to its next event
// (0xFFFFFFFF for none).
struct PsxDeviceRow {
  void (*advance)(u32 n);
  u32 (*distance)();
};
// Tests replace the device list (null restores the machine's own).
void psx_cycles_set_devices_for_tests(const PsxDeviceRow* rows, u32 count);

// Advance every device to psx_cycle_count and set the next deadline.
void psx_devices_service_to_now();
// The cycle the devices were last advanced to; their distances to their
// events count from here.
extern u64 s_devices_synced_cycle;
// Exact advance used while replaying or stepping conservatively.
void psx_advance_cycles_slow(u32 n);
// Before an I/O access: fold pending cycles, bring every device to now.
void psx_devices_mmio_sync();
// The time every subsystem reads: committed count plus pending charges.
u64 psx_get_cycle_count();
void psx_event_step_conservative_env_init();
s32 psx_cycle_replay_begin(u64 start);
u64 psx_cycle_replay_end();
void psx_cycles_reset_for_boot();
void psx_cycles_resync_after_restore(CPUState* ctx);

u32 psx_gte_cmd_latency(u32 command);
void psx_gte_set(CPUState* ctx, u32 latency);
void psx_gte_stall(CPUState* ctx);
void psx_gte_read(CPUState* ctx, u32 target);

int psx_idle_skip_is_enabled();
void psx_idle_note_check(CPUState* ctx, u32 pc);
u32 psx_idle_cycles_to_next_observable_event();
void psx_cycles_watchdog_fire();
void psx_cycles_pc_sample_fire();

// Memory-map counters the idle skip watches (defined in core/memory.cpp).
extern u64 g_guest_store_count;
extern u64 g_mmio_access_count;
