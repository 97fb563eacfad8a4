// Trace rings the debug server keeps for its trace commands: escapes and
// resumptions (restore trace), guest-thread switches (thread trace), probe
// snapshots, saved-register snapshots, card-manager records, event-callback
// snapshots, function entries and exits, and the dispatch lookup table.
// The big rings are taken from the heap when first written (or, for the
// event-callback and function rings, by debug_server_init); a ring that is
// still null reads as empty. Emulation thread only.
#pragma once
#include "diag/debug_server.h"

struct RestoreTraceEntry {
  u64 seq;
  u32 kind, jmp, target, cpu_pc, func, store_pc, byte_seq;
  u32 ra, sp, v0, v1, a0, a1, a2, a3, s0, s1;
  u32 sr, epc, istat, imask, frame;
  u8 in_exc;
};
struct ProbeTraceEntry {
  u64 seq;
  u32 pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
  u8 in_exc;
};
constexpr u32 kRestoreTraceSlots = 65536;
constexpr u32 kThreadTraceSlots = 65536;
constexpr u32 kProbeTraceSlots = 65536;

struct SavedRegisterTraceEntry {
  u64 seq;
  u32 tcb, func, ra, sp;
  u32 s0, s1, s2, s3, s4, s5, s6, s7;
  u32 prev_s0, prev_s1, prev_s2, prev_s3;
  u32 a0, a1, a2, a3;
  u32 stk10, stk14, stk18, stk1c, stk20, stk28, stk40;
  u32 task_ptr, task_state, task_mode, task_submode;
  u32 frame;
  u8 reason;
};
constexpr u32 kSregTraceSlots = 0x40000;

struct CardManagerTraceEntry {
  u64 seq;
  u32 func, ra, pc, a0, a1, a2, a3, v0, t0, t1, frame;
  u32 words[24];  // s9f20 .. s756c, in the reply's order
  u32 rep;
  u8 src;
};
constexpr u32 kCardMgrTraceSlots = 65536;

struct EventCallbackSnapshot {
  u64 seq;
  u64 fn_entry_seq;
  u32 tag;  // 0 entry, else exit
  u32 evcb_base, evcb_total_bytes, entry_count;
  u32 a0, a1, v0;
  u32 counter_7514, flag_755A, flag_75C0;
  u32 frame;
  u32 entries[32][7];
};
constexpr u32 kEvcbRingSlots = 4096;

struct FunctionEntryRecord {
  u64 seq, exit_seq;
  u32 func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3, depth, frame;
};
struct FunctionExitRecord {
  u64 seq, entry_seq;
  u32 func, v0, v1, depth, frame;
};
constexpr u32 kFnRingSlots = 262144;
constexpr u32 kDispatchUniqueSlots = 4096;

// Restore trace, thread trace, probe trace.
extern RestoreTraceEntry* s_restore_trace;
extern u64 s_restore_trace_seq;
extern DebugThreadEvent* s_thread_trace;
extern u64 s_thread_trace_seq;
extern ProbeTraceEntry* s_probe_trace;
extern u64 s_probe_trace_seq;

// Saved-register trace (no producer in this runtime) and its side table.
extern SavedRegisterTraceEntry* s_sreg_trace;
extern u64 s_sreg_trace_seq;
extern u8 s_sreg_last[1280];
// Appends one snapshot (its seq is assigned); false when the ring cannot be had.
bool debug_sreg_trace_push(const SavedRegisterTraceEntry& entry);

// Card-manager trace (no producer in this runtime).
extern CardManagerTraceEntry* s_card_mgr_trace;
extern u64 s_card_mgr_trace_seq;
bool debug_card_mgr_trace_push(const CardManagerTraceEntry& entry);

// Event-callback snapshot ring (no producer in this runtime).
extern EventCallbackSnapshot* s_evcb_ring;
extern u64 s_evcb_ring_seq, s_evcb_ring_entry_count, s_evcb_ring_exit_count, s_evcb_unwound_count;
extern int s_evcb_pending_active;
bool debug_evcb_ring_push(const EventCallbackSnapshot& snap);

// Function-call trace (no producer in this runtime); the filter bounds are
// s_fn_filter_lo/hi/active of debug_server.h.
extern FunctionEntryRecord* s_fn_entry;
extern FunctionExitRecord* s_fn_exit;
extern u64 s_fn_entry_seq, s_fn_exit_seq;
extern int s_fn_stack_top;
extern u64 s_fn_unmatched_returns, s_fn_stack_overflows, s_fn_tail_calls;
extern u64 s_fn_direct_seen, s_fn_direct_no_cpu, s_fn_direct_filtered;
bool debug_fn_entry_push(const FunctionEntryRecord& rec);
bool debug_fn_exit_push(const FunctionExitRecord& rec);

// Dispatch lookup table (no writer in this runtime); 0 = empty slot.
extern u32 s_dispatch_unique[kDispatchUniqueSlots];

// What debug_server_init sets up: the event-callback ring and the two
// function rings (allocated zeroed), every count zeroed; the restore,
// thread and probe hooks record from then on.
void debug_trace_rings_init();
// While on, none of these rings records (a reply built across polls reads
// them as they stood at its request).
void debug_trace_rings_hold(bool on);
// Back to the start state: every ring freed and every count zeroed (tests).
void debug_trace_rings_reset_for_tests();

// The SIO byte sequence number the records carry.
u32 debug_trace_byte_seq();
