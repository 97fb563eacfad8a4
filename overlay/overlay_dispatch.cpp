// Native overlay dispatch: lookup of a valid candidate for a guest address
// (exact entry, then by range), the lazy load when nothing covers it, the
// call into native code with its bookkeeping, and the invalidation of a
// function whose own code is overwritten while it runs. Nothing here
// allocates: a repeated miss costs one cache probe.
#include <cstring>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "diag/device_trace.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/text_buf.h"
#include "state/psx_netplay.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;

namespace {

// An address that found no native code, with the three generations current at that moment. The
// entry counts only while all three still match, so bumping any one of them outdates every entry
// without a sweep.
struct LazyMiss {
  u32 address, code_gen, watch_gen, lazy_gen;
};
LazyMiss s_lazy_miss[16384];

struct RangeCacheSlot {
  u32 address, gen;
  s32 cand;
};
RangeCacheSlot s_range_cache[16384];

// Per 4 KiB page of RAM, the first and last link of a singly linked candidate list; -1 means
// empty.
s32 s_rpage_head[512], s_rpage_tail[512];
struct RangeLink {
  s32 cand, next;
};
constexpr int kRangeLinkCap = 0x40000;
RangeLink* s_rlinks = nullptr;
int s_nrlinks = 0;
int s_range_overflow = 0;

struct NativeCallRecord {
  u32 address, crc, frame;
  u64 seq;
  u32 returned;
};
// Must stay a power of two: ring positions are taken by masking with kRing - 1.
constexpr u32 kRing = 16384;
NativeCallRecord* s_nring = nullptr;  // allocated on the first native call
u64 s_nring_seq = 0;

// Direct-mapped by entry: a colliding function takes the slot over and restarts its count at zero,
// so the counts are approximate.
struct HotSlot {
  u32 entry;
  u64 count;
};
HotSlot s_hot[256];
int s_hot_on = -1;

// Candidate-selection probe of one address (diagnostics).
struct CpsProbe {
  bool armed;
  u32 address, count, found;
  // index is -2 until the first lookup and -1 when none matched. outcome: 0 no candidate, 1
  // validation failed, 2 replay of the shadow candidate, 3 interpret-only, 4 native execution off
  // or entry blocked, 5 held by diff mode, -1 undecided or run natively.
  s32 index, nrange, matched, outcome, in_range;
};
CpsProbe s_probe = {false, 0, 0, 0, -2, -1, -1, -1, 0};

// Every candidate linked to a's page, once each (the whole table once the
// page index overflowed).
template <typename Fn>
void for_each_page_candidate(u32 a, Fn&& fn) {
  if (!s_range_overflow) {
    for (s32 l = s_rpage_head[a >> 12]; l >= 0; l = s_rlinks[l].next) fn(s_rlinks[l].cand);
  } else {
    for (int ci = 0; ci < g_ovl.ncand; ++ci) fn(ci);
  }
}

// The probe's view of one range lookup of its address (the results describe
// the latest); the gates fill in the outcome later.
void probe_range_lookup(u32 a, int ci) {
  CpsProbe& p = s_probe;
  ++p.count;
  p.index = ci;
  p.found = 0;
  p.nrange = p.matched = p.outcome = -1;
  s32 in_range = 0;
  for_each_page_candidate(a, [&](int c) {
    // Counted without validation, so a positive in_range beside index -1 means that a function
    // covers the address but was rejected.
    if (g_ovl.cand[c].state != 2 && cand_contains(g_ovl.cand[c], a)) ++in_range;
  });
  p.in_range = in_range;
  if (ci < 0) {
    p.outcome = 0;
    return;
  }
  p.found = g_ovl.cand[ci].entry;
  p.nrange = g_ovl.cand[ci].nranges;
}

// The low 14 bits of the product depend only on the low 14 bits of a, so addresses 0x4000 apart
// share a slot; the address stored in the slot tells them apart.
u32 range_slot(u32 a) { return (a * 0x9E3779B1u) & 0x3FFFu; }

// The exact opposite of the game_text test in overlay_loader_dispatch: clean addresses between
// 0x10000 and the overlay floor neither use the miss cache nor trigger a load.
bool cacheable(u32 a) {
  return a < 0x10000 || a >= g_overlay_region_floor || dirty_ram_is_dirty(a);
}

bool blocked(u32 entry) {
  for (int i = 0; i < g_ovl.nblock; ++i)
    if (g_ovl.block_list[i] == entry) return true;
  return false;
}

int interpret() {
  ++g_ovl.interpreted;
  return 0;
}

// Gates and the call itself; range = entered inside the function.
// outcome (the probe's, or null) is set to the gate that decided.
int run_candidate(CPUState* ctx, int ci, u32 address, u32 a, bool range, s32* outcome) {
  OverlayLoader& o = g_ovl;
  OverlayCandidate& c = o.cand[ci];
  // A shadow candidate re-entered inside its body skips the diff, native_exec and block gates
  // below; only interp_only still stops it.
  const bool replaying = range && o.shadow_cand == ci;
  s32 unused;
  s32& gate = outcome ? *outcome : unused;
  if (c.interp_only) {
    gate = 3;
    return interpret();
  }
  if (!replaying) {
    // Without a chosen diff_addr, a candidate is compared while diff_passes is 0 to 31 and then
    // runs through the normal gates; with one, there is no limit.
    if (o.diff_mode && cand_selected_for_diff(ci) && a > 0xFFFF &&
        (o.diff_addr != 0 || c.diff_passes <= 31)) {
      // Only calls at the entry are compared, and not from within another comparison or an
      // exception. An entry inside the function is interpreted instead.
      if (!range) {
        if (!o.in_shadow) {
          gate = 5;
          if (psx_get_in_exception()) {
            ++o.diff_gated;
            return interpret();
          }
          return run_shadow_diff(ctx, ci, address);
        }
      } else {
        gate = 5;
        ++o.diff_gated;
        return interpret();
      }
    }
    if (!o.native_exec) {
      gate = 4;
      ++o.would_run;
      return interpret();
    }
    if (blocked(c.entry)) {
      gate = 4;
      ++o.block_hits;
      ++o.would_run;
      return interpret();
    }
  }
  gate = replaying ? 2 : -1;
  if (!s_nring) s_nring = new NativeCallRecord[kRing]();
  // The slot comes from the old sequence and the record stores the incremented one: the first call
  // fills slot 0 with seq 1, which leaves seq 0 to mark an unused record. returned stays 0 while
  // the call is still running.
  NativeCallRecord& rec = s_nring[s_nring_seq & (kRing - 1)];
  rec = {range ? address : c.entry, c.crc, static_cast<u32>(s_frame_count), ++s_nring_seq, 0};
  const u32 prev = o.inprogress;
  o.inprogress = c.entry;
  ++o.native_total;
  if (s_hot_on) {
    HotSlot& h = s_hot[((c.entry / 4) * 0x9E3779B1u) & 0xFFu];
    if (h.entry != c.entry) h = {c.entry, 0};
    ++h.count;
  }
  // Remembered so that a call made at full depth, which pushes nothing, also pops nothing.
  const bool pushed = o.active_depth < 64;
  if (pushed) o.active_stack[o.active_depth++] = ci;
  ++o.native;
  // The native function receives only ctx, so the point to resume at has to travel in ctx->pc.
  if (range) ctx->pc = address;
  overlay_call_handshake(c.fn, c.owner, ctx);
  // Runs before the candidate leaves active_stack, so code writes made while interrupts are
  // serviced are still checked against it.
  if (o.post_pump && !o.in_shadow && overlay_irq_budget_allows()) {
    if (ctx->pc != 0) psx_check_interrupts_at(ctx, ctx->pc);
    else psx_check_interrupts(ctx);
  }
  if (pushed) --o.active_depth;
  o.inprogress = prev;
  rec.returned = 1;
  // The native code refused this entry: take back the native count and let the interpreter handle
  // the address. The flag is cleared so that it cannot spoil the next call. native_total and the
  // ring record stay.
  if (g_native_bad_entry) {
    g_native_bad_entry = 0;
    --o.native;
    return interpret();
  }
  return 1;
}

}  // namespace

