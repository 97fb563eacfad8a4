// Placeholders until the native overlay pipeline lands: no overlay exists,
// so nothing is a candidate and nothing runs natively.
#include "core/seams_overlay.h"

#include <cstring>

#define WEAK __attribute__((weak))

WEAK int overlay_fp_enabled() { return 0; }
WEAK u32 overlay_fp_log(u32, const OverlayRegSnapshot*, CPUState*, int) { return 0; }
WEAK void overlay_regs_snap(OverlayRegSnapshot* snapshot, CPUState* ctx) {
  std::memcpy(snapshot->gpr, ctx->gpr, sizeof snapshot->gpr);
  snapshot->hi = ctx->hi;
  snapshot->lo = ctx->lo;
}
WEAK int overlay_loader_dispatch(CPUState*, u32) { return 0; }
WEAK u32 overlay_loader_get_inprogress() { return 0; }
WEAK int overlay_loader_is_candidate(u32) { return 0; }
WEAK int overlay_loader_call_native(CPUState*, u32) { return 0; }
