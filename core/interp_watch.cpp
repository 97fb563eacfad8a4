// Interpreter log state the debug server steers (see core/interp_watch.h).
#include "core/interp_watch.h"

u32 g_insn_freeze_on_target = 0;
// Zero marks the snapshot below as empty, so its pc, instruction and register values mean nothing
// until this is set.
s32 g_freeze_snap_valid = 0;
u32 g_freeze_snap_pc = 0, g_freeze_snap_insn = 0, g_freeze_snap_tcb = 0;
u32 g_freeze_snap_gpr[32] = {};

u32 g_s3_smear_lo = 0, g_s3_smear_hi = 0, g_s3_smear_excl = 0;
// Same rule as the freeze snapshot: the fields below count only while this is non-zero.
s32 g_s3_smear_valid = 0;
u32 g_s3_smear_pc = 0, g_s3_smear_insn = 0, g_s3_smear_old = 0, g_s3_smear_new = 0, g_s3_smear_tgt = 0,
    g_s3_smear_frame = 0;

u32 g_ra_load_watch = 0;
s32 g_ra_load_snap_valid = 0;
u32 g_ra_load_snap_pc = 0, g_ra_load_snap_insn = 0, g_ra_load_snap_before_ra = 0, g_ra_load_snap_srcaddr = 0;
u32 g_ra_load_snap_gpr[32] = {};

u32 g_insn_gate_lo = 0, g_insn_gate_hi = 0;

DirtyFlowLogRecord g_dirty_ram_flow_log = {};
u64 g_dirty_ram_flow_log_seq = 0;
