// VSync-query replacement (see core/vsync_query.h).
//
// The replay checks interrupts mid-path; a delivered handler may long-jump
// across it: nothing here owns an object with a destructor.
#include "core/vsync_query.h"

#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_translated.h"
#include "disc/cdrom.h"
#include "platform/text_buf.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"

namespace {

constexpr u32 kSiteCap = 48;
constexpr u32 kGpustatPort = 0x1F801814;
constexpr u32 kTimer1CountPort = 0x1F801110;
constexpr u32 kUpper = 0x80090000;  // what the path's upper-half loads leave
// Both bounds are inclusive: a skip of 65 or 1200000 cycles is taken, while 64 or 1200001 is
// dropped, not clamped.
constexpr u32 kHorizonMin = 65, kHorizonMax = 1200000;

// Guest addresses; a zero s_cfg_func turns psx_vsync_query_hle_try off.
u32 s_cfg_func = 0, s_cfg_counter = 0, s_cfg_gpustat_ptr = 0, s_cfg_timer1_ptr = 0,
    s_cfg_timer1_cache = 0;
s32 s_enabled = 1, s_horizon_enabled = 1, s_extra_horizon_enabled = 1, s_horizon_any = 0;
u32 s_horizon_sites[kSiteCap], s_horizon_site_count = 0;
u32 s_extra_horizon_sites[kSiteCap], s_extra_horizon_site_count = 0;
u64 s_calls = 0, s_handled = 0, s_fallback_mode = 0, s_fallback_diagnostic = 0,
    s_fallback_layout = 0;
u64 s_horizon_hits = 0, s_horizon_cycles = 0, s_extra_horizon_hits = 0, s_extra_horizon_cycles = 0;

constexpr u32 bit(u32 r) { return 1u << r; }

// Reads the first n slots alone, so lowering a count is enough to forget its sites.
bool listed(const u32* list, u32 n, u32 a) {
  for (u32 i = 0; i < n; ++i)
    if (list[i] == a) return true;
  return false;
}

// Address 0, a duplicate, or a site beyond the 48th is ignored without any report to the caller.
void add_site(u32* list, u32* n, u32 a) {
  if (a == 0 || *n >= kSiteCap || listed(list, *n, a)) return;
  list[(*n)++] = a;
}

// Skips guest time while a disc load is in progress, keyed on the caller's return address. With
// s_horizon_any set, every caller qualifies, even an extra site whose own switch is off.
void event_horizon(u32 ra) {
  const bool site = listed(s_horizon_sites, s_horizon_site_count, ra);
  const bool extra = listed(s_extra_horizon_sites, s_extra_horizon_site_count, ra);
  if (!s_horizon_enabled || !cdrom_load_in_progress()) return;
  if (!(s_horizon_any || site || (extra && s_extra_horizon_enabled))) return;
  u32 skip = cycles_to_next_event();
  // An event 64 cycles away or nearer is too close to be worth a skip, so the CD-ROM's interrupt
  // distance replaces it. For example, 40 cycles to the next event and 30000 to the interrupt
  // advances 30000; if the interrupt is 50 away, nothing is skipped.
  if (skip <= 64) skip = cdrom_cycles_to_irq(0xFFFFFFFFu);
  if (skip < kHorizonMin || skip > kHorizonMax) return;
  psx_advance_cycles(skip);
  // A site on both lists counts as an ordinary one, so no skip is counted twice.
  if (extra && !site) {
    ++s_extra_horizon_hits;
    s_extra_horizon_cycles += skip;
  } else {
    ++s_horizon_hits;
    s_horizon_cycles += skip;
  }
}

// The store's guest pc is published before the write, so code run by write_word already sees it.
void store(CPUState* ctx, u32 pc, u32 address, u32 value) {
  g_debug_last_store_pc = pc;
  ctx->write_word(address, value);
}

// The guest path of a VSync(-1) call, instruction by instruction.
void replay_path(CPUState* ctx, u32 f, u32 c, u32 g, u32 t, u32 k) {
  u32* r = ctx->gpr;
  // Fetches are charged once per 16-byte line, at the point where the path enters it. Each cycle
  // step's mask names the registers that instruction uses, with bit 0 for register 0.
  psx_icache_fetch(ctx, f + 0);
  psx_cyc_step(ctx, bit(2));
  r[2] = kUpper;
  r[2] = psx_cyc_load_word(ctx, g, 2, bit(2));
  psx_cyc_step(ctx, bit(3));
  r[3] = kUpper;
  r[3] = psx_cyc_load_word(ctx, t, 3, bit(3));
  psx_icache_fetch(ctx, f + 16);
  psx_cyc_step(ctx, bit(29));
  // The 32-byte frame is really written to guest memory, so a handler running at a check below
  // finds the stack and registers as the guest code would leave them.
  r[29] -= 32;
  psx_cyc_step(ctx, bit(29) | bit(31));
  store(ctx, f + 20, r[29] + 24, r[31]);
  psx_cyc_step(ctx, bit(29) | bit(17));
  store(ctx, f + 24, r[29] + 20, r[17]);
  psx_cyc_step(ctx, bit(29) | bit(16));
  store(ctx, f + 28, r[29] + 16, r[16]);
  psx_icache_fetch(ctx, f + 32);
  // Both port loads cost time only, and their registers become 0. Neither zero reaches the caller:
  // r16 is reloaded from the frame and r2 is overwritten by the counter.
  psx_cyc_load_word_timing_only(ctx, kGpustatPort, 16, bit(2));
  r[16] = 0;
  psx_cyc_load_word_timing_only(ctx, kTimer1CountPort, 2, bit(3));
  r[2] = 0;
  psx_cyc_step(ctx, bit(3));
  r[3] = kUpper;
  r[3] = psx_cyc_load_word(ctx, k, 3, bit(3));
  psx_icache_fetch(ctx, f + 48);
  psx_cyc_step(ctx, 1);
  psx_cyc_step(ctx, bit(2) | bit(3));
  r[2] = r[2] - r[3];
  psx_cyc_step(ctx, bit(4));
  psx_cyc_step(ctx, bit(2) | bit(17));
  // With r2 at 0, a cached word of 5 gives 0xFFFFFFFB, and r17 keeps 0xFFFB until the frame
  // reload.
  r[17] = r[2] & 0xFFFF;
  psx_check_interrupts_at(ctx, f + 64);
  psx_icache_fetch(ctx, f + 64);
  psx_cyc_step(ctx, bit(2));
  r[2] = kUpper;
  // This is the call's result. It is loaded after the first interrupt check, so a counter update
  // made by a handler there is seen; one made at the second check is not.
  r[2] = psx_cyc_load_word(ctx, c, 2, bit(2));
  psx_cyc_step(ctx, 0);
  psx_cyc_step(ctx, 1);
  psx_check_interrupts_at(ctx, f + 304);
  psx_icache_fetch(ctx, f + 304);
  // The saved registers come back from guest memory through the current r29, so they must be
  // reloaded before the frame is released.
  r[31] = psx_cyc_load_word(ctx, r[29] + 24, 31, bit(29));
  r[17] = psx_cyc_load_word(ctx, r[29] + 20, 17, bit(29));
  r[16] = psx_cyc_load_word(ctx, r[29] + 16, 16, bit(29));
  psx_cyc_step(ctx, bit(29));
  r[29] += 32;
  psx_icache_fetch(ctx, f + 320);
  psx_cyc_step(ctx, 0x80000001u);
  psx_cyc_step(ctx, 1);
}

}  // namespace

