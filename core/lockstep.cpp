// Precise slicing and the lockstep shadow (see core/lockstep.h).
//
// A slice runs a delivered handler inside psx_check_interrupts, which may
// long-jump across slice_run: nothing here owns an object with a destructor.
#include "core/lockstep.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interp.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "platform/text_buf.h"

// Runs guest code through the interpreter for two purposes. Near a device event it takes a block
// over from translated code and steps it one instruction at a time, so an interrupt lands between
// the right two instructions. For checking, it records the bus accesses of translated code,
// replays them through the interpreter from a register snapshot and keeps the first difference.
// The block check, the function check and the caller-driven shadow share one trace buffer and the
// switch g_ls_mode (0 off, 1 record, 2 replay), so their recordings must not overlap. A divergence
// found by the block or function check stays latched until the reset and is read out as JSON.
s32 g_precise_mode = 0;
s32 g_ls_suppress_record = 0;
s32 g_ls_dirty_observe = 0;

// The two counters only add up; the rest describes the latest slice. The istat, imask and sr
// copies are written only when an interrupt is taken, so they may date from an earlier slice;
// g_slice_last_committed is zeroed at each slice's start.
u64 g_slice_fired = 0, g_slice_irq_taken = 0;
u32 g_slice_entry_deliverable = 0, g_slice_last_block = 0, g_slice_last_first_pc = 0,
    g_slice_last_first_insn = 0, g_slice_last_committed = 0, g_slice_last_istat = 0,
    g_slice_last_imask = 0, g_slice_last_sr = 0, g_slice_exit_pc = 0, g_slice_exit_reason = 0,
    g_slice_exit_iter = 0, g_slice_exit_want = 0, g_slice_exit_dispatchable = 0,
    g_slice_exit_dirty = 0, g_slice_exit_in_text = 0;

