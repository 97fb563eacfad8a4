/*
 * Stands in for the rollback engine with constant answers and empty actions, so frame code can
 * call it unconditionally. No state is kept here: starting, binding or requesting a snapshot does
 * not change what a later query reports, and calls may come in any order. The one function that
 * does work copies a CPU record for digesting, and it touches only the two records it is given.
 */
#include "state/psx_netplay_rb.h"

#include <cstring>

int psx_netplay_rb_active() { return 0; }
int psx_netplay_rb_is_resimulating() { return 0; }
int psx_netplay_rb_tip_holding() { return 0; }
int psx_netplay_rb_top_level_resume_active() { return 0; }
int psx_netplay_rb_begin_rewind() { return 0; }
int psx_netplay_rb_tip_extend() { return 0; }
int psx_netplay_rb_rewind_suppressed() { return 0; }
int psx_netplay_rb_fmv_defer_rewind() { return 0; }
int psx_netplay_rb_fmv_media_active() { return 0; }
int psx_netplay_rb_lockstep_no_invent() { return 0; }
int psx_netplay_rb_fmv_settle_active() { return 0; }
int psx_netplay_rb_fmv_desync_hold() { return 0; }
int psx_netplay_rb_post_fmv_heal_eligible() { return 0; }
int psx_netplay_rb_fmv_episode_unsafe() { return 0; }
int psx_netplay_rb_media_kf_probe_match() { return 0; }
int psx_netplay_rb_media_kf_on_ready() { return 0; }
int psx_netplay_rb_media_kf_busy() { return 0; }
int psx_netplay_rb_take_promote_sweep() { return 0; }
int psx_netplay_rb_fmv_unlock_grace_active() { return 0; }
int psx_netplay_rb_boot_dig0_gate() { return 0; }
int psx_netplay_rb_episode_target() { return 0; }
int psx_netplay_rb_tip_hold_invent_slack() { return 0; }
int psx_netplay_rb_tip_hold_rereplay_pending() { return 0; }
int psx_netplay_rb_tip_hold_rereplay_from() { return 0; }
int psx_netplay_rb_tip_runway() { return 0; }
int psx_netplay_rb_ignore_peer_frame_commit() { return 0; }
int psx_netplay_rb_abort_resim_core_mismatch() { return 0; }
int psx_netplay_rb_load_pending() { return 0; }
int psx_netplay_rb_baseline_fork_cap() { return 0; }
// Answers 0 like its neighbours, unlike psx_netplay_poll_admit in the session layer, which answers
// 1. The two results are not interchangeable.
int psx_netplay_rb_try_admit() { return 0; }
int psx_netplay_rb_confirmed_frontier() { return 0; }
int psx_netplay_rb_confirmed_remaining() { return 0; }
int psx_netplay_rb_episode_count() { return 0; }
int psx_netplay_rb_take_replay_ticks() { return 0; }
int psx_netplay_rb_replay_ticks_total() { return 0; }
int psx_netplay_rb_phase() { return 0; }
int psx_netplay_rb_snap_count() { return 0; }
int psx_netplay_rb_rtt_estimate_ms() { return 0; }
u32 psx_netplay_rb_sticky_bb_pc() { return 0; }
// With 0 returned the output holds whatever the caller put there, so it must be read only after a
// nonzero result.
int psx_netplay_rb_recover_null_pc(CPUState*, u32*) { return 0; }

// Prepares a CPU record for comparison without disturbing the running one: the source is const and
// only the copy is altered. If either pointer is null, the destination keeps its old contents, so
// a caller must not assume it was filled.
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src) {
  if (dst == nullptr || src == nullptr) return;
  // A bytewise copy also carries over any padding, and any pointers in the record still refer to
  // the same memory as the source. memcpy requires that the two records do not overlap.
  std::memcpy(dst, src, sizeof *dst);
  // Must follow the copy, which would otherwise bring the source pc back. Two records that differ
  // only in pc become equal here.
  dst->pc = 0;
}

void psx_netplay_rb_bind() {}
void psx_netplay_rb_start() {}
void psx_netplay_rb_shutdown() {}
void psx_netplay_rb_cold_reset() {}
void psx_netplay_rb_poll() {}
void psx_netplay_rb_flush_resume() {}
void psx_netplay_rb_request_snap() {}
void psx_netplay_rb_clear_fmv_desync_hold() {}
void psx_netplay_rb_request_post_fmv_heal_kf() {}
void psx_netplay_rb_poll_replay_stall() {}
void psx_netplay_rb_pump() {}
void psx_netplay_rb_boot_dig0_note_local() {}
void psx_netplay_rb_boot_dig0_note_peer() {}
void psx_netplay_rb_tip_hold_block_quiet() {}
void psx_netplay_rb_finish_frame() {}
void psx_netplay_rb_ownership_step() {}
