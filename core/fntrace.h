// Dispatch trace and game-start detection: the per-dispatch hook.
#pragma once
#include "core/cpu_state.h"

struct DispTailEntry {
  u64 cycle;
  u32 target, ra, sp;
};
struct SpDomEntry {
  u64 seq, cycle;
  u32 prev_sp, new_sp, target, ra, tcb, frame;
};
struct FnTraceEntry {
  u32 frame, target, ra, a0, a1, a2, a3, s3, sp;
};

extern DispTailEntry g_disp_tail[128];
extern u64 g_disp_tail_seq;
extern SpDomEntry g_spdom_ring[512];
extern u64 g_spdom_seq;
extern u64 g_fntrace_seq;
extern s32 g_insn_log_frozen;

void fntrace_record(CPUState* ctx, u32 target);
void fntrace_set_game_range(u32 entry_pc, u32 ignored);
int fntrace_is_game_started();
void fntrace_maybe_mark_game_started(CPUState* ctx, u32 target);
void fntrace_mark_game_started(CPUState* ctx);
void fntrace_arm(u32 pc);
void fntrace_arm_clear();
u32 fntrace_arm_count();
u32 fntrace_arm_get(u32 i);
void fntrace_clear();
void fntrace_arm_from_env(const char* name);
// The function trace (null until something was recorded).
const FnTraceEntry* fntrace_ring();
// While on, the ring records nothing (a debug dump reads it across polls).
void fntrace_hold(bool on);
u32 parity_host_frame();
u64 parity_host_cycle();
