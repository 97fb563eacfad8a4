// Timed load slow paths: every load that is not an inline RAM read. Each
// charges its region's latency with the same load-delay scoreboard as the
// inline helpers, then reads through the memory map.
#include <climits>
#include <cstring>

#include "core/dma.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "diag/debug_server.h"
#include "platform/env.h"

namespace {
enum Col { kWord = 0, kHalf = 1, kByte = 2, kLwc2 = 3 };

struct LatencyRow {
  u32 lo, hi;  // physical range, inclusive
  u8 cycles[4];
};

// Ports with their own wait states; any other address of the I/O window and
// everything outside it takes kOther.
constexpr LatencyRow kIoLatency[] = {
    {0x1F801C00, 0x1F801FFF, {38, 18, 18, 37}},  // SPU
    {0x1F801800, 0x1F80180F, {26, 14, 8, 25}},   // CD-ROM
    {0x1F801810, 0x1F801817, {3, 3, 3, 2}},      // GPU
    {0x1F801820, 0x1F801827, {3, 3, 3, 2}},      // MDEC
    {0x1F801000, 0x1F801023, {3, 3, 3, 2}},      // memory control
    {0x1F801040, 0x1F80105F, {3, 3, 3, 2}},      // SIO
    {0x1F801070, 0x1F801077, {3, 3, 3, 2}},      // I_STAT, I_MASK
    {0x1F801080, 0x1F80113F, {3, 3, 3, 2}},      // DMA, root counters
};
constexpr u8 kRam[4] = {5, 5, 5, 4};
constexpr u8 kOther[4] = {2, 2, 2, 1};

constexpr u32 kScratchLo = 0x1F800000, kScratchHi = 0x1F8003FF;
}  // namespace

static platform::EnvSwitch s_load_delay_env{"PSX_LOAD_DELAY", platform::EnvRule::kOnUnlessZero};
static platform::EnvSwitch s_mw{"PSX_MMIO_WAIT", platform::EnvRule::kOnUnlessZero};
static platform::EnvNumber s_pp{"PSX_POLL_PROOF", 0, 0, INT_MAX};

int psx_load_delay_enabled() {
  if (g_psx_load_delay < 0) g_psx_load_delay = s_load_delay_env.on() ? 1 : 0;
  return g_psx_load_delay;
}

static bool is_ram(u32 address) { return (address & 0x1F800000u) == 0; }

// Latency of a load from `address` in column `col`; -1 for the scratchpad.
static int region_latency(u32 address, Col col) {
  if (is_ram(address)) return kRam[col];
  if (address >= 0xC0000000u) return kOther[col];
  const u32 phys = address & 0x1FFFFFFFu;
  if (phys >= kScratchLo && phys <= kScratchHi) return -1;
  if (s_mw.on()) {
    for (const LatencyRow& r : kIoLatency)
      if (phys >= r.lo && phys <= r.hi) return r.cycles[col];
  }
  return kOther[col];
}

// Extra cycles per RAM poll, to make busy-wait loops cost more guest time.
static void charge_poll_proof(u32 address) {
  const s64 n = s_pp.get();
  if (n <= 0 || g_ls_replay_active || !is_ram(address)) return;
  const u64 sum = psx_cycle_count + static_cast<u64>(n);
  if (!g_event_step_conservative && g_psx_cycle_fast_limit != 0 && sum <= g_psx_cycle_fast_limit)
    psx_cycle_count = sum;
  else
    psx_advance_cycles(static_cast<u32>(n));
}

// Issue, cancel, settle and charge; the caller reads afterwards.
static void timed_load(CPUState* ctx, u32 address, u8 target, u32 regmask, Col col) {
  psx_cyc_issue(ctx);
  psx_cyc_cancel(ctx, regmask & ~1u);
  const u8 p = ctx->pending_load_target;
  u32 zero_slot;
  if (p == target) {
    ctx->reg_credit[0] = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = 0;
    zero_slot = ctx->credit_index;
  } else {
    ctx->reg_credit[p] = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = p;
    zero_slot = ctx->credit_index | (p & 31u);
  }
  ctx->reg_credit[zero_slot] = 0;
  ctx->pending_load_target = 32;
  ctx->credit_index = 0;
  const int L = region_latency(address, col);
  if (L < 0) {
    ctx->load_latency = 0;
    ctx->pending_load_target = target;
    return;
  }
  ctx->load_latency = L;
  psx_advance_cycles(static_cast<u32>(L) + (p == 32 ? 2u : 0u));
  ctx->pending_load_target = target;
  charge_poll_proof(address);
}

u32 psx_cyc_load_word_slow(CPUState* ctx, u32 address, u8 target, u32 regmask) {
  if (psx_load_delay_enabled()) timed_load(ctx, address, target, regmask, kWord);
  return psx_read_word(address);
}

u32 psx_cyc_load_half_slow(CPUState* ctx, u32 address, u8 target, u32 regmask) {
  if (psx_load_delay_enabled()) timed_load(ctx, address, target, regmask, kHalf);
  return psx_read_half(address);
}

u32 psx_cyc_load_word_timing_only(CPUState* ctx, u32 address, u8 target, u32 regmask) {
  if (psx_load_delay_enabled()) timed_load(ctx, address, target, regmask, kWord);
  return 0;
}

// No hook needs to see a plain RAM read: take it straight from the array.
static bool direct_ram_ok(u32 address) {
  return g_ls_mode == 0 && !g_ls_replay_active && g_dma_exec_depth <= 0 && address < 0xC0000000u &&
         is_ram(address) && !g_ds_recording && !g_ram_read_watch_active;
}

u32 psx_cyc_load_byte(CPUState* ctx, u32 address, u8 target, u32 regmask) {
  if (psx_load_delay_enabled()) timed_load(ctx, address, target, regmask, kByte);
  if (direct_ram_ok(address)) return g_psx_ram[address & 0x1FFFFFu];
  return psx_read_byte(address);
}

u32 psx_cyc_lwc2_read(CPUState* ctx, u32 address) {
  ctx->reg_credit[ctx->credit_index] = 0;
  ctx->credit_index = 0;
  const int L = region_latency(address, kLwc2);
  if (L > 0) psx_advance_cycles(static_cast<u32>(L) + (ctx->prev_load_target == 32 ? 2u : 0u));
  charge_poll_proof(address);
  const u32 off = address & 0x1FFFFFu;
  if (direct_ram_ok(address) && off <= 0x1FFFFC) {
    u32 v;
    std::memcpy(&v, g_psx_ram + off, 4);
    return v;
  }
  return psx_read_word(address);
}
