// Native overlay services the dirty-RAM dispatch and the interpreter call.
// The overlay pipeline defines them; core/seams_overlay.cpp holds weak
// placeholders (no overlay is ever loaded) until it lands.
#pragma once
#include "core/cpu_state.h"

// Registers before a fingerprinted run: the 32 general registers, HI, LO.
struct OverlayRegSnapshot {
  u32 gpr[32];
  u32 hi;
  u32 lo;
};

int overlay_fp_enabled();
// Returns the CRC-32 of the registers after the run.
u32 overlay_fp_log(u32 pc, const OverlayRegSnapshot* before, CPUState* after, int native);
void overlay_regs_snap(OverlayRegSnapshot* snapshot, CPUState* ctx);
int overlay_loader_dispatch(CPUState* ctx, u32 pc);
int overlay_loader_is_candidate(u32 physical_pc);
int overlay_loader_call_native(CPUState* ctx, u32 pc);
// The native overlay function in progress, 0 when none.
u32 overlay_loader_get_inprogress();