namespace {

constexpr u32 kPhysMask = 0x1FFFFFFF;
// Bounds a slice that never meets a point where it may hand back control, such as a guest loop
// inside one function.
constexpr u32 kSliceIterCap = 200000;
constexpr u32 kTraceCap = 65536;
constexpr u32 kDivTrace = 48;
// Reaching this cap just ends a block replay, while reaching the one below is reported as a
// path-cap divergence.
constexpr u32 kBlockReplayCap = 512;
constexpr u32 kFuncReplayCap = 250000;

// -1 means the environment has not been read yet; the first block that gets past the early tests
// fills both in.
s32 s_slice_always = -1;
s32 s_slice_margin = -1;

// ---- Precise slicing ----

bool sr_deliverable(const CPUState* ctx) {
  // Bit 0 is the global enable. For the hardware line only the mask bit 0x400 is tested, as
  // irq_pending looks at i_stat and i_mask; the two software lines need mask and CAUSE bit
  // together. SR 0x401 passes at once, SR 0x101 only while CAUSE has 0x100.
  const u32 sr = ctx->cop0[kCop0Sr];
  return (sr & 1u) != 0 && ((sr & 0x400u) != 0 || (sr & ctx->cop0[kCop0Cause] & 0x300u) != 0);
}

// Tells only that a source is waiting; whether the CPU would accept it is sr_deliverable's
// question, and callers ask both.
bool irq_pending(const CPUState* ctx) {
  return ((ctx->cop0[kCop0Sr] & ctx->cop0[kCop0Cause] & 0x300u) | (i_stat & i_mask)) != 0;
}

// Where a slice may hand control back: outside clean game text, or at the
// entry of a translated function.
bool resumable_point(u32 pc) {
  return !psx_game_address_in_text(pc) || dirty_ram_is_dirty(pc & kPhysMask) ||
         psx_game_is_function_entry(pc);
}

// Takes a pending, deliverable interrupt at pc; true when one was taken
// (*pc then holds where execution goes on).
bool slice_take_irq(CPUState* ctx, u32* pc) {
  // Inside a handler nothing is taken, whatever SR says.
  if (!irq_pending(ctx) || !sr_deliverable(ctx) || psx_get_in_exception()) return false;
  const u32 at = *pc;
  g_slice_last_istat = i_stat;
  g_slice_last_imask = i_mask;
  g_slice_last_sr = ctx->cop0[kCop0Sr];
  g_slice_last_committed = at;
  // The check must see this exact pc as the place to resume, so the slice lends it these globals
  // and puts the outer values back afterwards.
  const u32 saved_resume = g_dirty_safe_resume_pc;
  const s32 saved_site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = at;
  g_cosim_dirty_pump_site = 7;
  ctx->pc = at;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = saved_resume;
  g_cosim_dirty_pump_site = saved_site;
  ++g_slice_irq_taken;
  // A zero ctx->pc is no place to go on from, so *pc keeps the interrupted address and the event
  // is only counted.
  if (ctx->pc == 0 && at != 0)
    ++g_async_rfe_fire_count;
  else
    *pc = ctx->pc;
  return true;
}

// Cycles from the guest's true time to the next interrupt-relevant event.
// The devices give their distances from where they were last advanced; the
// cycles since then, including those translated code has charged but not
// yet folded into the clock, are already spent.
u32 event_distance() {
  // Worked example: clock 1000, batch 20 and devices synced at 900 give 120 spent; 30 more in the
  // local accumulator make 150. With the event 500 from the sync point, 350 remain. An event
  // already passed gives 0, not a wrapped large number.
  u64 spent = psx_cycle_count + g_psx_cyc_batch - s_devices_synced_cycle;
  if (g_psx_cyc_local_acc != nullptr) spent += *g_psx_cyc_local_acc;
  const u32 e = cycles_to_next_event();
  return e > spent ? static_cast<u32>(e - spent) : 0;
}

// Interprets from block_pc until control may go back to translated code, then leaves the address
// to continue from in ctx->pc. The result is always 1, which tells the caller that the block has
// been dealt with here.
int slice_run(CPUState* ctx, u32 block_pc, bool entry_deliverable) {
  ++g_slice_fired;
  // While g_precise_mode is set, psx_slice_block_impl declines, so a slice cannot start another
  // one inside itself.
  const s32 saved_precise = g_precise_mode;
  const s32 saved_active = g_dirty_interp_active;
  const s32 saved_phase = g_exec_phase;
  g_precise_mode = 1;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  u32 pc = block_pc;
  g_slice_entry_deliverable = entry_deliverable ? 1 : 0;
  g_slice_last_block = block_pc;
  g_slice_last_first_pc = pc;
  g_slice_last_first_insn = fetch_word(pc & kPhysMask);
  g_slice_last_committed = 0;
  g_slice_exit_want = 0;

  bool taken = false;
  u32 reason = kSliceExitNone, iter = 0;
  for (;; ++iter) {
    if (iter >= kSliceIterCap) {
      reason = kSliceExitIterCap;
      break;
    }
    // Matters for an interrupt already due at block_pc, before its first instruction; later
    // addresses have been tested at the foot of the loop. Once one interrupt is taken, this slice
    // takes no more.
    if (!taken && slice_take_irq(ctx, &pc)) {
      if (resumable_point(pc)) {
        reason = kSliceExitResumable;
        g_slice_exit_want = 1;
        break;
      }
      taken = true;
    }
    u32 next = pc + 4;
    g_unsupported_seen = 0;
    const int res = exec_one_fetched(ctx, pc, fetch_word(pc & kPhysMask), &next);
    ++g_dirty_ram_insns_run;
    if (g_unsupported_seen) {
      // The instruction did not run: translated code or the dispatcher
      // takes it from its own pc.
      g_unsupported_seen = 0;
      reason = kSliceExitUnsupported;
      break;
    }
    // A result of 0 means execution fell through to next; otherwise the instruction moved control
    // and left its target in ctx->pc.
    pc = res == 0 ? next : ctx->pc;
    if (g_psx_call_bail) {
      reason = kSliceExitBail;
      break;
    }
    if (!taken && slice_take_irq(ctx, &pc)) taken = true;
    // Straight-line code does not end a slice, even where it runs onto a function entry: a control
    // transfer or a taken interrupt has to come first. If the address is then not resumable,
    // interpretation goes on until one is.
    if ((taken || res != 0) && resumable_point(pc)) {
      reason = kSliceExitResumable;
      g_slice_exit_want = 1;
      break;
    }
  }

  ctx->pc = pc;
  const bool in_text = psx_game_address_in_text(pc) != 0;
  const bool dirty = dirty_ram_is_dirty(pc & kPhysMask) != 0;
  g_slice_exit_pc = pc;
  g_slice_exit_reason = reason;
  g_slice_exit_iter = iter;
  g_slice_exit_in_text = in_text;
  g_slice_exit_dirty = dirty;
  // The same condition as resumable_point, spelled out so the diagnostics show each part, also for
  // exits caused by a bail, the cap or an unsupported instruction.
  g_slice_exit_dispatchable = !(in_text && !dirty) || psx_game_is_function_entry(pc);
  g_precise_mode = saved_precise;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}

// ---- Trace ----

struct LsRecord {
  u8 kind;  // 0 read, 1 write
  u8 width;
  u32 address;
  u32 value;
};

// Allocated on first use and kept for good; the checks and the shadow reuse it, so a new recording
// overwrites the previous one.
LsRecord* s_ls_trace = nullptr;  // kTraceCap records once armed
u32 s_ls_trace_n = 0;
u32 s_ls_trace_idx = 0;
s32 s_ls_overflow = 0;
s32 s_ls_mismatch = 0;
u32 s_ls_m_kind = 0, s_ls_m_pc = 0, s_ls_m_addr = 0, s_ls_m_exp = 0, s_ls_m_act = 0;
u32 s_ls_cur_pc = 0;
s32 s_ls_replay_done = 0;
s32 s_ls_shadow_owner = 0;
s32 s_ls_shadow_saw_exception = 0;

bool trace_ready() {
  if (s_ls_trace == nullptr) s_ls_trace = new (std::nothrow) LsRecord[kTraceCap];
  return s_ls_trace != nullptr;
}

void trace_clear() {
  s_ls_trace_n = 0;
  s_ls_trace_idx = 0;
  s_ls_overflow = 0;
  s_ls_mismatch = 0;
  s_ls_replay_done = 0;
}

// A full buffer drops the access and sets the overflow flag. The function check and the shadow
// then refuse the trace, as a replay would run out of records early.
void trace_append(u8 kind, u32 address, u32 width, u32 value) {
  if (s_ls_trace == nullptr || s_ls_trace_n >= kTraceCap) {
    s_ls_overflow = 1;
    return;
  }
  s_ls_trace[s_ls_trace_n++] = LsRecord{kind, static_cast<u8>(width), address, value};
}

// Only the first mismatch is kept, since later ones usually follow from it. Callers store
// s_ls_m_addr themselves beforehand, under the same test of the flag.
void mismatch(u32 kind, u32 expected, u32 actual) {
  if (s_ls_mismatch) return;
  s_ls_mismatch = 1;
  s_ls_m_kind = kind;
  s_ls_m_pc = s_ls_cur_pc;
  s_ls_m_exp = expected;
  s_ls_m_act = actual;
}

// ---- Block- and function-level checks ----

u32 s_ls_frame_lo = 0, s_ls_frame_hi = 0;
s32 s_ls_record_only = 0;
// Set while a block is being recorded from s_ls_R0; the next leader ends that recording.
s32 s_ls_prev_valid = 0;
u32 s_ls_block = 0;
CPUState s_ls_R0;

struct LsDiv {
  u32 found, kind, frame, block, pc, addr, interp_expected, compiled_actual;
  s32 reg;
  u64 blocks_checked;
};
LsDiv s_ls_div{};
u32 s_ls_div_idx = 0;
LsRecord s_ls_div_trace[kDivTrace];
u32 s_ls_div_trace_n = 0;

// s_lsf_active spans a dispatched function from enter to exit, while s_lsf_recording is set only
// at the first leader inside it, where the snapshot is taken.
u32 s_lsf_frame_lo = 0, s_lsf_frame_hi = 0;
s32 s_lsf_record_only = 0, s_lsf_active = 0, s_lsf_recording = 0, s_lsf_saw_irq = 0;
u32 s_lsf_dispatch_entry = 0, s_lsf_entry = 0, s_lsf_frame = 0;
CPUState s_lsf_R0;

struct LsfDiv {
  u32 found, kind, frame, entry, pc, addr, interp_expected, compiled_actual;
  s32 reg;
  u64 segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict,
      skipped_disabled;
  u32 trace_ops, replay_ops, steps;
};
LsfDiv s_lsf_div{};
u32 s_lsf_div_idx = 0;
LsRecord s_lsf_div_trace[kDivTrace];
u32 s_lsf_div_trace_n = 0;

// Indexed by the kind stored in a divergence, so the order must match the enums below.
const char* const kBlockKinds[] = {"none",      "reg",        "hi",
                                   "lo",        "write-val",  "read-addr",
                                   "write-addr", "trace-exhausted", "compiled-extra-ops",
                                   "path-cap"};
const char* const kFuncKinds[] = {"none",       "gpr",        "hi",           "lo",
                                  "pc",         "write-val",  "read-addr",    "write-addr",
                                  "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

// The numbering differs from the function check's: a wrong written value is 4 here and 5 there,
// hence the separate translations of the hooks' kinds 1 to 3.
enum : u32 { kBkWriteVal = 4, kBkReadAddr = 5, kBkWriteAddr = 6, kBkExhausted = 7 };
enum : u32 {
  kFkGpr = 1, kFkHi, kFkLo, kFkPc, kFkWriteVal, kFkReadAddr, kFkWriteAddr, kFkExhausted,
  kFkLeftover, kFkPathCap, kFkUnsupported
};

u32 frame_now() { return static_cast<u32>(s_frame_count); }

// Copies from the start of the trace, not from around the divergence: with an index of 60, the
// copy still holds records 0 to 47.
void copy_div_trace(LsRecord* out, u32* n) {
  *n = s_ls_trace_n < kDivTrace ? s_ls_trace_n : kDivTrace;
  if (*n) std::memcpy(out, s_ls_trace, *n * sizeof(LsRecord));
}

// Unsupported-instruction report, kept across a replay.
struct UnsupportedReport {
  int seen;
  u32 pc, insn;
  const char* reason;
};
// A replay step clears and may set the interpreter's report, so both replays save it first to keep
// what the live run had noted.
UnsupportedReport save_unsupported() {
  return UnsupportedReport{g_unsupported_seen, g_unsupported_pc, g_unsupported_insn,
                           g_unsupported_reason};
}
void restore_unsupported(const UnsupportedReport& r) {
  g_unsupported_seen = r.seen;
  g_unsupported_pc = r.pc;
  g_unsupported_insn = r.insn;
  g_unsupported_reason = r.reason;
}

// One replay step on the snapshot copy; false when the step could not run.
bool replay_step(CPUState* st, u32* pc, int* transfer) {
  // Noted before the instruction runs, so that a mismatch raised in a bus hook can name the
  // instruction behind it.
  s_ls_cur_pc = *pc;
  u32 next = *pc + 4;
  g_unsupported_seen = 0;
  const int res = exec_one_fetched(st, *pc, fetch_word(*pc & kPhysMask), &next);
  if (g_unsupported_seen) return false;
  *transfer = res;
  *pc = res == 0 ? next : st->pc;
  return true;
}

// Rewinds the read position but keeps the records and their count, which are what the replay is
// compared with.
void enter_replay() {
  s_ls_trace_idx = 0;
  s_ls_mismatch = 0;
  s_ls_replay_done = 0;
  g_ls_replay_active = 1;
  g_ls_mode = 2;
}
void leave_replay() {
  g_ls_mode = 0;
  g_ls_replay_active = 0;
}

// Replays the block just finished, from its snapshot up to next_leader or the first control
// transfer. Only bus accesses are judged: registers are not compared, and running out of records
// merely ends the replay.
void block_replay(u32 next_leader) {
  const UnsupportedReport saved = save_unsupported();
  CPUState st = s_ls_R0;
  // s_ls_block is a physical address, so block 0x12340 is replayed from 0x80012340.
  u32 pc = s_ls_block | 0x80000000u;
  enter_replay();
  for (u32 i = 0; i < kBlockReplayCap; ++i) {
    int transfer = 0;
    if (!replay_step(&st, &pc, &transfer)) break;
    if (s_ls_mismatch || s_ls_replay_done || transfer) break;
    // Compared without segment bits, because the leader's address may come in another form than
    // the replay's pc.
    if ((pc & kPhysMask) == (next_leader & kPhysMask)) break;
  }
  leave_replay();
  ++s_ls_div.blocks_checked;
  restore_unsupported(saved);
  if (!s_ls_mismatch || s_ls_div.found) return;
  static const u32 by_kind[4] = {kBkExhausted, kBkReadAddr, kBkWriteAddr, kBkWriteVal};
  s_ls_div.found = 1;
  s_ls_div.kind = s_ls_m_kind <= 3 ? by_kind[s_ls_m_kind] : kBkExhausted;
  s_ls_div.frame = frame_now();
  s_ls_div.block = s_ls_block;
  s_ls_div.pc = s_ls_m_pc;
  s_ls_div.addr = s_ls_m_addr;
  s_ls_div.interp_expected = s_ls_m_exp;
  s_ls_div.compiled_actual = s_ls_m_act;
  s_ls_div.reg = 0;
  s_ls_div_idx = s_ls_trace_idx;
  copy_div_trace(s_ls_div_trace, &s_ls_div_trace_n);
}

// Latches the first divergence; from then on ls_func_enter starts no further segments. Expected
// values come from the interpreter, actual ones from translated code.
void lsf_diverge(u32 kind, u32 pc, u32 addr, u32 expected, u32 actual, s32 reg, u32 steps) {
  if (s_lsf_div.found) return;
  s_lsf_div.found = 1;
  s_lsf_div.kind = kind;
  s_lsf_div.frame = s_lsf_frame;
  s_lsf_div.entry = s_lsf_entry;
  s_lsf_div.pc = pc;
  s_lsf_div.addr = addr;
  s_lsf_div.interp_expected = expected;
  s_lsf_div.compiled_actual = actual;
  s_lsf_div.reg = reg;
  s_lsf_div.trace_ops = s_ls_trace_n;
  s_lsf_div.replay_ops = s_ls_trace_idx;
  s_lsf_div.steps = steps;
  s_lsf_div_idx = s_ls_trace_idx;
  copy_div_trace(s_lsf_div_trace, &s_lsf_div_trace_n);
}

// Replays a whole function segment from the snapshot and compares the outcome with the live state
// in after. The replay works on a copy, so the guest's registers stay untouched.
void lsf_replay_and_compare(const CPUState* after) {
  const UnsupportedReport saved = save_unsupported();
  const u32 saved_func = g_debug_current_func_addr;
  const u32 saved_store_pc = g_debug_last_store_pc;
  CPUState st = s_lsf_R0;
  u32 pc = s_lsf_entry;
  const u32 want_pc = after->pc;
  u32 steps = 0;
  bool path_cap = false, unsupported = false;
  enter_replay();
  for (;;) {
    if (steps > 0 && want_pc != 0 && want_pc < 0x1FFFFFFFu && pc == want_pc &&
        s_ls_trace_idx == s_ls_trace_n)
      break;
    if (s_ls_mismatch || s_ls_replay_done) break;
    if (steps >= kFuncReplayCap) {
      path_cap = true;
      break;
    }
    int transfer = 0;
    if (!replay_step(&st, &pc, &transfer)) {
      unsupported = true;
      break;
    }
    ++steps;
  }
  leave_replay();
  restore_unsupported(saved);
  g_debug_current_func_addr = saved_func;
  g_debug_last_store_pc = saved_store_pc;
  ++s_lsf_div.segments_checked;
  // The order matters: each early stop leaves the replay halfway through, where comparing pc or
  // registers would say nothing. They are compared only when the replay ended at the same pc with
  // every record used.
  if (path_cap) {
    lsf_diverge(kFkPathCap, pc, 0, 0, 0, 0, steps);
  } else if (unsupported) {
    lsf_diverge(kFkUnsupported, pc, 0, 0, 0, 0, steps);
  } else if (s_ls_mismatch) {
    const u32 kind = s_ls_m_kind == 3   ? kFkWriteVal
                     : s_ls_m_kind == 1 ? kFkReadAddr
                     : s_ls_m_kind == 2 ? kFkWriteAddr
                                        : kFkExhausted;
    lsf_diverge(kind, s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act, 0, steps);
  } else if (s_ls_replay_done) {
    lsf_diverge(kFkExhausted, pc, 0, s_ls_trace_n, s_ls_trace_idx, 0, steps);
  } else if (s_ls_trace_idx == s_ls_trace_n && pc == want_pc) {
    // Register 0 is hardwired to zero, so the comparison starts at 1. The first differing register
    // is reported, and hi and lo only if all of these agree.
    for (u32 r = 1; r < 32; ++r)
      if (st.gpr[r] != after->gpr[r]) {
        lsf_diverge(kFkGpr, pc, 0, st.gpr[r], after->gpr[r], static_cast<s32>(r), steps);
        return;
      }
    if (st.hi != after->hi)
      lsf_diverge(kFkHi, pc, 0, st.hi, after->hi, 0, steps);
    else if (st.lo != after->lo)
      lsf_diverge(kFkLo, pc, 0, st.lo, after->lo, 0, steps);
  } else if (pc != want_pc) {
    lsf_diverge(kFkPc, pc, 0, pc, want_pc, 0, steps);
  } else {
    lsf_diverge(kFkLeftover, pc, 0, s_ls_trace_n, s_ls_trace_idx, 0, steps);
  }
}

// ---- JSON ----

void json_trace(platform::TextBuf& t, const LsRecord* recs, u32 n) {
  t.add_cut(",\"trace\":[");
  for (u32 i = 0; i < n; ++i) {
    // One entry takes about 23 characters, as in a comma and "W4:80010000=00000001", so stopping
    // here leaves room for the closing brackets. They also close the object the caller opened.
    if (t.room() < 48) break;
    t.add_cut("%s\"%c%u:%08X=%08X\"", i ? "," : "", recs[i].kind ? 'W' : 'R', recs[i].width,
              recs[i].address, recs[i].value);
  }
  t.add_cut("]}");
}

}  // namespace

int psx_precise_slice_init_from_env() {
  const char* v = std::getenv("PSX_PRECISE_SLICE");
  // Only the first character counts: "1" and "10" switch slicing on; unset, empty or "yes" leaves
  // it off.
  g_psx_precise_slice = (v != nullptr && v[0] == '1') ? 1 : 0;
  return g_psx_precise_slice;
}

void psx_precise_slice_reset_for_tests() {
  s_slice_always = -1;
  s_slice_margin = -1;
}

// Returns 0 when translated code may run the block itself, and 1 when a slice has run and ctx->pc
// tells where to go on.
int psx_slice_block_impl(CPUState* ctx, u32 pc, u32 n, u32 force) {
  if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception()) return 0;
  if (s_slice_always < 0) {
    const char* v = std::getenv("PSX_PRECISE_ALWAYS");
    s_slice_always = (v != nullptr && v[0] == '1') ? 1 : 0;
  }
  if (s_slice_margin < 0) {
    const char* v = std::getenv("PSX_PRECISE_MARGIN");
    const long m = (v != nullptr && *v) ? std::strtol(v, nullptr, 10) : 0;
    // Text without a number and negative numbers give 0; larger values are clamped to 0x7FFFFFFF.
    s_slice_margin = m > 0 ? (m > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<s32>(m)) : 0;
  }
  if (irq_pending(ctx) && sr_deliverable(ctx)) return slice_run(ctx, pc, true);
  // Summed in 64 bits so a large margin cannot wrap. With margin 0 and the event 40 cycles away, a
  // block of 39 runs translated and one of 40 is sliced.
  const u64 f = static_cast<u64>(static_cast<u32>(s_slice_margin)) + n;
  if (s_slice_always || force || f > 0xFFFFFFFFu || f >= event_distance())
    return slice_run(ctx, pc, false);
  return 0;
}