void psx_vsync_query_hle_configure(u32 func, u32 counter, u32 gpustat_ptr, u32 timer1_ptr,
                                   u32 timer1_cache) {
  s_cfg_func = func;
  s_cfg_counter = counter;
  s_cfg_gpustat_ptr = gpustat_ptr;
  s_cfg_timer1_ptr = timer1_ptr;
  s_cfg_timer1_cache = timer1_cache;
}

// Returns 1 if the call was replayed, or 0 with guest state untouched so that the caller can run
// the real function. Only an argument of -1 in r4 is handled.
int psx_vsync_query_hle_try(CPUState* ctx, u32 a) {
  if (s_cfg_func == 0 || s_cfg_func != a) return 0;
  ++s_calls;
  if (!s_enabled || ctx->gpr[4] != 0xFFFFFFFFu) {
    ++s_fallback_mode;
    return 0;
  }
  if (g_precise_mode) {
    ++s_fallback_diagnostic;
    return 0;
  }
  return psx_vsync_query_hle_enter(ctx, s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr,
                                   s_cfg_timer1_ptr, s_cfg_timer1_cache);
}

// Can be entered directly, in which case s_calls, the enable switch and the precise-mode test are
// bypassed.
int psx_vsync_query_hle_enter(CPUState* ctx, u32 f, u32 c, u32 g, u32 t, u32 k) {
  // The replay charges fixed port addresses, so it is valid only while the guest's two pointer
  // words still hold them.
  if (ctx->read_word(g) != kGpustatPort || ctx->read_word(t) != kTimer1CountPort) {
    ++s_fallback_layout;
    return 0;
  }
  ++s_handled;
  const u32 ra = ctx->gpr[31];
  // The time skip comes before the replay, so the counter load and the interrupt checks all happen
  // at the later time.
  event_horizon(ra);
  replay_path(ctx, f, c, g, t, k);
  psx_check_interrupts_at(ctx, ra);
  ctx->pc = ra;
  return 1;
}

