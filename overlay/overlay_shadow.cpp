// Shadow diff: a call run interpreted for real, then natively in a sandbox
// replay, compared field by field; a diverging function leaves native
// service for good. Also the escape clean-up, the fingerprint log and the
// JSON dumps the debug server reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "diag/debug_server.h"
#include "disc/crc32.h"
#include "geometry/gte_precision.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"

namespace {

// One divergence. kind is the code from compare (1 to 15), 16 when the replay could not be set up
// or failed, or 18 for a scheduler bail. native and interp hold the differing field, whatever its
// kind. hi and lo are only flags that those registers differ, and both cycle counts are relative
// to the start of the call.
struct ShadowRecord {
  u64 seq;
  u32 addr;
  int kind, index, reg;
  u32 native, interp;
  int hi, lo;
  u64 cycle_native, cycle_interp;
  u32 trace_ops, replay_ops;
  u32 trace_kind, trace_pc, trace_addr, trace_expected, trace_actual;
};
// Allocated at the first divergence, so the pointer stays null exactly as long as no record has
// been stored.
constexpr int kMaxRecords = 512;
ShadowRecord* s_sdiv = nullptr;
int s_nsdiv = 0;

// Full register sets of the first divergence only; later ones leave it alone until the test reset
// clears it.
struct Detail {
  int captured;
  u32 addr;
  u32 native[32], interp[32];
  u32 hi_n, hi_i, lo_n, lo_i;
} s_detail;

// Values a shadow run changes and puts back.
struct Saved {
  int irq_suppress, native_exec;
  s32 mmio_watch, exec_phase, call_bail;
  u32 func_addr, irq_calls;
  u64 irq_suppressed;
} s_saved;

// in and out hold the 32 general registers, then hi at 32 and lo at 33.
struct FpRecord {
  u64 seq, cycle;
  u32 addr, in_crc, out_crc;
  int native;
  u32 in[34], out[34];
};
// Must stay a power of two, because slots are picked by masking the sequence number with kFpRing -
// 1.
constexpr u32 kFpRing = 65536;
FpRecord* s_fp = nullptr;
u64 s_fp_seq = 0;

void save_state() {
  // The values are matched to Saved by position, so this list and the fields of Saved must keep
  // the same order.
  s_saved = {g_ovl.irq_suppress, g_ovl.native_exec, g_shadow_mmio_watch, g_exec_phase,
             g_psx_call_bail, g_debug_current_func_addr, g_ovl.irq_calls, g_ovl.irq_suppressed_total};
}

// The part that has to be undone as soon as a replay ends or fails to start. The other saved
// values are still needed until the verdict is reached.
void restore_debug_and_counters() {
  g_debug_current_func_addr = s_saved.func_addr;
  g_ovl.irq_calls = s_saved.irq_calls;
  g_ovl.irq_suppressed_total = s_saved.irq_suppressed;
  g_psx_call_bail = s_saved.call_bail;
}

// Used on the escape path, where a long jump skipped the assignments that normally put these
// values back one by one.
void restore_all() {
  restore_debug_and_counters();
  g_ovl.irq_suppress = s_saved.irq_suppress;
  g_ovl.native_exec = s_saved.native_exec;
  g_shadow_mmio_watch = s_saved.mmio_watch;
  g_exec_phase = s_saved.exec_phase;
}

// A linear scan, run only on a divergence; it backs the limit of 16 records per entry address.
int per_entry_records(u32 addr) {
  int n = 0;
  for (int i = 0; i < s_nsdiv; ++i) n += s_sdiv[i].addr == addr;
  return n;
}

// First differing field: kind, index, native value, interpreted value.
int compare(const CPUState& n, const CPUState& i, u64 end_n, u64 end_i, int* index, u32* vn,
            u32* vi) {
  *index = -1;
  // Returns k on a difference and 0 otherwise, so the chains below stop at the first differing
  // field and leave its values in the outputs.
  auto diff = [&](u32 a, u32 b, int k, int idx) {
    if (a == b) return 0;
    *vn = a;
    *vi = b;
    *index = idx;
    return k;
  };
  int k;
  if ((k = diff(n.pc, i.pc, 1, -1))) return k;
  for (int r = 0; r < 32; ++r)
    if ((k = diff(n.gpr[r], i.gpr[r], 2, r))) return k;
  if ((k = diff(n.hi, i.hi, 3, -1)) || (k = diff(n.lo, i.lo, 4, -1))) return k;
  for (int r = 0; r < 32; ++r)
    if ((k = diff(n.cop0[r], i.cop0[r], 5, r))) return k;
  for (int r = 0; r < 32; ++r)
    if ((k = diff(n.gte_data[r], i.gte_data[r], 6, r))) return k;
  for (int r = 0; r < 32; ++r)
    if ((k = diff(n.gte_ctrl[r], i.gte_ctrl[r], 7, r))) return k;
  // The cast compares and reports only the low halves; the second test catches a difference above
  // bit 31. For 0x100000005 against 0x5 the low halves agree, so kind is 8 while *vn and *vi keep
  // the caller's zeros.
  if ((k = diff(static_cast<u32>(n.muldiv_ready_cycle), static_cast<u32>(i.muldiv_ready_cycle), 8, -1)) ||
      (n.muldiv_ready_cycle != i.muldiv_ready_cycle && (k = 8)))
    return k;
  if ((k = diff(static_cast<u32>(n.gte_ready_cycle), static_cast<u32>(i.gte_ready_cycle), 9, -1)) ||
      (n.gte_ready_cycle != i.gte_ready_cycle && (k = 9)))
    return k;
  for (int r = 0; r < 33; ++r)
    if ((k = diff(n.reg_credit[r], i.reg_credit[r], 10, r))) return k;
  if ((k = diff(n.credit_index, i.credit_index, 11, -1)) ||
      (k = diff(n.prev_load_target, i.prev_load_target, 12, -1)) ||
      (k = diff(n.pending_load_target, i.pending_load_target, 13, -1)) ||
      (k = diff(static_cast<u32>(n.load_latency), static_cast<u32>(i.load_latency), 14, -1)))
    return k;
  // Checked last, so kind 15 means every field above agreed and only the elapsed cycles differ.
  // The full counts go into the record, since *vn and *vi hold just the low 32 bits.
  if (end_n != end_i) {
    *vn = static_cast<u32>(end_n);
    *vi = static_cast<u32>(end_i);
    return 15;
  }
  return 0;
}

// Ends a shadow run that was left by a long jump. The candidate is blamed only if the jump came
// out of the native replay; an escape from the interpreted pass leaves its standing unchanged.
void shadow_escape_cleanup() {
  OverlayLoader& o = g_ovl;
  // shadow_cand is set only around the native replay, so it tells the two passes apart. It has to
  // be read before it is reset at the end.
  const int replaying = o.shadow_cand >= 0;
  if (replaying) {
    o.cand[o.shadow_cand].diff_passes = 0;
    o.cand[o.shadow_cand].interp_only = 1;
  }
  gte_replay_side_effects_end();
  psx_cycle_replay_end();
  psx_icache_shadow_abort();
  ls_shadow_abort();
  ++o.escapes;
  if (replaying) {
    ++o.escapes_native;
    gte_precision_speculative_end();
  }
  restore_all();
  o.in_shadow = 0;
  o.shadow_cand = -1;
}

}  // namespace