// ---- Bus hooks ----

u32 ls_read_hook(u32 address, u32 width, u32 value) {
  // While recording, the value passes through unchanged. While replaying, the recorded value is
  // returned, so the interpreter sees what translated code saw even if memory or a device has
  // changed since.
  if (g_ls_mode == 1) {
    trace_append(0, address, width, value);
    return value;
  }
  if (g_ls_mode != 2) return value;
  // The replay asks for more accesses than were recorded. This sets its own flag, not a mismatch,
  // and the replay loops stop on it.
  if (s_ls_trace_idx >= s_ls_trace_n) {
    s_ls_replay_done = 1;
    return 0;
  }
  const LsRecord& r = s_ls_trace[s_ls_trace_idx];
  if (r.kind == 0 && r.width == width && r.address == address) {
    ++s_ls_trace_idx;
    return r.value;
  }
  // Expected and actual carry addresses here, and they can be equal: a word read against a
  // recorded halfword read at the same address fails on width alone.
  if (!s_ls_mismatch) s_ls_m_addr = address;
  mismatch(1, address, r.address);
  return 0;
}

void ls_write_hook(u32 address, u32 width, u32 value) {
  if (g_ls_mode == 1) {
    trace_append(1, address, width, value);
    return;
  }
  if (g_ls_mode != 2) return;
  if (s_ls_trace_idx >= s_ls_trace_n) {
    s_ls_replay_done = 1;
    return;
  }
  const LsRecord& r = s_ls_trace[s_ls_trace_idx];
  if (r.kind == 1 && r.width == width && r.address == address) {
    // The access itself matched, so only the value is reported and the position still moves on.
    if (r.value != value) {
      if (!s_ls_mismatch) s_ls_m_addr = address;
      mismatch(3, value, r.value);
    }
    ++s_ls_trace_idx;
    return;
  }
  if (!s_ls_mismatch) s_ls_m_addr = address;
  mismatch(2, address, r.address);
}

