// Interpreter probes: the crossing probe (calls native overlay code makes
// into the dispatcher for watched target pcs, per frame, with the host
// stack in use, and a trip that stops the program past a threshold), the
// per-site statistics JSON of the dirty-RAM dispatch, and the
// instruction-log marker. Main thread only; the debug server and the crash
// dump read the rings.
#pragma once
#include "core/cpu_state.h"

struct XprobeSummary {
  u32 frame, crossings, a954;
  s32 depth_max;
  u32 stack_max_kb;
  u64 cycles;
};
struct XprobeDetail {
  u32 frame;
  u64 cycle;
  u32 src, tgt, ds, sp, ra, stack_kb, istat, imask;
  u16 depth;
  u8 op, site;
};
constexpr u32 kXsumRecords = 512;
constexpr u32 kXdetRecords = 16384;
// Both null until the probe first records.
extern XprobeSummary* g_xsum;
extern u64 g_xsum_seq;
extern XprobeDetail* g_xdet;
extern u64 g_xdet_seq;
extern s32 g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup, g_xprobe_env_done;

// The one instruction-log record (the debug server reads it). Its writer
// fills pc, target, frame and transferred and zeroes the rest.
struct DirtyInsnLogRecord {
  u64 seq;
  u32 pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at,
      k0, k1, current_tcb, task_ptr, task_mode, task_submode, frame;
  u8 transferred;
};
extern DirtyInsnLogRecord g_dirty_ram_insn_log;
extern u64 g_dirty_ram_insn_log_seq;

void dirty_ram_xprobe_arm(s32 frame_trip, s32 stk_kb, s32 warmup);
void dirty_ram_xprobe_watch_set(const char* text);
int dirty_ram_xprobe_watch_get(int index, u32* pc);
int dirty_ram_xprobe_watch_count();
// phase 0 before, 1 after a call from native overlay code into the
// dispatcher.
void dirty_ram_xprobe_call_note(CPUState* ctx, u32 target, u32 source, u8 phase);
int dirty_ram_xprobe_json(char* buf, int size);
int dirty_ram_re954_json(char* buf, int size);
u32 dirty_ram_log_marker(u32 pc, u32 target, u8 code);

// Back to the start-up state (tests).
void dirty_ram_xprobe_reset_for_tests();