// The record arrays stay allocated and are filled again from the start.
void overlay_shadow_reset_for_tests() {
  s_nsdiv = 0;
  s_detail = Detail{};
  s_fp_seq = 0;
}

void overlay_shadow_init_env() {
  static platform::EnvSwitch s_diff{"PSX_OVERLAY_DIFF", platform::EnvRule::kSetNotZero};
  if (s_diff.on()) {
    g_ovl.diff_mode = 1;
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  const char* a = std::getenv("PSX_OVERLAY_DIFF_ADDR");
  if (a && *a) {
    // Base 0 accepts "0x80010000" as well as decimal, and a leading 0 means octal. Text that does
    // not parse gives 0, which selects every candidate.
    g_ovl.diff_addr = static_cast<u32>(std::strtoul(a, nullptr, 0));
    loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_ovl.diff_addr);
  }
}

int overlay_loader_set_diff_mode(int on) { return g_ovl.diff_mode = on ? 1 : 0; }

// Selects a candidate when the filter address is its entry, lies inside it, or is the entry of
// another candidate whose code overlaps it.
int cand_selected_for_diff(int ci) {
  // Drops the segment bits, so 0x80012340 and 0x00012340 name the same code.
  const u32 f = g_ovl.diff_addr & 0x1FFFFFFFu;
  if (f == 0) return 1;
  const OverlayCandidate& c = g_ovl.cand[ci];
  if (c.entry == f || cand_contains(c, f)) return 1;
  for (int j = overlay_cand_index_lookup(f); j >= 0; j = g_ovl.cand[j].next) {
    const OverlayCandidate& d = g_ovl.cand[j];
    // Ranges are half open: 0x1000 length 0x100 and 0x1100 length 0x100 only touch, since 0x1100 <
    // 0x1100 is false. The sums are 64-bit so a range near the top of the address space cannot
    // wrap.
    for (int r = 0; r < c.nranges; ++r)
      for (int q = 0; q < d.nranges; ++q)
        if (u64{c.start[r]} < u64{d.start[q]} + d.length[q] &&
            u64{d.start[q]} < u64{c.start[r]} + c.length[r])
          return 1;
  }
  return 0;
}