void ls_note_exception_entry() {
  // A handler's accesses land in the trace too, but the function replay runs no handler. That
  // segment is therefore dropped at exit, while the shadow passes the flag to its caller.
  if (s_lsf_active) s_lsf_saw_irq = 1;
  if (s_ls_shadow_owner == 1) s_ls_shadow_saw_exception = 1;
}

// ---- Shadow ----

int ls_shadow_record_begin() {
  // Fails while any other user holds the trace, including a block recording still waiting for its
  // next leader. Owner 1 means recording, owner 2 replaying.
  if (s_ls_shadow_owner || g_ls_mode || g_ls_replay_active || s_lsf_active || s_ls_prev_valid)
    return 0;
  if (!trace_ready()) return 0;
  trace_clear();
  s_ls_shadow_saw_exception = 0;
  s_ls_shadow_owner = 1;
  g_ls_mode = 1;
  return 1;
}

// Ends the recording and leaves the trace in place for ls_shadow_replay_begin. The outputs are
// filled even when overflow makes the result 0; without a recording they are left alone.
int ls_shadow_record_end(u32* count, int* saw_exception) {
  if (s_ls_shadow_owner != 1) return 0;
  g_ls_mode = 0;
  s_ls_shadow_owner = 0;
  if (count) *count = s_ls_trace_n;
  if (saw_exception) *saw_exception = s_ls_shadow_saw_exception;
  return s_ls_overflow ? 0 : 1;
}