void overlay_ring_reset_for_tests() {
  if (s_nring) std::memset(s_nring, 0, sizeof(NativeCallRecord) * kRing);
  s_nring_seq = 0;
}

void overlay_lazy_miss_clear_all() { std::memset(s_lazy_miss, 0, sizeof s_lazy_miss); }

// Has to run before overlay_range_link, which does nothing until the link pool exists. It drops
// all links, so candidates must be linked again afterwards.
void overlay_ranges_reset() {
  if (!s_rlinks) s_rlinks = new RangeLink[kRangeLinkCap];
  std::fill(std::begin(s_rpage_head), std::end(s_rpage_head), -1);
  std::fill(std::begin(s_rpage_tail), std::end(s_rpage_tail), -1);
  s_nrlinks = 0;
  s_range_overflow = 0;
  for (RangeCacheSlot& s : s_range_cache) s = {0, 0, -1};
  std::memset(s_hot, 0, sizeof s_hot);
  s_hot_on = platform::env_rule_applies(std::getenv("PSX_RUNTIME_PERF_DIAG"),
                                        platform::EnvRule::kSetNotZero)
                 ? 1
                 : 0;
}

void overlay_range_link(int ci) {
  if (s_range_overflow || !s_rlinks) return;
  const OverlayCandidate& c = g_ovl.cand[ci];
  for (int r = 0; r < c.nranges; ++r) {
    if (c.start[r] >= kRamLimit) continue;
    const u32 p0 = c.start[r] >> 12;
    // 64-bit arithmetic keeps the end from wrapping, and the clamp stops at the last RAM page.
    // Start 0x1F80 with length 0x100 ends at 0x207F, so pages 1 and 2 get a link.
    const u32 p1 = std::min<u32>(static_cast<u32>((u64{c.start[r]} + c.length[r] - 1) >> 12), 511);
    for (u32 p = p0; p <= p1; ++p) {
      // Looking at the tail is enough, because only ci is appended during this call.
      if (s_rpage_tail[p] >= 0 && s_rlinks[s_rpage_tail[p]].cand == ci) continue;  // linked by an earlier range
      if (s_nrlinks >= kRangeLinkCap) {
        // From here until the next reset the links already made are ignored and lookups scan the
        // whole candidate table: slower, but complete.
        s_range_overflow = 1;
        return;
      }
      const int l = s_nrlinks++;
      s_rlinks[l] = {ci, -1};
      if (s_rpage_tail[p] >= 0) s_rlinks[s_rpage_tail[p]].next = l;
      else s_rpage_head[p] = l;
      s_rpage_tail[p] = l;
    }
  }
}

