// Widescreen controls of the perspective projection: the X scale that
// compresses projected X for a wide display, and the sky-dome expansion,
// far threshold, dome call sites, probe and depth statistics around it.
//
// So far only the X scale has a setter; the other controls keep their
// initial values, which leave every projection as the console computes it.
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
extern u32 s_gte_caller_ra;

// Projection step: SZ3 taken into the depth statistics.
void gte_ws_note_sz(u16 sz3);
// Projection step: the dome probe's look at a projection.
void gte_ws_probe_note(u16 sz3);

}  // namespace Korvalith::GTE

// X scale for a w:h display: 4h : 3w reduced (16:9 gives 3:4); 1:1 when
// either side is 0 or negative.
void gte_set_display_aspect(int w, int h);
