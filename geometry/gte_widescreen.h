// Widescreen controls of the perspective projection: the X scale that
// compresses projected X for a wide display, and the sky-dome expansion,
// far threshold, dome call sites, probe and depth statistics around it.
// Only the X scale and the call sites are set in normal running; the rest
// is reached through the debug interface.
#pragma once

#include "platform/types.h"

namespace Korvalith::GTE {

extern int s_ws_xnum, s_ws_xden;
extern int s_ws_dome_on;
extern int s_ws_dome_num, s_ws_dome_den;
extern int s_ws_far_threshold;
extern int s_ws_suppress;
constexpr int kWsDomeCallSitesMax = 32;
extern u32 s_ws_dome_call_sites[kWsDomeCallSitesMax];
extern int s_ws_dome_call_sites_n;
// Nothing assigns it but the replay bracket's save and restore, so it
// stays 0 and configured call sites never match (see the closing note).
extern u32 s_gte_caller_ra;

// Projection step: SZ3 taken into the depth statistics.
void gte_ws_note_sz(u16 sz3);
// Projection step: the dome probe's look at a projection.
void gte_ws_probe_note(u16 sz3);

}  // namespace Korvalith::GTE

// X scale for a w:h display: 4h : 3w reduced (16:9 gives 3:4); 1:1 when
// either side is 0 or negative.
void gte_set_display_aspect(int w, int h);
// The game's dome call sites: the first n (clamped to 0..32), masked.
void gte_ws_configure_dome_sites(const u32* sites, int n);
// Dome switch; factor 3w : 4h for a display wider than 4:3, else 1:1.
void gte_ws_set_dome_expand(int on, int w, int h);
void gte_ws_set_far_threshold(int sz);
int gte_ws_get_far_threshold();
int gte_ws_set_suppress(int on);
// Reports and resets the SZ statistics (minimum 0 when nothing was counted).
void gte_ws_get_sz_stats(int* min_out, int* max_out, u32* n_out, u32* far_out);
// Probe of far projections' callers: switching on clears the table; a
// threshold above 0 replaces the current one.
void gte_dome_probe(int on, int threshold);
// Entries in use, in table order, up to `capacity`; returns how many.
int gte_dome_probe_dump(u32* callers, u32* counts, s32* max_sz, int capacity);