// Every frame between the dispatcher and here may be crossed by a long
// jump: only plain data lives on this stack.
int run_shadow_diff(CPUState* ctx, int ci, u32 address) {
  OverlayLoader& o = g_ovl;
  OverlayCandidate& c = o.cand[ci];
  o.in_shadow = 1;
  // Kept so that the escape fix-up can tell a jump that leaves this run from one that lands inside
  // it.
  o.shadow_epoch = psx_exception_setjmp_epoch();
  o.shadow_bail = 0;
  save_state();
  o.irq_suppress = 1;
  o.native_exec = 0;
  CPUState start;
  // Must be copied before the interpreter changes *ctx: it is the starting point of the native
  // replay.
  std::memcpy(&start, ctx, sizeof start);
  const u64 start_cycle = psx_get_cycle_count();
  const u32 ra = start.gpr[31];

  // The interpreted pass runs even if a recorder does not start, because the call itself still has
  // to happen; only the comparison is lost.
  const bool icache = psx_icache_shadow_record_begin() != 0;
  const bool recording = icache && ls_shadow_record_begin();
  u32 trace_ops = 0;
  int saw_exc = 0;
  ctx->pc = 0;
  dirty_ram_dispatch(ctx, address, ra);
  const bool rec_ok = recording && ls_shadow_record_end(&trace_ops, &saw_exc) != 0;
  if (recording) ++o.shadow_calls;
  const u64 end_interp = psx_get_cycle_count();
  // No complete recording, or an exception during it, means there is nothing to replay against.
  // The interpreted result stands and the candidate gains neither a pass nor a mark.
  if (!recording || !rec_ok || saw_exc) {
    ++o.shadow_skipped;
    if (recording && !rec_ok) ls_shadow_abort();
    psx_icache_shadow_abort();
    o.native_exec = s_saved.native_exec;
    o.in_shadow = 0;
    o.irq_suppress = s_saved.irq_suppress;
    return 1;
  }

  CPUState nat;
  std::memcpy(&nat, &start, sizeof nat);
  int kind = 0, index = -1;
  u32 vn = 0, vi = 0, replay_ops = 0, mk = 0, mpc = 0, maddr = 0, mexp = 0, mact = 0;
  u64 end_native = start_cycle;
  // Each sandbox part opens only if the one before it did. On failure just the opened ones are
  // closed, in reverse order, and the result is kind 16, which counts as a divergence like any
  // other.
  const int ls_ok = ls_shadow_replay_begin();
  const int ic_ok = ls_ok && psx_icache_shadow_replay_begin();
  const int cy_ok = ic_ok && psx_cycle_replay_begin(start_cycle);
  const int gte_owned = cy_ok ? gte_replay_side_effects_begin() : 0;
  if (!cy_ok) {
    if (ic_ok) psx_icache_shadow_replay_end();
    if (ls_ok) ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    psx_icache_shadow_abort();
    restore_debug_and_counters();
    kind = 16;
  } else {
    // From here until it is reset, an escape or a thread switch is charged to this candidate.
    o.shadow_cand = ci;
    overlay_call_handshake(c.fn, c.owner, &nat);
    // Native code can come back with pc set to where execution goes on, so the replay follows it
    // until pc is 0, a bail is raised or the return address is reached in any segment: 0x80010008
    // matches 0x00010008. The limit of 8192 steps ends a replay that never returns, and its state
    // is then compared as it stands.
    for (int steps = 0; nat.pc != 0 && !g_psx_call_bail && (nat.pc & 0x1FFFFFFFu) != (ra & 0x1FFFFFFFu) &&
                        steps < 8192;
         ++steps) {
      const u32 pc = nat.pc;
      // Cleared first, so a dispatched function that leaves pc alone ends the loop instead of
      // being run again.
      nat.pc = 0;
      const s32 phase = g_exec_phase;
      g_exec_phase = 3;
      psx_dispatch_call(&nat, pc, ra);
      g_exec_phase = phase;
    }
    o.shadow_cand = -1;
    if (gte_owned) gte_replay_side_effects_end();
    // Closing the cycle replay also yields the native end count, which compare sets against the
    // interpreter's.
    end_native = psx_cycle_replay_end();
    psx_icache_shadow_replay_end();
    const int rp_ok = ls_shadow_replay_end(&replay_ops, &mk, &mpc, &maddr, &mexp, &mact);
    psx_icache_shadow_abort();
    restore_debug_and_counters();
    if (!rp_ok) kind = 16;
  }
  // The fields are compared only if the replay followed the recording; otherwise kind 16 and the
  // trace values describe the mismatch.
  if (kind == 0) kind = compare(nat, *ctx, end_native, end_interp, &index, &vn, &vi);
  // A bail cut the native run short, so matching fields prove nothing and it still counts as a
  // divergence.
  if (kind == 0 && o.shadow_bail) kind = 18;
  if (kind == 0) {
    // Passes stop counting at 32, and one divergence sets them back to 0.
    if (c.diff_passes < 32) ++c.diff_passes;
  } else {
    ++o.divergences;
    c.diff_passes = 0;
    c.interp_only = 1;
    // Tests the bail itself, not kind, since a field difference may have set kind first. Only a
    // candidate in state 0 is taken off the valid count, so it is not subtracted twice.
    if (o.shadow_bail && c.state != 2) {
      if (c.state == 0 && o.valid > 0) --o.valid;
      c.state = 2;
      loader_log("blacklist shadow scheduler divergence 0x%08X", c.entry);
    }
    if (!s_detail.captured) {
      s_detail.captured = 1;
      s_detail.addr = c.entry;
      std::memcpy(s_detail.native, nat.gpr, sizeof s_detail.native);
      std::memcpy(s_detail.interp, ctx->gpr, sizeof s_detail.interp);
      s_detail.hi_n = nat.hi;
      s_detail.hi_i = ctx->hi;
      s_detail.lo_n = nat.lo;
      s_detail.lo_i = ctx->lo;
    }
    if (!s_sdiv) s_sdiv = new ShadowRecord[kMaxRecords]();
    // The limit per entry keeps one function that diverges on each call from filling all 512
    // records.
    if (s_nsdiv < kMaxRecords && per_entry_records(c.entry) < 16) {
      s_sdiv[s_nsdiv++] = {o.shadow_calls, c.entry, kind, index, kind == 2 ? index : -1, vn, vi,
                           nat.hi != ctx->hi, nat.lo != ctx->lo, end_native - start_cycle,
                           end_interp - start_cycle, trace_ops, replay_ops, mk, mpc, maddr, mexp, mact};
    }
  }
  o.native_exec = s_saved.native_exec;
  o.in_shadow = 0;
  o.irq_suppress = s_saved.irq_suppress;
  return 1;
}