// The caller runs the interpreter between this call and ls_shadow_replay_end; the hooks do the
// comparing meanwhile.
int ls_shadow_replay_begin() {
  if (s_ls_shadow_owner || g_ls_mode || g_ls_replay_active || s_ls_overflow || !s_ls_trace)
    return 0;
  s_ls_shadow_owner = 2;
  enter_replay();
  return 1;
}

int ls_shadow_replay_end(u32* position, u32* kind, u32* pc, u32* address, u32* expected,
                         u32* actual) {
  // Success needs every record used and none missing. A failure with kind 0 is a difference in
  // count: with 5 records, position 3 means the replay made too few accesses, position 5 that it
  // wanted a sixth.
  const int ok = !s_ls_mismatch && !s_ls_replay_done && s_ls_trace_idx == s_ls_trace_n;
  leave_replay();
  s_ls_shadow_owner = 0;
  if (position) *position = s_ls_trace_idx;
  if (kind) *kind = s_ls_mismatch ? s_ls_m_kind : 0;
  if (pc) *pc = s_ls_mismatch ? s_ls_m_pc : 0;
  if (address) *address = s_ls_mismatch ? s_ls_m_addr : 0;
  if (expected) *expected = s_ls_mismatch ? s_ls_m_exp : 0;
  if (actual) *actual = s_ls_mismatch ? s_ls_m_act : 0;
  return ok;
}

