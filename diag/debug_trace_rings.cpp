// The debug server's trace rings and the hooks that feed the restore,
// thread and probe traces (see diag/debug_trace_rings.h). The hooks run at
// escapes, resumptions and thread switches, never per instruction.
#include "diag/debug_trace_rings.h"

#include <cstring>

#include "core/interrupts.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"
#include "diag/write_traces.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "platform/pages.h"

// Records guest CPU state at chosen moments into fixed-size rings that overwrite their oldest
// record. A ring's _seq counter is both the total written since it was last zeroed and the number
// of the next record, which goes to slot seq modulo the ring size. The three log hooks need
// debug_trace_rings_init to have run and take their rings on first use; the push functions go
// through append, and the event-callback and function rings accept nothing until init has
// allocated them. A hold stops both paths, so a reply can read the rings over several polls.
RestoreTraceEntry* s_restore_trace = nullptr;
u64 s_restore_trace_seq = 0;
DebugThreadEvent* s_thread_trace = nullptr;
u64 s_thread_trace_seq = 0;
ProbeTraceEntry* s_probe_trace = nullptr;
u64 s_probe_trace_seq = 0;

SavedRegisterTraceEntry* s_sreg_trace = nullptr;
u64 s_sreg_trace_seq = 0;
u8 s_sreg_last[1280];

CardManagerTraceEntry* s_card_mgr_trace = nullptr;
u64 s_card_mgr_trace_seq = 0;

EventCallbackSnapshot* s_evcb_ring = nullptr;
u64 s_evcb_ring_seq = 0, s_evcb_ring_entry_count = 0, s_evcb_ring_exit_count = 0, s_evcb_unwound_count = 0;
int s_evcb_pending_active = 0;

FunctionEntryRecord* s_fn_entry = nullptr;
FunctionExitRecord* s_fn_exit = nullptr;
u64 s_fn_entry_seq = 0, s_fn_exit_seq = 0;
int s_fn_stack_top = 0;
u64 s_fn_unmatched_returns = 0, s_fn_stack_overflows = 0, s_fn_tail_calls = 0;
u64 s_fn_direct_seen = 0, s_fn_direct_no_cpu = 0, s_fn_direct_filtered = 0;

u32 s_dispatch_unique[kDispatchUniqueSlots];

u32 g_debug_server_live = 0;

namespace {

// The hooks record only once debug_server_init ran: a run without the
// server pays one test per escape and no memory.
bool s_live = false;
// A reply built across polls is reading these rings: they record nothing.
bool s_held = false;

// Takes a ring of `slots` records when it is first needed.
template <typename T>
bool ensure(T*& ring, u32 slots) {
  // A failed allocation leaves ring null, so the next call tries again; an existing ring keeps its
  // records.
  if (!ring) ring = static_cast<T*>(platform::alloc_zero_pages(sizeof(T) * slots));
  return ring != nullptr;
}

template <typename T>
void zero(T* ring, u32 slots) {
  if (ring) platform::zero_alloc_pages(ring, sizeof(T) * slots);
}

// Reads 0 while s_cpu is null, so a hook can still record without a CPU.
u32 reg(int i) { return s_cpu ? s_cpu->gpr[i] : 0; }
u32 cop0(int i) { return s_cpu ? s_cpu->cop0[i] : 0; }

}  // namespace

u32 debug_trace_byte_seq() { return static_cast<u32>(sio_get_seq()); }

void debug_server_log_restore_event(u32 kind, u32 pc, u32 jmp) {
  if (!s_live || s_held) return;
  if (!ensure(s_restore_trace, kRestoreTraceSlots)) return;
  const u64 seq = s_restore_trace_seq++;
  // Fields are filled by position, so this list must follow the struct's order: jmp comes before
  // pc, the reverse of the parameters, and pc lands in target. With 65536 slots, record 65536
  // overwrites slot 0.
  s_restore_trace[seq % kRestoreTraceSlots] = RestoreTraceEntry{
      seq,     kind,    jmp,     pc,      s_cpu ? s_cpu->pc : 0, g_debug_current_func_addr, g_debug_last_store_pc,
      debug_trace_byte_seq(),   reg(31), reg(29), reg(2),  reg(3), reg(4), reg(5), reg(6), reg(7), reg(16), reg(17),
      cop0(kCop0Sr), cop0(kCop0Epc), i_stat, i_mask, static_cast<u32>(s_frame_count),
      static_cast<u8>(psx_get_in_exception() ? 1 : 0)};
}

