// The guest CPU record and the globals that translated code and the runtime
// share. The layout is a contract with the external code generator: field
// order and types must not change.
#pragma once
#include "platform/types.h"

struct CPUState {
  u32 gpr[32];       // r0 reads 0; r28 gp, r29 sp, r31 ra
  u32 pc;            // resume point (0 = enter at the top); exit address on return
  u32 hi;
  u32 lo;
  u32 cop0[32];      // SR 12, CAUSE 13, EPC 14, BadVaddr 8, PRId 15
  u32 gte_data[32];  // COP2 data registers, read-back form
  u32 gte_ctrl[32];  // COP2 control registers, read-back form
  // Bus callbacks; halfword and byte values travel in the low bits of a u32.
  u32 (*read_word)(u32 address);
  void (*write_word)(u32 address, u32 value);
  u32 (*read_half)(u32 address);
  void (*write_half)(u32 address, u32 value);
  u32 (*read_byte)(u32 address);
  void (*write_byte)(u32 address, u32 value);
  u64 muldiv_ready_cycle;  // psx_cycle_count at which HI/LO are ready
  u64 gte_ready_cycle;     // psx_cycle_count at which the GTE is free
  // Load-delay scoreboard: free issue cycles owed per register; slot 32 is
  // "no register" and is never consumed.
  u8 reg_credit[33];
  u8 credit_index;         // slot whose credits pay for the next issue
  u8 prev_load_target;     // register of the last settled load (32 = none)
  u8 pending_load_target;  // load issued by the previous instruction (32 = none)
  s32 load_latency;        // credits the pending load grants when it settles
};

enum : u32 {
  kCop0BadVaddr = 8,
  kCop0Sr = 12,
  kCop0Cause = 13,
  kCop0Epc = 14,
  kCop0PrId = 15,
};

// The save-state image of the CPU: gpr up to and including gte_ctrl.
constexpr unsigned long kCpuStateSavedBytes =
    __builtin_offsetof(CPUState, read_word);

// Shared globals. Single-threaded: plain loads and stores.
extern u64 psx_cycle_count;
extern u64 psx_next_service_cycle;
extern s32 psx_in_device_service;
extern u32 g_psx_cyc_batch;
extern u32 g_psx_cyc_batch_limit;
extern s32 g_psx_cyc_bb_defer;
extern u32* g_psx_cyc_local_acc;
extern s32 g_ls_replay_active;
extern s32 g_event_step_conservative;
extern s32 g_ls_mode;
extern s32 g_ds_recording;
extern s32 g_psx_load_delay;
extern u8* g_psx_ram;
extern s32 g_psx_precise_slice;
extern u32 g_psx_last_fn_entry;
extern u32 g_debug_last_store_pc;
extern s32 g_psx_cps_mode;
