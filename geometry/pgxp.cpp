#include "geometry/pgxp.h"

// No records are kept yet: every feed is dropped and every query answers
// "no precise position", which is the native behaviour.

void pgxp_gte_push_sxy(s32, s32, u16, u32) {}

void pgxp_gte_reg_written(u32, u32) {}

int pgxp_get_gte_sxy_checked(int, u32, int, s32*, s32*) { return 0; }

void pgxp_store_gte_reg(u32, u32) {}

void pgxp_invalidate_all() {}

void pgxp_suppress_begin() {}

void pgxp_suppress_end() {}

void psx_pgxp_load(CPUState*, u32, u32, u32) {}

void psx_pgxp_store(CPUState*, u32, u32, u32) {}

void psx_pgxp_cop2(CPUState*, u32, u32, u32) {}

void psx_pgxp_alu(CPUState*, u32, u32, u32, u32) {}

void psx_pgxp_muldiv(CPUState*, u32, u32, u32) {}
