// The geometry engine's side of precise geometry: the geometry-correction
// cache (a second source of sub-pixel positions, keyed by the integer screen
// position a projection rounded to), the entry points through which the rest
// of the system reaches PGXP, the replay sandbox and speculative execution.
#pragma once

#include "platform/types.h"

namespace Korvalith::GTE {

// One cell per integer screen position (SX, SY in -1024..1023).
struct GeomCell {
  s32 x, y;  // 16.16 precise position
  u32 generation;
  u32 ambiguous;  // two different positions rounded to this pixel
};
constexpr int kGeomCacheSide = 2048;

extern GeomCell* s_geom_cache;  // 64 MiB, allocated at the first switch-on
extern u32 s_geom_generation;

// While on, commands compute their results but tell precise geometry and the
// widescreen statistics nothing.
extern int s_gte_replay_sandbox;
extern u32 s_gte_replay_saved_caller_ra;
// Nesting of speculative execution, and an invalidation deferred meanwhile.
extern int s_speculative_depth;
extern int s_speculative_timeline_invalidated;

// Projection step: records the precise position (low 32 bits of X + OFX and
// Y + OFY) under the integer screen position of the new SXY2 word.
void gte_geometry_correction_record(u32 sxy, s32 px, s32 py);

}  // namespace Korvalith::GTE

// Geometry correction: on allocates the cache (stays off when that fails);
// either way the counters are zeroed, every cell goes stale and PGXP follows
// the new need.
void gte_geometry_correction_set(int on);
int gte_geometry_correction_enabled();
u32 gte_geometry_correction_hits();
void gte_geometry_correction_stats(u32* lookups_out, u32* hits_out, u32* miss_unrecorded_out,
                                   u32* miss_ambiguous_out);
// 1 with the precise 16.16 pair recorded for the integer position of `sxy`
// when exactly one was recorded in this generation.
int gte_geometry_correction_lookup(u32 sxy, s32* x_out, s32* y_out);

// Drops all precise history (after a loaded state).
void gte_precision_timeline_invalidate();
void gte_precision_tracking_set(int on);
// After every SWC2: lets precise geometry follow a stored screen coordinate.
void gte_precision_store_word(u32 address, u32 reg);
// The GPU's depth fetch: 1 with a non-zero depth (never while speculating).
int gte_precision_load_word(u32 address, u32 raw, s32* x_out, s32* y_out, u16* depth_out);
void gte_precision_invalidate_word();
// Nested speculative execution: PGXP suppressed, cache invalidation deferred.
void gte_precision_speculative_begin();
void gte_precision_speculative_end();
// Bracket a replay of guest code: 1 when this call turned the sandbox on
// (the caller then ends it), 0 when it was already on.
int gte_replay_side_effects_begin();
void gte_replay_side_effects_end();