// Cycles still pending in the calling library are flushed before its hook is replaced, and the
// callee's are flushed before the caller's hook returns. Otherwise a switch between libraries
// would leave cycles uncounted. An owner out of range has no hook.
void overlay_call_handshake(OverlayFunc fn, s32 owner, CPUState* ctx) {
  OverlayFlush prev = g_overlay_flush_pending_cycles;
  if (prev) prev();
  g_overlay_flush_pending_cycles =
      (owner >= 0 && owner < kMaxLoadedDlls) ? g_ovl.owner_flush[owner] : nullptr;
  const s32 phase = g_exec_phase;
  g_exec_phase = 2;
  fn(ctx);
  if (OverlayFlush f = g_overlay_flush_pending_cycles) f();
  g_overlay_flush_pending_cycles = prev;
  g_exec_phase = phase;
}

int range_candidate_matches(int ci, u32 a) {
  const OverlayCandidate& c = g_ovl.cand[ci];
  if (c.state == 2 || c.nranges == 0 || !cand_contains(c, a)) return 0;
  for (int r = 0; r < c.nranges; ++r)
    if (c.start[r] < c.entry) return 0;
  return cand_validate(ci, 0);
}

int overlay_find_by_range(u32 a) {
  if (!g_ovl.active || a > 0x1FFFFF) return -1;
  RangeCacheSlot& slot = s_range_cache[range_slot(a)];
  // A cached candidate is checked again, since its state or code may have changed under the same
  // generation. A cached -1 does not count as a hit, so the page is walked again.
  if (slot.address == a && slot.gen == g_ovl.range_gen && slot.cand >= 0 &&
      range_candidate_matches(slot.cand, a))
    return slot.cand;
  int best = -1;
  auto consider = [&](int ci) {
    if (!range_candidate_matches(ci, a)) return;
    // Higher tier wins, then the higher index: of tier 1 candidates 5 and 9, 9 is taken, but a
    // tier 2 candidate 3 beats both.
    if (best < 0 || g_ovl.cand[ci].tier > g_ovl.cand[best].tier ||
        (g_ovl.cand[ci].tier == g_ovl.cand[best].tier && ci > best))
      best = ci;
  };
  for_each_page_candidate(a, consider);
  slot = {a, g_ovl.range_gen, best};
  return best;
}

