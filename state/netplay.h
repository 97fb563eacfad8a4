// Netplay interface: present and inert.
#pragma once
#include "core/cpu_state.h"

int psx_netplay_active();
void psx_netplay_poll_snap(CPUState* ctx, u32 resume_pc);
void psx_rewind_poll(CPUState* ctx, u32 resume_pc);
int psx_netplay_rb_recover_null_pc(CPUState* ctx, u32* pc);
