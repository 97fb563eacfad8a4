// Display cadence: pace to the guest's rate or, when the panel runs within
// 2 % of it, to the panel; and the swap interval the presenters use.
#pragma once
#include "platform/types.h"

extern double g_host_refresh_hz;          // probed panel rate, 0 = unknown
extern int g_host_refresh_display_idx;    // display of the last probe, -1 none
extern u64 g_host_refresh_last_probe_ms;  // SDL ticks of the last probe, 0 never
extern int g_present_vsync_disabled;      // slow presents switched vsync off
extern int g_netplay_vsync_forced_off;

int present_vsync_owns_cadence();
int psx_present_vsync_owns_cadence();
int present_effective_swap_interval();
void apply_present_cadence();
// Re-probes the window's panel (rate-limited to once a second unless forced
// or the display changed); nothing without a window.
void refresh_host_display_cadence(int force, int display_changed);

// The decision after the probe: now_ms (SDL ticks), the window's display
// index and its rate (0 when unknown). Returns 1 when it applied a change.
int host_display_cadence_update(int force, int display_changed, u64 now_ms, int idx, double hz);