// Gives the trace up from either phase; its records remain but are not evaluated.
void ls_shadow_abort() {
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  s_ls_shadow_owner = 0;
  s_ls_shadow_saw_exception = 0;
}

// Counted so that begin and end pairs may nest; a surplus end leaves the counter at 0.
void ls_suppress_begin() { ++g_ls_suppress_record; }
void ls_suppress_end() {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// ---- Block-level check ----

void ls_set_window(u32 lo, u32 hi) {
  // Both ends are inclusive, and an upper end of 0 switches the check off.
  s_ls_frame_lo = lo;
  s_ls_frame_hi = hi;
}
void ls_set_record_only(int on) { s_ls_record_only = on ? 1 : 0; }

// Marks the start of a block. For the block check one call both ends the previous block and starts
// recording this one; inside an active function segment it only serves the function check.
void ls_at_leader(u32 a, CPUState* state) {
  if (s_lsf_active) {
    // Only the first leader after ls_func_enter takes the snapshot; later ones fall out here, so
    // the trace runs on across blocks until ls_func_exit.
    if (s_lsf_recording || s_lsf_div.found || g_ls_mode || !state || !trace_ready()) return;
    s_lsf_R0 = *state;
    trace_clear();
    s_lsf_entry = a | 0x80000000u;
    s_lsf_recording = 1;
    g_ls_mode = 1;
    return;
  }
  if (s_ls_frame_hi == 0 || s_ls_div.found || !state || g_ls_mode == 2 || g_ls_dirty_observe)
    return;
  const u32 frame = frame_now();
  if (frame < s_ls_frame_lo || frame > s_ls_frame_hi) {
    // Outside the window a block still being recorded is dropped unchecked.
    if (s_ls_prev_valid) {
      g_ls_mode = 0;
      s_ls_prev_valid = 0;
    }
    return;
  }
  // Recording goes off before the replay, which would otherwise append to the trace it reads. In
  // record-only mode the block is counted but not compared.
  if (s_ls_prev_valid && g_ls_mode == 1) {
    g_ls_mode = 0;
    s_ls_prev_valid = 0;
    if (s_ls_record_only)
      ++s_ls_div.blocks_checked;
    else
      block_replay(a);
    if (s_ls_div.found) return;
  }
  const u32 phys = a & kPhysMask;
  // Limits the check to main RAM above its first 64 KB; a block elsewhere is not recorded, though
  // reaching it still ends the one before.
  if (phys >= 0x10000 && phys <= 0x1FFFFF && trace_ready()) {
    s_ls_R0 = *state;
    trace_clear();
    s_ls_block = phys;
    s_ls_prev_valid = 1;
    g_ls_mode = 1;
  }
}

// ---- Function-level check ----

void ls_func_set_window(u32 lo, u32 hi) {
  s_lsf_frame_lo = lo;
  s_lsf_frame_hi = hi;
}
void ls_func_set_record_only(int on) { s_lsf_record_only = on ? 1 : 0; }

void ls_func_enter(u32 a, CPUState* state) {
  if (s_lsf_frame_hi == 0 || s_lsf_div.found || !state) return;
  // Segments do not nest: a call dispatched within an active one is counted as a conflict and not
  // checked itself.
  if (g_ls_replay_active || g_ls_mode || s_lsf_active) {
    ++s_lsf_div.skipped_conflict;
    return;
  }
  if (psx_get_in_exception()) {
    ++s_lsf_div.skipped_irq;
    return;
  }
  // Arms the check only. The snapshot waits for the first leader, because registers and bus
  // accesses must start from the same point.
  const u32 frame = frame_now();
  const u32 phys = a & kPhysMask;
  if (frame >= s_lsf_frame_lo && frame <= s_lsf_frame_hi && phys >= 0x10000 && phys <= 0x1FFFFF) {
    s_lsf_active = 1;
    s_lsf_dispatch_entry = a;
    s_lsf_frame = frame;
    s_lsf_saw_irq = 0;
    s_lsf_recording = 0;
    return;
  }
  ++s_lsf_div.skipped_disabled;
}

// Ends the active segment and either replays it or counts why it was skipped. Calls with no active
// segment do nothing.
void ls_func_exit(u32 a, CPUState* state, int result) {
  if (!s_lsf_active) return;
  g_ls_mode = 0;
  s_lsf_active = 0;
  // An inner dispatch ending first gives up the outer segment: enter 0x80012000, enter 0x80013000,
  // exit 0x80013000 counts two conflicts, and the last exit finds nothing active.
  if (a != s_lsf_dispatch_entry) {
    ++s_lsf_div.skipped_conflict;
    s_lsf_recording = 0;
    return;
  }
  const bool recorded = s_lsf_recording != 0;
  s_lsf_recording = 0;
  // Tested first because the overflow flag belongs to this segment only if a leader cleared the
  // trace for it. A zero result also counts as unhandled.
  if (!recorded || result == 0 || !state)
    ++s_lsf_div.skipped_unhandled;
  else if (s_lsf_saw_irq)
    ++s_lsf_div.skipped_irq;
  else if (s_ls_overflow)
    ++s_lsf_div.skipped_overflow;
  else if (s_lsf_record_only)
    ++s_lsf_div.segments_checked;
  else
    lsf_replay_and_compare(state);
}

int ls_get_diverge_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const LsDiv& d = s_ls_div;
  // Leaves the object open; json_trace adds the records and closes it.
  t.add_cut(
      "{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\","
      "\"addr\":\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\","
      "\"reg\":%d,\"blocks_checked\":%llu,\"window\":[%u,%u],\"div_idx\":%u",
      d.found, d.kind < 10 ? kBlockKinds[d.kind] : "none", d.frame, d.block, d.pc, d.addr,
      d.interp_expected, d.compiled_actual, d.reg,
      static_cast<unsigned long long>(d.blocks_checked), s_ls_frame_lo, s_ls_frame_hi,
      s_ls_div_idx);
  json_trace(t, s_ls_div_trace, s_ls_div_trace_n);
  return static_cast<int>(t.size());
}

