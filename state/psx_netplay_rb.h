// Rollback engine. Absent in this build: every query answers 0 (nothing
// held, nothing to replay) and every action does nothing.
#pragma once
#include "core/cpu_state.h"

int psx_netplay_rb_active();
int psx_netplay_rb_is_resimulating();
int psx_netplay_rb_tip_holding();
int psx_netplay_rb_top_level_resume_active();
int psx_netplay_rb_begin_rewind();
int psx_netplay_rb_tip_extend();
int psx_netplay_rb_rewind_suppressed();
int psx_netplay_rb_fmv_defer_rewind();
int psx_netplay_rb_fmv_media_active();
int psx_netplay_rb_lockstep_no_invent();
int psx_netplay_rb_fmv_settle_active();
int psx_netplay_rb_fmv_desync_hold();
int psx_netplay_rb_post_fmv_heal_eligible();
int psx_netplay_rb_fmv_episode_unsafe();
int psx_netplay_rb_media_kf_probe_match();
int psx_netplay_rb_media_kf_on_ready();
int psx_netplay_rb_media_kf_busy();
int psx_netplay_rb_take_promote_sweep();
int psx_netplay_rb_fmv_unlock_grace_active();
int psx_netplay_rb_boot_dig0_gate();
int psx_netplay_rb_episode_target();
int psx_netplay_rb_tip_hold_invent_slack();
int psx_netplay_rb_tip_hold_rereplay_pending();
int psx_netplay_rb_tip_hold_rereplay_from();
int psx_netplay_rb_tip_runway();
int psx_netplay_rb_ignore_peer_frame_commit();
int psx_netplay_rb_abort_resim_core_mismatch();
int psx_netplay_rb_load_pending();
int psx_netplay_rb_baseline_fork_cap();
int psx_netplay_rb_try_admit();
int psx_netplay_rb_confirmed_frontier();
int psx_netplay_rb_confirmed_remaining();
int psx_netplay_rb_episode_count();
int psx_netplay_rb_take_replay_ticks();
int psx_netplay_rb_replay_ticks_total();
int psx_netplay_rb_phase();
int psx_netplay_rb_snap_count();
int psx_netplay_rb_rtt_estimate_ms();
// The rollback's last basic-block pc kept for a resume; never one here.
u32 psx_netplay_rb_sticky_bb_pc();
// The scheduler's null resume pc stays unresolved: 0, *out_pc untouched.
int psx_netplay_rb_recover_null_pc(CPUState* cpu, u32* out_pc);
// Copies the whole record from src to dst, then dst->pc = 0 (both non-null).
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);
void psx_netplay_rb_bind();
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();
void psx_netplay_rb_poll();
void psx_netplay_rb_flush_resume();
void psx_netplay_rb_request_snap();
void psx_netplay_rb_clear_fmv_desync_hold();
void psx_netplay_rb_request_post_fmv_heal_kf();
void psx_netplay_rb_poll_replay_stall();
void psx_netplay_rb_pump();
void psx_netplay_rb_boot_dig0_note_local();
void psx_netplay_rb_boot_dig0_note_peer();
void psx_netplay_rb_tip_hold_block_quiet();
void psx_netplay_rb_finish_frame();
void psx_netplay_rb_ownership_step();
