// Lockstep frame scheduler. Absent in this build: fixed answers that admit
// every frame at once.
#pragma once
#include "platform/types.h"

u32 np_sched_wire_for_sim(u32 sim);  // sim itself
int np_sched_real_delay_enabled();   // 1
int np_sched_pre_admit();            // 0
// Sets *out_reason (when given) to "stub"; returns 1.
int np_sched_on_remote_miss(u32 sim, u32 frame, int slot, int lead, int budget,
                            const char** out_reason);
const char* np_sched_admit_stall_tag();  // ""
void np_sched_bind();
void np_sched_reset_session();
void np_sched_sync_delay_from_session();
void np_sched_note_remote_hit();
void np_sched_post_admit();
void np_sched_set_admit_stall();
void np_sched_clear_admit_stall();
void np_sched_note_mispredict();
void np_sched_note_episode_boundary();
void psx_netplay_timesync_on_episode_boundary();
void np_sched_arm_absurd_invent_catchup();
