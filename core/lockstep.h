// Precise slicing and the lockstep shadow.
//
// Precise slicing: while g_psx_precise_slice is on, every translated game
// block first offers itself to psx_slice_block_impl; when an interrupt is
// deliverable now, or the next device event falls inside the block, the
// interpreter runs it instead so that the interrupt lands at the exact
// instruction boundary.
//
// Lockstep: the bus records the loads and stores translated code makes,
// then the interpreter replays the same code from a snapshot of the CPU,
// loads answered from the record and stores compared against it; the first
// difference is kept. Main thread only.
#pragma once
#include "core/cpu_state.h"

extern s32 g_precise_mode;  // a slice is running
extern s32 g_ls_suppress_record;
extern s32 g_ls_dirty_observe;

// Last-slice record, for diagnostics.
extern u64 g_slice_fired, g_slice_irq_taken;
extern u32 g_slice_entry_deliverable, g_slice_last_block, g_slice_last_first_pc,
    g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat, g_slice_last_imask,
    g_slice_last_sr, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_want,
    g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text;
enum : u32 {
  kSliceExitNone = 0,
  kSliceExitResumable = 1,
  kSliceExitUnsupported = 2,
  kSliceExitBail = 3,
  kSliceExitIterCap = 4,
};

int psx_precise_slice_init_from_env();
// Forget the cached PSX_PRECISE_ALWAYS / PSX_PRECISE_MARGIN (tests).
void psx_precise_slice_reset_for_tests();

// Bus hooks.
u32 ls_read_hook(u32 address, u32 width_bytes, u32 value);
void ls_write_hook(u32 address, u32 width_bytes, u32 value);
void ls_note_exception_entry();

// Shadow protocol of the overlay loader.
int ls_shadow_record_begin();
int ls_shadow_record_end(u32* count, int* saw_exception);
int ls_shadow_replay_begin();
int ls_shadow_replay_end(u32* position, u32* kind, u32* pc, u32* address, u32* expected,
                         u32* actual);
void ls_shadow_abort();
void ls_suppress_begin();
void ls_suppress_end();

// Block-level check.
void ls_set_window(u32 lo, u32 hi);
void ls_set_record_only(int on);
void ls_at_leader(u32 leader, CPUState* state);
int ls_get_diverge_json(char* buf, int size);

// Function-level check.
void ls_func_set_window(u32 lo, u32 hi);
void ls_func_set_record_only(int on);
void ls_func_enter(u32 entry, CPUState* ctx);
void ls_func_exit(u32 entry, CPUState* ctx, int result);
int ls_get_func_json(char* buf, int size);

// Drops every trace, record and divergence (tests).
void ls_reset_for_tests();
