// Determinism self-check (PSX_RB_SELFCHECK): every INTERVAL frames it takes
// an in-memory snapshot at a safe point, records SPAN frames of pad input
// and state digests, restores the snapshot and replays the window, and
// judges the replays against the recording and each other. One verdict line
// per window on stderr. Main thread only.
#pragma once
#include "core/cpu_state.h"

void psx_selfcheck_init(CPUState* cpu, u32 bios_checksum, u32 entry_pc);
int psx_selfcheck_enabled();
int psx_selfcheck_defer_present();
int psx_selfcheck_resim_active();
int psx_selfcheck_input_locked();
// While 1 the frontend feeds no host input to the pads.
int psx_selfcheck_replay_input();
void psx_selfcheck_note_pad(int slot, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, int analog);
// Once per guest frame after the pads were fed; skip: more than two offline
// pads without a multitap.
void psx_selfcheck_finish_frame(int skip);
// At the guest's interrupt check: snapshots (and restores armed there).
void psx_selfcheck_poll(CPUState* ctx, u32 resume_pc);
// When a frame is presented: a restore armed for the present. Does not
// return when it restores (the guest resumes at the snapshot).
void psx_selfcheck_flush_load();
// 1 with the random pad word in *word while MASH drives the pads.
int psx_selfcheck_mash_override(u16* word);

// ---- Tests ----
struct SelfcheckSettings {
  u32 interval, span;
  int fault;
  u32 prime;
  int mash;
  u32 mash_rate, mash_seed;
};
SelfcheckSettings psx_selfcheck_settings();
int psx_selfcheck_phase();
u32 psx_selfcheck_frame_counter();
// The mash word of the given self-check frame counter (advances it).
u16 psx_selfcheck_mash_word_for_tests(u32 frame_counter);
// The register dump text of a kept set of gpr words against a CPU.
void psx_selfcheck_gpr_diff_text(const u32* kept, const CPUState* cpu, const char* label,
                                 char* out, int size);
// Back to power-on (off, nothing kept).
void psx_selfcheck_reset_for_tests();
// Puts the window cycle in a phase (0 off .. 5 replaying), nothing else.
void psx_selfcheck_set_phase_for_tests(int phase);