void debug_server_log_thread_event(u32 kind, CPUState* ctx, u32 current_tcb, u32 target_tcb, u32 target_pc) {
  if (!s_live || s_held) return;
  if (!ensure(s_thread_trace, kThreadTraceSlots)) return;
  const u64 seq = s_thread_trace_seq++;
  DebugThreadEvent e{};
  e.seq = seq;
  e.kind = kind;
  e.current_tcb = current_tcb;
  e.target_tcb = target_tcb;
  e.target_pc = target_pc;
  e.func = g_debug_current_func_addr;
  e.store_pc = g_debug_last_store_pc;
  // Registers come from the ctx passed in, not from s_cpu. Without one they keep the zeros of e{},
  // while the interrupt and frame fields below are still filled.
  if (ctx) {
    e.ra = ctx->gpr[31];
    e.sp = ctx->gpr[29];
    e.a0 = ctx->gpr[4];
    e.a1 = ctx->gpr[5];
    e.a2 = ctx->gpr[6];
    e.a3 = ctx->gpr[7];
    e.s0 = ctx->gpr[16];
    e.s1 = ctx->gpr[17];
    e.s2 = ctx->gpr[18];
    e.s3 = ctx->gpr[19];
    e.sr = ctx->cop0[kCop0Sr];
    e.epc = ctx->cop0[kCop0Epc];
  }
  e.istat = i_stat;
  e.imask = i_mask;
  e.frame = static_cast<u32>(s_frame_count);
  e.in_exc = static_cast<u8>(psx_get_in_exception() ? 1 : 0);
  s_thread_trace[seq % kThreadTraceSlots] = e;
}

void debug_server_log_probe() {
  if (!s_live || s_held) return;
  if (!ensure(s_probe_trace, kProbeTraceSlots)) return;
  const u64 seq = s_probe_trace_seq++;
  s_probe_trace[seq % kProbeTraceSlots] = ProbeTraceEntry{
      seq,     s_cpu ? s_cpu->pc : 0, g_debug_current_func_addr, g_debug_last_store_pc, debug_trace_byte_seq(),
      reg(31), reg(29), reg(2), reg(3), reg(4), reg(5), reg(6), reg(7), cop0(kCop0Sr), cop0(kCop0Epc), i_stat,
      i_mask,  static_cast<u32>(s_frame_count), static_cast<u8>(psx_get_in_exception() ? 1 : 0)};
}

namespace {

// Appends rec to a ring that exists, numbering it with the ring's count.
template <typename T>
bool append(T* ring, u64& count, u32 slots, const T& rec) {
  // Leaving before count++ means a refused record uses up no number, so the numbers in a ring stay
  // consecutive.
  if (!ring || s_held) return false;
  const u64 seq = count++;
  ring[seq % slots] = rec;
  // Must follow the copy, which has just put the caller's own seq value into the slot.
  ring[seq % slots].seq = seq;
  return true;
}

}  // namespace

// Takes its ring on first use, even before debug_trace_rings_init, unlike the event-callback and
// function pushes.
bool debug_sreg_trace_push(const SavedRegisterTraceEntry& entry) {
  return ensure(s_sreg_trace, kSregTraceSlots) && append(s_sreg_trace, s_sreg_trace_seq, kSregTraceSlots, entry);
}

bool debug_card_mgr_trace_push(const CardManagerTraceEntry& entry) {
  return ensure(s_card_mgr_trace, kCardMgrTraceSlots) &&
         append(s_card_mgr_trace, s_card_mgr_trace_seq, kCardMgrTraceSlots, entry);
}

bool debug_evcb_ring_push(const EventCallbackSnapshot& snap) {
  if (!append(s_evcb_ring, s_evcb_ring_seq, kEvcbRingSlots, snap)) return false;
  // Reached only when the snapshot was stored, so each stored one raises exactly one of the two
  // counts.
  ++(snap.tag == 0 ? s_evcb_ring_entry_count : s_evcb_ring_exit_count);
  return true;
}