// With a shadow run begun at epoch 5, a jump given epoch 5 or lower ends it, while one given 6
// leaves it running.
void overlay_loader_shadow_escape_fixup(u64 epoch) {
  if (OverlayFlush f = g_overlay_flush_pending_cycles) {
    // Cleared before the call, so the flush cannot be started a second time from within itself.
    g_overlay_flush_pending_cycles = nullptr;
    f();
  }
  if (g_ovl.in_shadow && g_ovl.shadow_epoch >= epoch) shadow_escape_cleanup();
}

// Takes no epoch: a scheduler escape ends whatever shadow run is active.
void overlay_loader_shadow_scheduler_escape_fixup() {
  if (OverlayFlush f = g_overlay_flush_pending_cycles) {
    g_overlay_flush_pending_cycles = nullptr;
    f();
  }
  if (g_ovl.in_shadow) shadow_escape_cleanup();
}

// Acts only during the native replay and returns 0 otherwise. g_psx_call_bail stops the replay
// loop but is restored afterwards, so shadow_bail carries the fact on to the verdict.
int overlay_loader_shadow_native_thread_switch_bail() {
  if (!g_ovl.in_shadow || g_ovl.shadow_cand < 0) return 0;
  g_ovl.shadow_bail = 1;
  g_psx_call_bail = 1;
  return 1;
}