int overlay_loader_is_candidate(u32 address) {
  // The mask ignores the top three address bits and rejects unaligned addresses and those past 2
  // MiB: 0x80012340 passes, 0x80012342 does not.
  return g_ovl.active && (address & 0x1FE00003u) == 0 && overlay_exact_bit(address);
}

// Returns 0 when the interpreter has to execute the address. Candidates with this exact entry come
// first; a range lookup happens only when there are none at all, not when they merely fail
// validation.
int overlay_loader_dispatch(CPUState* ctx, u32 address) {
  OverlayLoader& o = g_ovl;
  if (!o.active) return 0;
  const u32 a = address & 0x1FFFFFFFu;
  const bool can_cache = cacheable(a);
  LazyMiss& miss = s_lazy_miss[(a / 4) & 0x3FFF];
  if (can_cache && miss.address == a && miss.code_gen == g_dirty_ram_code_gen &&
      miss.watch_gen == o.watch_gen && miss.lazy_gen == o.lazy_gen)
    return interpret();
  bool lazy_tried = false;
  // At most two rounds: one with what is loaded now and, if a lazy load succeeds, one more with
  // the new candidates.
  for (;;) {
    const int first = overlay_cand_index_lookup(a);
    if (first >= 0) {
      for (int ci = first; ci >= 0; ci = o.cand[ci].next) {
        if (o.cand[ci].state == 2 || !cand_validate(ci, 1)) continue;
        return run_candidate(ctx, ci, address, a, false, nullptr);
      }
    } else {
      // Continuation passing is always on here: control often resumes
      // inside a function.
      const int ci = overlay_find_by_range(a);
      const bool probed = s_probe.armed && s_probe.address == a;
      if (probed) probe_range_lookup(a, ci);
      if (ci >= 0 && cand_validate(ci, 0)) {
        if (probed) s_probe.matched = 1;
        // The covering function may only be interpreted, yet the address is marked as an exact
        // entry, so a load gets one chance to supply a native candidate before settling for it.
        const bool lazy_first = o.cand[ci].interp_only && !lazy_tried && overlay_exact_bit(a);
        if (!lazy_first)
          return run_candidate(ctx, ci, address, a, true, probed ? &s_probe.outcome : nullptr);
      } else if (ci >= 0 && probed) {
        s_probe.matched = 0;
        s_probe.outcome = 1;
      }
    }
    const bool game_text = a >= 0x10000 && a < g_overlay_region_floor && !dirty_ram_is_dirty(a);
    if (lazy_tried || game_text || o.load_frozen || psx_netplay_is_resimulating()) break;
    lazy_tried = true;
    if (!try_load_region(a)) break;
  }
  // The generations are read after the load attempt, so changes it made do not outdate the new
  // entry at once.
  if (can_cache) miss = {a, g_dirty_ram_code_gen, o.watch_gen, o.lazy_gen};
  return interpret();
}

int overlay_loader_call_native(CPUState* ctx, u32 address) {
  const OverlayLoader& o = g_ovl;
  if (!o.active || !o.native_exec) return 0;
  const u32 a = address & 0x1FFFFFFFu;
  // Addresses known only as the inside of a function are turned away here, although
  // overlay_loader_dispatch would accept them.
  if (overlay_cand_index_lookup(a) < 0 && !overlay_exact_bit(a)) return 0;
  OverlayRegSnapshot snap;
  const int fp = overlay_fp_enabled();
  // Must precede the dispatch, which changes the registers that the log entry compares against.
  if (fp) overlay_regs_snap(&snap, ctx);
  const bool defer = o.unit_defer != 0;
  const s32 depth = g_call_unit_depth;
  if (defer) ++g_call_unit_depth;
  const int r = overlay_loader_dispatch(ctx, address);
  // Restores the saved depth instead of decrementing, so an imbalance left by the call cannot
  // accumulate.
  g_call_unit_depth = depth;
  if (r && fp) overlay_fp_log(address, &snap, ctx, 1);
  return r;
}

