// Traps, syscalls and the guest-thread scheduler.
//
// The scheduler's escape point and exception delivery are reached by
// longjmp: frames between them (translated functions, the dispatch loop,
// device code) must not own objects with destructors.
#pragma once
#include <csetjmp>

#include "core/cpu_state.h"

constexpr u32 kExceptionSentinel = 0x80000048;
constexpr u32 kTcbSize = 192;
constexpr u32 kTcbInUse = 0x4000;
constexpr u32 kTcbFree = 0x1000;

enum SchedEscapeKind : u32 {
  kEscNone = 0,
  kEscThreadSwitch = 1,
  kEscResume = 2,
  kEscEnd = 3,
  kEscLobby = 4,
  kEscFatal = 5,
};

struct SchedEscape {
  u32 kind;
  u32 target_tcb;
  u32 pc;
};

// Every save (kind 0) and restore (kind 1) of a thread control block;
// slot = count mod 256.
struct ThreadCtxEntry {
  u32 seq, frame;
  u8 kind;
  u32 tcb, pc, sp, ra, sr, epc;
};
constexpr u32 kThreadCtxRingSlots = 256;
extern ThreadCtxEntry g_thread_ctx_ring[kThreadCtxRingSlots];
extern u64 g_thread_ctx_ring_seq;

extern std::jmp_buf g_scheduler_jmpbuf;
extern SchedEscape g_sched_escape;
extern u32 g_sched_return_tcb;
extern s32 g_in_scheduler_run;
extern s32 g_sched_top_level_resume;
extern s32 g_return_to_lobby_req;
extern s32 g_pc0_reason;
extern u64 g_psx_bail_anomaly;
extern u64 g_sentinel_reach_traps;
extern u32 g_sentinel_reach_async;

u32 psx_scheduler_run(CPUState* ctx);
void psx_scheduler_resume_at(u32 pc);
void psx_request_return_to_lobby();
int psx_return_to_lobby_requested();
void psx_clear_return_to_lobby();
int psx_scheduler_top_level_resume_active();
void psx_scheduler_top_level_resume_clear();
void psx_hle_scheduler_set_default(int on);
int psx_hle_scheduler_enabled();

int psx_is_dispatchable(u32 pc);
u32 psx_save_context_to_tcb(CPUState* ctx, u32 tcb, u32 resume_pc);
u32 psx_restore_context_from_tcb(CPUState* ctx, u32 tcb);
u32 psx_sched_save_context(CPUState* ctx, u32 tcb, u32 resume_pc);
void psx_sched_set_current_tcb(CPUState* ctx, u32 tcb);
u32 psx_sched_current_tcb(CPUState* ctx);

void psx_bail_record(u32 site_ra, u32 site_sp, u32 wild_pc, u32 guest_sp);
// Forgets every bail key (the first-bail latch stays: it is the run's first).
void psx_bail_ledger_clear();
void psx_bail_ledger_top(u32* site_ra, u32* wild_pc, u32* site_sp, u32* guest_sp, u64* count,
                         u32* unique);
void psx_ra_tripwire(CPUState* ctx, u32 prev_ra, u32 pc, u32 site);
// The first bail and the return-address tripwire, latched once (diagnostics).
extern u32 g_bail_first_site_ra, g_bail_first_site_sp, g_bail_first_wild_pc,
    g_bail_first_guest_sp, g_bail_first_frame, g_bail_first_in_exc;
extern s32 g_ra_tw_latched;
extern u32 g_ra_tw_site, g_ra_tw_prev_ra, g_ra_tw_pc, g_ra_tw_frame, g_ra_tw_in_exc, g_ra_tw_sp;

// Writes msg and a newline to "psx_crash.txt", then halts (exit code 1).
[[noreturn]] void trap_crash(const char* msg);
u32 traps_parity_rw(CPUState* ctx, u32 address);
u32 parity_rw_cb(CPUState* ctx, u32 address);

#include "core/psx_fiber.h"  // the opt-in fiber model's host layer