// Each output may be null. A detail address of 0 goes with no captured divergence.
void overlay_loader_get_shadow_summary(u64* calls, u64* divergences, u32* detail_addr) {
  if (calls) *calls = g_ovl.shadow_calls;
  if (divergences) *divergences = g_ovl.divergences;
  if (detail_addr) *detail_addr = s_detail.captured ? s_detail.addr : 0;
}

int overlay_loader_dump_shadow(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const OverlayLoader& o = g_ovl;
  t.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
        "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,"
        "\"escapes_native\":%u,\"records\":[",
        o.diff_mode, static_cast<unsigned long long>(o.shadow_calls),
        static_cast<unsigned long long>(o.divergences),
        static_cast<unsigned long long>(o.shadow_skipped),
        static_cast<unsigned long long>(o.diff_gated), o.in_shadow, o.native_exec, o.escapes,
        o.escapes_native);
  // Stops adding records when 200 bytes or fewer remain, so a small buffer gets a shorter list.
  for (int i = 0; i < s_nsdiv && t.room() > 200; ++i) {
    const ShadowRecord& r = s_sdiv[i];
    t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,"
          "\"reg_native\":\"0x%08X\",\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,"
          "\"ram_off\":%lld,\"ram_native\":\"0x%08X\",\"ram_interp\":\"0x%08X\","
          "\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,"
          "\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
          "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
          i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg,
          r.native, r.interp, r.hi, r.lo, -1LL, 0u, 0u,
          static_cast<unsigned long long>(r.cycle_native),
          static_cast<unsigned long long>(r.cycle_interp), r.trace_ops, r.replay_ops,
          static_cast<int>(r.trace_kind), r.trace_pc, r.trace_addr, r.trace_expected,
          r.trace_actual);
  }
  t.add("]}");
  return static_cast<int>(t.size());
}

int overlay_loader_dump_shadow_detail(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                         "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                         "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                         "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_detail.captured, s_detail.addr);
  // The first differing register need not be register 0, so the comma cannot depend on r.
  bool first = true;
  for (int r = 0; r < 32; ++r) {
    if (s_detail.native[r] == s_detail.interp[r]) continue;
    t.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}",
          first ? "" : ",", r, kNames[r], s_detail.native[r], s_detail.interp[r]);
    first = false;
  }
  t.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\","
        "\"interp\":\"0x%08X\"}}",
        s_detail.hi_n, s_detail.hi_i, s_detail.lo_n, s_detail.lo_i);
  return static_cast<int>(t.size());
}

namespace {

// One candidate object; the per-address dump adds its index in front and
// the interpreter-only flag at the end.
void add_candidate(platform::TextBuf& t, const u8* ram, int i, const char* sep, bool detailed) {
  const OverlayCandidate& c = g_ovl.cand[i];
  // Computed from RAM as it is now, so "match" tells whether the candidate's code is still the
  // code in memory. Without ranges it is 0.
  const u32 live = c.nranges ? overlay_ranges_crc(ram, c.start, c.length, c.nranges) : 0;
  u32 gen = 0;
  for (int r = 0; r < c.nranges; ++r) gen += overlay_watch_pagegen_sum(c.start[r], c.length[r]);
  // Left empty in the plain dump, so one format string serves both forms.
  char index[24] = "";
  char touch[24] = "";
  if (detailed) {
    std::snprintf(index, sizeof index, "\"index\":%d,", i);
    std::snprintf(touch, sizeof touch, ",\"device_touch\":%d", c.interp_only);
  }
  t.add("%s{%s\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\","
        "\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,"
        "\"diff_passes\":%u%s}",
        sep, index, c.entry | 0x80000000u, c.state, c.nranges, c.crc, live, live == c.crc,
        c.val_gen, gen, c.owner, c.diff_passes, touch);
}

}  // namespace