// Covers only functions on active_stack. A hit does not stop the running call; it moves the
// candidate to state 2, which every later lookup skips.
void overlay_loader_active_write_check(u32 address, u32 length) {
  OverlayLoader& o = g_ovl;
  const u32 a = address & 0x1FFFFFFFu;
  for (int i = 0; i < o.active_depth; ++i) {
    OverlayCandidate& c = o.cand[o.active_stack[i]];
    if (c.state == 2) continue;
    bool hit = false;
    for (int r = 0; r < c.nranges && !hit; ++r)
      hit = u64{a} < u64{c.start[r]} + c.length[r] && u64{c.start[r]} < u64{a} + length;
    if (!hit) continue;
    // valid counts candidates in state 0, so it drops only when this one was still counted.
    if (c.state == 0 && o.valid > 0) --o.valid;
    c.state = 2;
    ++o.selfmod;
    o.last_write_addr = a;
    o.last_write_size = length;
    o.last_write_pc = g_debug_last_store_pc;
    loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, a);
  }
}

int overlay_loader_set_native_exec(int on) { return g_ovl.native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec() { return g_ovl.native_exec; }
u32 overlay_loader_native_inprogress() { return g_ovl.inprogress; }
u32 overlay_loader_get_inprogress() { return g_ovl.inprogress; }

// Returns the number of blocked entries, unchanged for a duplicate, or 0xFFFFFFFF when all 64
// places are taken. Masking makes the mirrored addresses of one entry equal.
u32 overlay_loader_native_block_add(u32 address) {
  const u32 m = address & 0x1FFFFFFFu;
  for (int i = 0; i < g_ovl.nblock; ++i)
    if (g_ovl.block_list[i] == m) return static_cast<u32>(g_ovl.nblock);
  if (g_ovl.nblock >= 64) return 0xFFFFFFFFu;
  g_ovl.block_list[g_ovl.nblock++] = m;
  return static_cast<u32>(g_ovl.nblock);
}
void overlay_loader_native_block_clear() {
  g_ovl.nblock = 0;
  g_ovl.block_hits = 0;
}
// Returns the full count even when out is null or max is smaller, so a caller can size its buffer
// or notice truncation.
int overlay_loader_native_block_list(u32* out, int max) {
  for (int i = 0; out && i < g_ovl.nblock && i < max; ++i) out[i] = g_ovl.block_list[i];
  return g_ovl.nblock;
}
u64 overlay_loader_native_block_hits() { return g_ovl.block_hits; }

void overlay_loader_cps_probe_set(u32 address) {
  s_probe = {true, address & 0x1FFFFFFFu, 0, 0, -2, -1, -1, -1, 0};
}

void overlay_loader_cps_probe_get(u32* address, u32* count, u32* found, s32* index, s32* nrange,
                                  s32* matched, s32* outcome, s32* in_range) {
  const CpsProbe& p = s_probe;
  if (address) *address = p.address;
  if (count) *count = p.count;
  if (found) *found = p.found;
  if (index) *index = p.index;
  if (nrange) *nrange = p.nrange;
  if (matched) *matched = p.matched;
  if (outcome) *outcome = p.outcome;
  if (in_range) *in_range = p.in_range;
}

// Reading also clears the table, even with null pointers, so each result covers the time since the
// previous call. Both results are 0 when counting is off.
void overlay_loader_take_hot_native(u32* out_entry, u64* out_count) {
  u32 e = 0;
  u64 n = 0;
  if (s_hot_on) {
    for (const HotSlot& h : s_hot)
      if (h.count > n) {
        n = h.count;
        e = h.entry;
      }
    std::memset(s_hot, 0, sizeof s_hot);
  }
  if (out_entry) *out_entry = e;
  if (out_count) *out_count = n;
}

void overlay_loader_get_counters(int* dlls, int* invalidations, int* no_manifest, u64* native,
                                 u64* interpreted, u64* stale_blocked, u32* last_write_pc,
                                 u32* last_write_addr, u32* last_write_size, int* dlls_again,
                                 int* revalidations) {
  const OverlayLoader& o = g_ovl;
  if (dlls) *dlls = o.dll_count;
  if (invalidations) *invalidations = static_cast<int>(o.invalidations);
  if (no_manifest) *no_manifest = static_cast<int>(o.no_manifest);
  if (native) *native = o.native;
  if (interpreted) *interpreted = o.interpreted;
  if (stale_blocked) *stale_blocked = o.stale_blocked;
  if (last_write_pc) *last_write_pc = o.last_write_pc;
  if (last_write_addr) *last_write_addr = o.last_write_addr;
  if (last_write_size) *last_write_size = o.last_write_size;
  if (dlls_again) *dlls_again = o.dll_count;
  if (revalidations) *revalidations = static_cast<int>(o.revalidations);
}

void overlay_loader_get_reload_debug(int* valid, u32* selfmod, int* candidates, int* dlls,
                                     u32* last_crc, u64* rehashes, u64* rehash_misses,
                                     u32* last_crc_again) {
  const OverlayLoader& o = g_ovl;
  if (valid) *valid = o.valid;
  if (selfmod) *selfmod = o.selfmod;
  if (candidates) *candidates = o.ncand;
  if (dlls) *dlls = o.dll_count;
  if (last_crc) *last_crc = o.last_crc;
  if (rehashes) *rehashes = o.rehashes;
  if (rehash_misses) *rehash_misses = o.rehash_misses;
  if (last_crc_again) *last_crc_again = o.last_crc;
}

int overlay_loader_range_link_count() { return s_nrlinks; }
int overlay_loader_range_index_overflow() { return s_range_overflow; }
int overlay_unit_defer_enabled() { return g_ovl.unit_defer; }

int overlay_loader_dump_native_ring(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
        g_ovl.native_exec, static_cast<unsigned long long>(g_ovl.native_total),
        static_cast<unsigned long long>(g_ovl.would_run), g_ovl.inprogress);
  // Newest first: with s_nring_seq at 3, slots 2, 1 and 0 are printed. A record takes about 100
  // characters at most, so the 140 kept free also leave space for the closing brackets.
  for (u32 k = 0; s_nring && k < kRing && k < s_nring_seq && t.room() > 140; ++k) {
    const NativeCallRecord& r = s_nring[(s_nring_seq - 1 - k) & (kRing - 1)];
    if (r.seq == 0) break;
    t.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}",
          k ? "," : "", r.address, r.crc, r.frame, static_cast<unsigned long long>(r.seq),
          static_cast<int>(r.returned));
  }
  t.add("]}");
  return static_cast<int>(t.size());
}

void overlay_loader_get_status(int* active, int* valid, int* nregions, char* cache_dir,
                               int cache_dir_size, char* game_id, int game_id_size, u32* regions,
                               int max_regions, int* out_nregions, u32* last_crc,
                               int* last_file_found) {
  const OverlayLoader& o = g_ovl;
  if (active) *active = o.active;
  if (valid) *valid = o.valid;
  if (nregions) *nregions = o.nregions;
  // Truncates to size - 1 bytes and always terminates the text.
  auto copy = [](char* dst, int size, const std::string& src) {
    if (!dst || size <= 0) return;
    const size_t n = std::min(src.size(), static_cast<size_t>(size - 1));
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
  };
  copy(cache_dir, cache_dir_size, o.cache_dir);
  copy(game_id, game_id_size, o.game_id);
  // out_nregions receives how many were copied, at most max_regions, whereas nregions above is the
  // full count. Both pointers are needed for either to be filled.
  if (regions && out_nregions) {
    int n = 0;
    for (; n < o.nregions && n < max_regions; ++n) regions[n] = o.regions_tried[n];
    *out_nregions = n;
  }
  if (last_crc) *last_crc = o.last_crc;
  if (last_file_found) *last_file_found = o.last_file_found;
}
