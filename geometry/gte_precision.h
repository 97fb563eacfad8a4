// The geometry engine's side of precise geometry: the entry points through
// which the rest of the system reaches PGXP, the replay sandbox and
// speculative execution.
//
// So far only what the GTE's own commands and transfers need exists; the
// geometry-correction cache records nothing yet.
#pragma once

#include "platform/types.h"

namespace Korvalith::GTE {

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

// Drops all precise history (after a loaded state).
void gte_precision_timeline_invalidate();
// After every SWC2: lets precise geometry follow a stored screen coordinate.
void gte_precision_store_word(u32 address, u32 reg);
// Bracket a replay of guest code: 1 when this call turned the sandbox on
// (the caller then ends it), 0 when it was already on.
int gte_replay_side_effects_begin();
void gte_replay_side_effects_end();
