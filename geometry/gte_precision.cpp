#include "geometry/gte_precision.h"

#include "geometry/gte_widescreen.h"
#include "geometry/pgxp.h"

namespace Korvalith::GTE {

int s_gte_replay_sandbox = 0;
u32 s_gte_replay_saved_caller_ra = 0;
int s_speculative_depth = 0;
int s_speculative_timeline_invalidated = 0;

// The cache itself is not built yet; nothing to record into.
void gte_geometry_correction_record(u32, s32, s32) {}

}  // namespace Korvalith::GTE

using namespace Korvalith::GTE;

void gte_precision_timeline_invalidate() {
  pgxp_invalidate_all();
  if (s_speculative_depth > 0) s_speculative_timeline_invalidated = 1;
}

void gte_precision_store_word(u32 address, u32 reg) {
  if (s_gte_replay_sandbox) return;
  if (reg >= 12 && reg <= 15) pgxp_store_gte_reg(address, reg);
}

int gte_replay_side_effects_begin() {
  if (s_gte_replay_sandbox) return 0;
  s_gte_replay_sandbox = 1;
  s_gte_replay_saved_caller_ra = s_gte_caller_ra;
  pgxp_suppress_begin();
  return 1;
}

void gte_replay_side_effects_end() {
  if (!s_gte_replay_sandbox) return;
  pgxp_suppress_end();
  s_gte_replay_sandbox = 0;
  s_gte_caller_ra = s_gte_replay_saved_caller_ra;
}
