// Precise-geometry tracking (PGXP): beside each word that can carry a screen
// coordinate pair, a shadow record with the unrounded 16.16 position and the
// depth of the projection that produced it. Projections feed the GTE's
// screen FIFO records, the CPU hooks carry records through registers and
// memory, and the GPU asks for the precise position of a vertex word. A
// record counts only while its raw word still equals the machine's word and
// its generation is current, so anything stale falls back to native.
#pragma once

#include "platform/types.h"

struct CPUState;

struct PgxpRecord {
  s32 x;           // 16.16 screen x
  s32 y;           // 16.16 screen y
  u16 w;           // SZ3 of the projection
  u16 flags;       // kPgxpX | kPgxpY | kPgxpW
  u32 raw;         // the guest word described (x: low half, y: high half)
  u32 generation;  // counts only while equal to the current generation
};

constexpr u16 kPgxpX = 1, kPgxpY = 2, kPgxpW = 4;

struct PgxpStats {
  u64 lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject,
      tolerance_reject, w_valid, produced, swc2_stores;
};

// Enabled and not suppressed: every feeding operation tests this first.
extern int g_pgxp_active;

// Switches. Enabling allocates the RAM records on first use (PGXP stays off
// when that fails); every real change starts a new generation.
void pgxp_set_enabled(int on);
int pgxp_enabled();
// Propagation through arithmetic (shifts, adds, ORs, HI/LO moves).
int pgxp_set_cpu_mode(int on);
int pgxp_cpu_mode();
// Largest accepted fractional part in pixels; negative disables the test.
void pgxp_set_tolerance(float pixels);
float pgxp_tolerance();
// All records stale at once (deferred while suppressed).
void pgxp_invalidate_all();
// Nested: nothing is fed while the depth is above 0.
void pgxp_suppress_begin();
void pgxp_suppress_end();
void pgxp_get_stats(PgxpStats* out);

// GTE side.
// Projection core: the unrounded 16.16 position, SZ3 and the new SXY2 word.
void pgxp_gte_push_sxy(s32 x, s32 y, u16 depth, u32 sxy);
// A GTE data register was written from outside a command.
void pgxp_gte_reg_written(u32 n, u32 value);
// Precise 16.16 position of screen FIFO entry i (0..3); with `check` the
// record must also still describe `word`. 0 when there is none.
int pgxp_get_gte_sxy(int i, s32* x_out, s32* y_out);
int pgxp_get_gte_sxy_checked(int i, u32 word, int check, s32* x_out, s32* y_out);
// After an SWC2 of GTE data register n to `address`.
void pgxp_store_gte_reg(u32 address, u32 n);

// GPU side.
// 2 precise from a record, 1 precise from the geometry-correction cache, 0
// native; the 16.16 position is written in every case. `address` is where
// the vertex word was read (0xFFFFFFFF: unknown).
int pgxp_get_precise_vertex(u32 address, u32 raw, int ix, int iy, s32* x_out, s32* y_out, u16* w_out);
// The record of the word at `address` when it still describes `raw`: 1 with
// a non-zero depth. Outputs may be null.
int pgxp_load_precise_word(u32 address, u32 raw, s32* x_out, s32* y_out, u16* w_out);

// CPU dataflow hooks, called by the interpreter after the instruction (and
// handed to overlay code); `cpu` is not read.
void psx_pgxp_load(CPUState* cpu, u32 insn, u32 address, u32 value);
void psx_pgxp_store(CPUState* cpu, u32 insn, u32 address, u32 value);
void psx_pgxp_cop2(CPUState* cpu, u32 insn, u32 value, u32 address);
// op1: rs (rt for shifts); op2: rt, the immediate, or rs for variable shifts.
void psx_pgxp_alu(CPUState* cpu, u32 insn, u32 result, u32 op1, u32 op2);
void psx_pgxp_muldiv(CPUState* cpu, u32 insn, u32 hi, u32 lo);

// Test hooks of the debug interface (i = 0..3: SXY0, SXY1, SXY2, SXYP).
void pgxp_test_seed_gte_sxy(int i, u32 raw, s32 x, s32 y, u16 w, int current);
void pgxp_test_get_gte_sxy(int i, u32* raw_out, s32* x_out, s32* y_out, u16* w_out, u8* valid_out);
u32 pgxp_test_generation();
void pgxp_test_set_generation(u32 g);
int pgxp_test_suppress_depth();
int pgxp_test_active();