int ls_get_func_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const LsfDiv& d = s_lsf_div;
  using ull = unsigned long long;
  t.add_cut(
      "{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\","
      "\"addr\":\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\","
      "\"reg\":%d,\"segments_checked\":%llu,\"skipped_irq\":%llu,\"skipped_overflow\":%llu,"
      "\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,\"skipped_disabled\":%llu,"
      "\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%u",
      d.found, d.kind < 12 ? kFuncKinds[d.kind] : "none", d.frame, d.entry, d.pc, d.addr,
      d.interp_expected, d.compiled_actual, d.reg, static_cast<ull>(d.segments_checked),
      static_cast<ull>(d.skipped_irq), static_cast<ull>(d.skipped_overflow),
      static_cast<ull>(d.skipped_unhandled), static_cast<ull>(d.skipped_conflict),
      static_cast<ull>(d.skipped_disabled), s_lsf_frame_lo, s_lsf_frame_hi, d.trace_ops,
      d.replay_ops, d.steps, s_lsf_div_idx);
  json_trace(t, s_lsf_div_trace, s_lsf_div_trace_n);
  return static_cast<int>(t.size());
}

// Drops any recording first, then both windows, the latched divergences and the cached environment
// settings. The trace buffer stays allocated and the g_slice_ counters keep their values.
void ls_reset_for_tests() {
  ls_shadow_abort();
  trace_clear();
  g_ls_suppress_record = 0;
  g_precise_mode = 0;
  s_ls_frame_lo = s_ls_frame_hi = 0;
  s_ls_record_only = 0;
  s_ls_prev_valid = 0;
  s_ls_div = LsDiv{};
  s_ls_div_idx = s_ls_div_trace_n = 0;
  s_lsf_frame_lo = s_lsf_frame_hi = 0;
  s_lsf_record_only = s_lsf_active = s_lsf_recording = s_lsf_saw_irq = 0;
  s_lsf_div = LsfDiv{};
  s_lsf_div_idx = s_lsf_div_trace_n = 0;
  psx_precise_slice_reset_for_tests();
}
