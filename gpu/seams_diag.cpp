// Placeholders until the diagnostics modules land: frame 0, no event ring,
// no registered CPU context.
#include "gpu/seams_diag.h"

#define WEAK __attribute__((weak))

WEAK u64 s_frame_count = 0;
WEAK int event_ring_record_aux(int, int, u32) { return 0; }
WEAK u32 debug_guest_ra() { return 0; }
WEAK u32 debug_guest_sp() { return 0; }
