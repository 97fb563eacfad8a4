// BIOS call handling: the boot skip, native event calls and the call ring.
#pragma once
#include "core/cpu_state.h"

struct BiosHlePlanInput {
  s32 hle_requested;
  s32 keep_intro;
  s32 fast_boot;
  s32 image_has_deliver_anchor;
  s32 image_has_shell_entry;
  s32 game_entry_configured;
};

struct BiosHlePlan {
  s32 use_native_calls;
  s32 boot_skip;
  s32 native_calls_unavailable;
  s32 boot_skip_unavailable;
};

struct BiosHleRingEntry {
  u64 seq;
  u64 first_cycle;
  u64 last_cycle;
  u32 vector;
  u32 function;
  u32 a0, a1, a2, a3;
  u32 ra;
  u32 result;
  u32 repeat;
  u32 tcb;
  u8 kind;  // 0 passed to the BIOS, 1 handled natively, 2 shell skipped
  u8 in_exception;
};

extern int (*g_psx_bios_hle_hook)(CPUState* ctx, u32 target);

BiosHlePlan psx_bios_hle_plan(const BiosHlePlanInput& in);
void psx_bios_hle_configure(int use_hle, int boot_skip);
s32 bios_hle_dispatch(CPUState* ctx, u32 target);
s32 psx_bios_hle_enabled();
s32 psx_bios_hle_boot_skip_enabled();
s32 psx_bios_hle_boot_turbo_active();
const char* psx_bios_hle_backend_name();
u64 psx_hle_ring_seq();
// Empties the ring: the next call is recorded as sequence 0, merged with nothing.
void psx_hle_ring_clear();
const BiosHleRingEntry* psx_hle_ring_entry(u64 i);
