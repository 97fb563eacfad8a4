// Interpreter log state the debug server steers: the freeze-target and
// register-watch snapshots (no producer fills them yet, so they stay
// invalid), the instruction-log gate, and the one-record control-flow log.
// Emulation thread only.
#pragma once
#include "platform/types.h"

extern u32 g_insn_freeze_on_target;
extern s32 g_freeze_snap_valid;
extern u32 g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb;
extern u32 g_freeze_snap_gpr[32];

extern u32 g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
extern s32 g_s3_smear_valid;
extern u32 g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt,
    g_s3_smear_frame;

extern u32 g_ra_load_watch;
extern s32 g_ra_load_snap_valid;
extern u32 g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra, g_ra_load_snap_srcaddr;
extern u32 g_ra_load_snap_gpr[32];

// Instruction-log gate; stored for clients, read by nothing else.
extern u32 g_insn_gate_lo, g_insn_gate_hi;

struct DirtyFlowLogRecord {
  u64 seq;
  u32 pc, target, ra, a0, a1, a2, a3, sp, frame;
};
extern DirtyFlowLogRecord g_dirty_ram_flow_log;
extern u64 g_dirty_ram_flow_log_seq;
