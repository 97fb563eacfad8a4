// GTE entry points that translated code and the core call. The geometry
// module defines them; core/seams_gte.cpp holds weak placeholders until it
// lands.
#pragma once
#include "core/cpu_state.h"

u32 gte_read_data(CPUState* ctx, u32 reg);
void gte_write_data(CPUState* ctx, u32 reg, u32 value);
u32 gte_read_ctrl(CPUState* ctx, u32 reg);
void gte_write_ctrl(CPUState* ctx, u32 reg, u32 value);
void gte_execute(CPUState* ctx, u32 command);
void gte_precision_store_word(u32 address, u32 reg);

// Core services the GTE calls (defined in core/psx_cycles.cpp).
u32 psx_gte_cmd_latency(u32 command);
void psx_gte_set(CPUState* ctx, u32 latency);