int psx_vsync_query_hle_set_enabled(int on) { return s_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_horizon_enabled(int on) { return s_horizon_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int on) {
  return s_extra_horizon_enabled = on ? 1 : 0;
}
int psx_vsync_query_hle_set_horizon_any(int on) { return s_horizon_any = on ? 1 : 0; }

void psx_vsync_query_hle_add_event_horizon_site(u32 a) {
  add_site(s_horizon_sites, &s_horizon_site_count, a);
}
void psx_vsync_query_hle_add_extra_event_horizon_site(u32 a) {
  add_site(s_extra_horizon_sites, &s_extra_horizon_site_count, a);
}

// Either pointer may be null; ordinary and extra sites are summed.
void psx_vsync_query_hle_horizon_totals(u64* hits, u64* cycles) {
  if (hits) *hits = s_horizon_hits + s_extra_horizon_hits;
  if (cycles) *cycles = s_horizon_cycles + s_extra_horizon_cycles;
}

int psx_vsync_query_hle_stats_json(char* buf, int size) {
  // Rejecting a size of zero or less here keeps a negative one from becoming huge in the cast to
  // size_t.
  if (buf == nullptr || size <= 0) return 0;
  platform::TextBuf tb(buf, static_cast<size_t>(size));
  using ull = unsigned long long;
  // Writes bare members without enclosing braces, so the caller must supply the object around
  // them.
  tb.add_cut(
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
      "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
      "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,"
      "\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,"
      "\"extra_horizon_cycles\":%llu",
      s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any,
      static_cast<ull>(s_calls), static_cast<ull>(s_handled), static_cast<ull>(s_fallback_mode),
      static_cast<ull>(s_fallback_diagnostic), static_cast<ull>(s_fallback_layout),
      s_horizon_site_count, static_cast<ull>(s_horizon_hits), static_cast<ull>(s_horizon_cycles),
      s_extra_horizon_site_count, static_cast<ull>(s_extra_horizon_hits),
      static_cast<ull>(s_extra_horizon_cycles));
  return static_cast<int>(tb.size());
}

// Restores the initial switches, with horizon_any off and the others on, and clears the
// configuration, so no call is replayed through psx_vsync_query_hle_try until it is configured
// again.
void psx_vsync_query_hle_reset_for_tests() {
  psx_vsync_query_hle_configure(0, 0, 0, 0, 0);
  s_enabled = s_horizon_enabled = s_extra_horizon_enabled = 1;
  s_horizon_any = 0;
  s_horizon_site_count = s_extra_horizon_site_count = 0;
  s_calls = s_handled = s_fallback_mode = s_fallback_diagnostic = s_fallback_layout = 0;
  s_horizon_hits = s_horizon_cycles = s_extra_horizon_hits = s_extra_horizon_cycles = 0;
}