bool debug_fn_entry_push(const FunctionEntryRecord& rec) {
  return append(s_fn_entry, s_fn_entry_seq, kFnRingSlots, rec);
}

u64 debug_fn_entry_total() { return s_fn_entry_seq; }

bool debug_fn_entry_func(u64 seq, u32* func) {
  // The test against the total comes first because the unsigned subtraction would wrap for a
  // number not yet given out. With 262144 slots and a total of 262145, record 0 is 262145 back and
  // already overwritten, while record 1 is 262144 back and still there.
  if (!s_fn_entry || seq >= s_fn_entry_seq || s_fn_entry_seq - seq > kFnRingSlots) return false;
  *func = s_fn_entry[seq % kFnRingSlots].func;
  return true;
}

void debug_fn_entry_note(const CPUState* ctx, u32 target) {
  // The range includes lo and excludes hi. A filtered call returns before the push, so it takes no
  // sequence number.
  if (s_fn_filter_active && (target < s_fn_filter_lo || target >= s_fn_filter_hi)) return;
  FunctionEntryRecord rec{};
  rec.func = target;
  rec.ra = ctx->gpr[31];
  rec.a0 = ctx->gpr[4];
  rec.a1 = ctx->gpr[5];
  rec.a2 = ctx->gpr[6];
  rec.a3 = ctx->gpr[7];
  rec.t1 = ctx->gpr[9];
  rec.s0 = ctx->gpr[16];
  rec.s1 = ctx->gpr[17];
  rec.s2 = ctx->gpr[18];
  rec.s3 = ctx->gpr[19];
  rec.depth = u32(s_fn_stack_top);
  rec.frame = static_cast<u32>(s_frame_count);
  debug_fn_entry_push(rec);
}

bool debug_fn_exit_push(const FunctionExitRecord& rec) { return append(s_fn_exit, s_fn_exit_seq, kFnRingSlots, rec); }

// Records offered during a hold are dropped, not queued. This is a flag and not a count, so one
// call with false ends the hold.
void debug_trace_rings_hold(bool on) { s_held = on; }

void debug_trace_rings_init() {
  s_live = true;
  g_debug_server_live = 1;
  ensure(s_evcb_ring, kEvcbRingSlots);
  // ensure keeps a ring left by an earlier call, so its old snapshots are cleared here to match
  // the counts zeroed below.
  zero(s_evcb_ring, kEvcbRingSlots);
  s_evcb_ring_seq = s_evcb_ring_entry_count = s_evcb_ring_exit_count = s_evcb_unwound_count = 0;
  s_evcb_pending_active = 0;
  s_held = false;
  ensure(s_fn_entry, kFnRingSlots);
  ensure(s_fn_exit, kFnRingSlots);
}

void debug_trace_rings_reset_for_tests() {
  zero(s_restore_trace, kRestoreTraceSlots);
  zero(s_thread_trace, kThreadTraceSlots);
  zero(s_probe_trace, kProbeTraceSlots);
  zero(s_sreg_trace, kSregTraceSlots);
  zero(s_card_mgr_trace, kCardMgrTraceSlots);
  zero(s_evcb_ring, kEvcbRingSlots);
  zero(s_fn_entry, kFnRingSlots);
  zero(s_fn_exit, kFnRingSlots);
  s_restore_trace_seq = s_thread_trace_seq = s_probe_trace_seq = s_sreg_trace_seq = s_card_mgr_trace_seq = 0;
  std::memset(s_sreg_last, 0, sizeof s_sreg_last);
  s_evcb_ring_seq = s_evcb_ring_entry_count = s_evcb_ring_exit_count = s_evcb_unwound_count = 0;
  s_evcb_pending_active = 0;
  // Goes with the blanked rings above: with the old totals left in place, debug_fn_entry_func
  // would hand out zeroed slots as real records.
  s_fn_entry_seq = s_fn_exit_seq = 0;
  s_fn_stack_top = 0;
  s_fn_unmatched_returns = s_fn_stack_overflows = s_fn_tail_calls = 0;
  s_fn_direct_seen = s_fn_direct_no_cpu = s_fn_direct_filtered = 0;
  std::memset(s_dispatch_unique, 0, sizeof s_dispatch_unique);
}
