/*
 * Replaces frame scheduling with fixed, stateless answers: simulation and wire frame numbers are
 * the same, and a missing remote input is answered at once. The notes, resets and stall calls
 * change nothing.
 */
#include "state/psx_netplay_sched.h"

u32 np_sched_wire_for_sim(u32 sim) { return sim; }
int np_sched_real_delay_enabled() { return 1; }
int np_sched_pre_admit() { return 0; }

int np_sched_on_remote_miss(u32, u32, int, int, int, const char** out_reason) {
  // Points at a string literal, so the caller must not free it.
  if (out_reason != nullptr) *out_reason = "stub";
  return 1;
}

const char* np_sched_admit_stall_tag() { return ""; }
void np_sched_bind() {}
void np_sched_reset_session() {}
void np_sched_sync_delay_from_session() {}
void np_sched_note_remote_hit() {}
void np_sched_post_admit() {}
void np_sched_set_admit_stall() {}
void np_sched_clear_admit_stall() {}
void np_sched_note_mispredict() {}
void np_sched_note_episode_boundary() {}
void psx_netplay_timesync_on_episode_boundary() {}
void np_sched_arm_absurd_invent_catchup() {}