int overlay_loader_dump_candidates(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("[");
  const u8* ram = memory_get_ram_ptr();
  for (int i = 0; i < g_ovl.ncand && t.room() > 160; ++i) add_candidate(t, ram, i, i ? "," : "", false);
  t.add("]");
  return static_cast<int>(t.size());
}

int overlay_loader_dump_candidates_at(u32 address, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("[");
  const u8* ram = memory_get_ram_ptr();
  const u32 a = address & 0x1FFFFFFFu;
  bool first = true;
  // Asks for more room than the full dump because these objects carry two extra fields.
  for (int i = 0; i < g_ovl.ncand && t.room() > 180; ++i) {
    if ((g_ovl.cand[i].entry & 0x1FFFFFFFu) != a) continue;
    add_candidate(t, ram, i, first ? "" : ",", true);
    first = false;
  }
  t.add("]");
  return static_cast<int>(t.size());
}

// ---- fingerprint log ----

int overlay_fp_enabled() {
  static platform::EnvSwitch s_fp_on{"PSX_OVERLAY_FP_LOG", platform::EnvRule::kSetNotZero};
  return s_fp_on.on() ? 1 : 0;
}

void overlay_regs_snap(OverlayRegSnapshot* snapshot, CPUState* ctx) {
  std::memcpy(snapshot->gpr, ctx->gpr, sizeof snapshot->gpr);
  snapshot->hi = ctx->hi;
  snapshot->lo = ctx->lo;
}

u32 overlay_regs_crc(const OverlayRegSnapshot* s) {
  // Register 0 is skipped because it is constant on this CPU. The sum runs over 31 registers, hi
  // and lo, 132 bytes in all, chained through one CRC that is inverted only at the end.
  u32 crc = crc32_update(0xFFFFFFFFu, &s->gpr[1], sizeof(u32) * 31);
  crc = crc32_update(crc, &s->hi, 4);
  return ~crc32_update(crc, &s->lo, 4);
}

u32 overlay_fp_log(u32 pc, const OverlayRegSnapshot* before, CPUState* after, int native) {
  OverlayRegSnapshot out;
  overlay_regs_snap(&out, after);
  const u32 out_crc = overlay_regs_crc(&out);
  if (!s_fp) s_fp = new FpRecord[kFpRing]();
  // The slot is taken before the count goes up: record 1 lands in slot 0, and record 65537
  // overwrites it.
  FpRecord& r = s_fp[s_fp_seq & (kFpRing - 1)];
  r.seq = ++s_fp_seq;
  r.cycle = psx_get_cycle_count();
  r.addr = pc & 0x1FFFFFFFu;
  r.in_crc = overlay_regs_crc(before);
  r.out_crc = out_crc;
  r.native = native;
  std::memcpy(r.in, before->gpr, 128);
  r.in[32] = before->hi;
  r.in[33] = before->lo;
  std::memcpy(r.out, out.gpr, 128);
  r.out[32] = out.hi;
  r.out[33] = out.lo;
  return out_crc;
}

// Returns the number of records written, or -1 for a null path or when the file cannot be opened
// or completed.
int overlay_loader_write_fp_file(const char* path) {
  platform::ReplacementFile out;
  FILE* f = path ? platform::replacement_fopen(&out, path) : nullptr;
  if (!f) return -1;
  const u64 n = s_fp ? std::min<u64>(s_fp_seq, kFpRing) : 0;
  std::fputs("[", f);
  for (u64 k = 0; k < n; ++k) {
    // Walks from the oldest record kept. After 65538 entries n is 65536, so k = 0 reads slot 2,
    // which holds record 3.
    const FpRecord& r = s_fp[(s_fp_seq - n + k) & (kFpRing - 1)];
    std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d,\"in_regs\":[",
                 k ? ",\n" : "", static_cast<unsigned long long>(r.seq),
                 static_cast<unsigned long long>(r.cycle), r.addr, r.in_crc, r.out_crc, r.native);
    for (int i = 0; i < 34; ++i) std::fprintf(f, "%s\"0x%08X\"", i ? "," : "", r.in[i]);
    std::fputs("],\"out_regs\":[", f);
    for (int i = 0; i < 34; ++i) std::fprintf(f, "%s\"0x%08X\"", i ? "," : "", r.out[i]);
    std::fputs("]}", f);
  }
  std::fputs("]\n", f);
  return platform::replacement_fclose(&out, f) ? static_cast<int>(n) : -1;
}
