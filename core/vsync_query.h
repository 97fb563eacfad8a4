// VSync-query replacement: a native stand-in for the game's VSync(-1)
// query, replaying that path's effect on registers, stack and guest clock
// without touching the ports it only times; around it an event horizon that
// lets registered polling sites jump the clock to the next device event
// while the CD-ROM loads. The dispatcher offers it every game call; nothing
// configures it, so every offer is declined at the first test.
#pragma once
#include "core/cpu_state.h"

void psx_vsync_query_hle_configure(u32 func, u32 counter, u32 gpustat_ptr, u32 timer1_ptr,
                                   u32 timer1_cache);
// 1 when the call at a was answered natively (pc holds the return address).
int psx_vsync_query_hle_try(CPUState* ctx, u32 a);
int psx_vsync_query_hle_enter(CPUState* ctx, u32 func, u32 counter, u32 gpustat_ptr,
                              u32 timer1_ptr, u32 timer1_cache);
int psx_vsync_query_hle_set_enabled(int on);
int psx_vsync_query_hle_set_horizon_enabled(int on);
int psx_vsync_query_hle_set_extra_horizon_enabled(int on);
int psx_vsync_query_hle_set_horizon_any(int on);
void psx_vsync_query_hle_add_event_horizon_site(u32 address);
void psx_vsync_query_hle_add_extra_event_horizon_site(u32 address);
void psx_vsync_query_hle_horizon_totals(u64* hits, u64* cycles);
int psx_vsync_query_hle_stats_json(char* buf, int size);

// Back to the start-up state (tests).
void psx_vsync_query_hle_reset_for_tests();
