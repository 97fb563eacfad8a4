// Instruction cache timing: tags per word, miss penalties charged to the
// clock. No instruction bytes are kept. The fetch itself is inline in
// core/psx_translated.h.
#pragma once
#include "core/cpu_state.h"

extern s32 g_psx_icache_active;  // -1 undecided, 0 off, 1 on

int psx_icache_enabled();
void psx_icache_reset();
// Same as psx_icache_fetch, as a plain function (overlay services table).
void psx_icache_fetch_fn(CPUState* ctx, u32 pc);
s32 psx_icache_shadow_record_begin();
s32 psx_icache_shadow_replay_begin();
void psx_icache_shadow_replay_end();
void psx_icache_shadow_abort();
