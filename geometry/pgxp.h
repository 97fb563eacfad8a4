// Precise-geometry tracking (PGXP): shadow records with the unrounded
// screen positions of projected vertices.
//
// Only the entry points the geometry engine and the interpreter call exist
// so far, and they keep no records: every lookup falls back to native
// behaviour.
#pragma once

#include "platform/types.h"

struct CPUState;

// Projection core: the unrounded 16.16 position, SZ3 and the new SXY2 word.
void pgxp_gte_push_sxy(s32 x, s32 y, u16 depth, u32 sxy);
// A GTE data register was written from outside a command.
void pgxp_gte_reg_written(u32 n, u32 value);
// Precise 16.16 position of screen FIFO entry i (0..3); with `check` the
// record must also still describe `word`. 0 when there is none.
int pgxp_get_gte_sxy_checked(int i, u32 word, int check, s32* x_out, s32* y_out);
// After an SWC2 of GTE data register n to `address`.
void pgxp_store_gte_reg(u32 address, u32 n);
void pgxp_invalidate_all();
void pgxp_suppress_begin();
void pgxp_suppress_end();

// CPU dataflow hooks, called by the interpreter after the instruction (and
// handed to overlay code): they carry records through loads, stores,
// coprocessor-2 transfers, tracked ALU instructions and multiply/divide.
void psx_pgxp_load(CPUState* cpu, u32 insn, u32 address, u32 value);
void psx_pgxp_store(CPUState* cpu, u32 insn, u32 address, u32 value);
void psx_pgxp_cop2(CPUState* cpu, u32 insn, u32 value, u32 address);
void psx_pgxp_alu(CPUState* cpu, u32 insn, u32 result, u32 op1, u32 op2);
void psx_pgxp_muldiv(CPUState* cpu, u32 insn, u32 hi, u32 lo);
