// Precise-geometry tracking (PGXP): shadow records with the unrounded
// screen positions of projected vertices.
//
// Only the entry points the geometry engine calls exist so far, and they
// keep no records: every lookup falls back to native behaviour.
#pragma once

#include "platform/types.h"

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
