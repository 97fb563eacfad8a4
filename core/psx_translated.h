// The one header every translated source file includes: the CPU record, the
// runtime entries translated code calls, and the inline cycle and load
// helpers. Each including file gets its own static copy of the helpers.
//
// Long jumps (scheduler escapes, exception delivery, save-state resume)
// cross translated frames and the runtime frames between them without
// running destructors: none of those frames may own an object with a
// destructor (no std::string, container or lock).
#pragma once
#include <cstring>

#include "core/cpu_state.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"

// Guest clock (psx_cycles).
void psx_devices_service_to_now();
void psx_advance_cycles_slow(u32 n);
void psx_muldiv_set(CPUState* ctx, u32 latency);
u32 psx_mult_latency_s(s32 x);
u32 psx_mult_latency_u(u32 x);
void psx_muldiv_stall(CPUState* ctx);
void psx_gte_stall(CPUState* ctx);
void psx_gte_read(CPUState* ctx, u32 target);

// Timed load slow paths.
u32 psx_cyc_load_word_slow(CPUState* ctx, u32 address, u8 target, u32 regmask);
u32 psx_cyc_load_half_slow(CPUState* ctx, u32 address, u8 target, u32 regmask);
u32 psx_cyc_load_byte(CPUState* ctx, u32 address, u8 target, u32 regmask);
u32 psx_cyc_lwc2_read(CPUState* ctx, u32 address);
u32 psx_cyc_load_word_timing_only(CPUState* ctx, u32 address, u8 target, u32 regmask);
int psx_load_delay_enabled();

// Instruction cache: one tag per cached word; a hit is a load and compare.
extern u32 g_psx_icache_tv[1024];
void psx_icache_fetch_miss(CPUState* ctx, u32 pc);

// Interrupts, traps, dispatch.
void psx_check_interrupts_at(CPUState* ctx, u32 next_pc);
int psx_slice_block_impl(CPUState* ctx, u32 block_address, u32 instruction_count, u32 flags);
s32 psx_syscall(CPUState* ctx, u32 code);
void psx_break(CPUState* ctx, u32 code, u32 pc);
void psx_arith_overflow(CPUState* ctx);
void psx_unaligned_access(CPUState* ctx, u32 address, u32 pc);
void psx_unknown_dispatch(CPUState* ctx, u32 address, u32 key);
s32 psx_rfe_mark_escape();
s32 psx_restore_state_escape();
int psx_game_text_native_ok(u32 address);

#define PSX_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_UNLIKELY(x) __builtin_expect(!!(x), 0)

static inline void psx_service_if_due() {
  if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
    psx_devices_service_to_now();
}

// Announce the fetch of the instruction at pc (a new line or a block entry).
static inline void psx_icache_fetch(CPUState* ctx, u32 pc) {
  if (PSX_LIKELY(g_psx_icache_tv[(pc >> 2) & 0x3FF] == pc)) return;
  psx_icache_fetch_miss(ctx, pc);
}

// Advance the clock by n, folding the open batch first.
static inline void psx_advance_cycles(u32 n) {
  const u32 b = g_psx_cyc_batch;
  if (b != 0) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    const u32 t = b + n;
    if (PSX_UNLIKELY(t < b)) {
      // The sum does not fit: commit the batch on its own, keep n.
      psx_cycle_count += b;
      psx_service_if_due();
    } else {
      n = t;
    }
  }
  if (PSX_UNLIKELY(g_ls_replay_active | g_event_step_conservative)) {
    psx_advance_cycles_slow(n);
    return;
  }
  psx_cycle_count += n;
  psx_service_if_due();
}

// The whole charge rule; psx_cyc_charge takes it for everything but an add
// into a batch with room.
static inline __attribute__((noinline)) void psx_cyc_charge_full(u32 n) {
  if (PSX_UNLIKELY(g_ls_replay_active | g_event_step_conservative)) {
    psx_advance_cycles(n);
    return;
  }
  if (PSX_UNLIKELY(psx_in_device_service)) {
    psx_cycle_count += n;
    return;
  }
  if (u32* acc = g_psx_cyc_local_acc; PSX_UNLIKELY(acc != nullptr)) {
    const u32 v = *acc;
    const u32 s = v + n;
    if (s >= v && s <= 0x0FFFFFFFu) {
      *acc = s;
      return;
    }
    *acc = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_advance_cycles(v);
    g_psx_cyc_local_acc = acc;
    *acc = n;
    return;
  }
  const u32 b = g_psx_cyc_batch;
  const u32 s = b + n;
  if (PSX_UNLIKELY(s < b)) {
    psx_advance_cycles(n);  // folds b, so nothing is lost
    return;
  }
  if (g_psx_cyc_bb_defer > 0) {
    g_psx_cyc_batch = s;
    return;
  }
  u32 bound;
  if (b == 0) {
    if (psx_cycle_count >= psx_next_service_cycle) {
      g_psx_cyc_batch_limit = 1;
      psx_advance_cycles(n);
      return;
    }
    const u64 d = psx_next_service_cycle - psx_cycle_count;
    if (d >= 64) {
      g_psx_cyc_batch_limit = 64;
      g_psx_cyc_batch = s;
      return;
    }
    bound = static_cast<u32>(d);
    g_psx_cyc_batch_limit = bound;
  } else {
    bound = g_psx_cyc_batch_limit;
  }
  if (s < bound)
    g_psx_cyc_batch = s;
  else
    psx_advance_cycles(n);
}

// Charge n cycles cheaply: normally one add into the batch. The common
// cases of the rule (no mode armed, no accumulator, the sum fits and stays
// under the bound, or opens a batch far from the next service) are decided
// here without a call; everything else goes through the whole rule.
static inline void psx_cyc_charge(u32 n) {
  if (PSX_LIKELY(((g_ls_replay_active | g_event_step_conservative | psx_in_device_service) == 0) &
                 (g_psx_cyc_local_acc == nullptr))) {
    const u32 b = g_psx_cyc_batch;
    const u32 s = b + n;
    if (b != 0) {
      if (s >= b && (g_psx_cyc_bb_defer > 0 || s < g_psx_cyc_batch_limit)) {
        g_psx_cyc_batch = s;
        return;
      }
    } else if (g_psx_cyc_bb_defer > 0) {
      g_psx_cyc_batch = s;
      return;
    } else if (psx_cycle_count < psx_next_service_cycle &&
               psx_next_service_cycle - psx_cycle_count >= 64) {
      g_psx_cyc_batch_limit = 64;
      g_psx_cyc_batch = s;
      return;
    }
  }
  psx_cyc_charge_full(n);
}

// Fold the accumulator and the batch into psx_cycle_count.
static inline void psx_cyc_batch_flush() {
  if (u32* acc = g_psx_cyc_local_acc; PSX_UNLIKELY(acc != nullptr)) {
    const u32 v = *acc;
    if (v != 0) {
      *acc = 0;
      g_psx_cyc_local_acc = nullptr;
      psx_advance_cycles(v);
      g_psx_cyc_local_acc = acc;
    }
  }
  const u32 b = g_psx_cyc_batch;
  if (b == 0) return;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  if (PSX_UNLIKELY(g_ls_replay_active | g_event_step_conservative)) {
    psx_advance_cycles_slow(b);
    return;
  }
  psx_cycle_count += b;
  psx_service_if_due();
}

// Epilogue of a translated function.
static inline void psx_cyc_bb_defer_end() {
  s32 d = g_psx_cyc_bb_defer;
  if (d > 0) g_psx_cyc_bb_defer = --d;
  if (d == 0) psx_cyc_batch_flush();
}

// Issue cycle: paid by the selected register's load credit when it has one.
static inline void psx_cyc_issue(CPUState* ctx) {
  u8* slot = &ctx->reg_credit[ctx->credit_index];
  if (*slot != 0)
    --*slot;
  else
    psx_cyc_charge(1);
}

// An instruction that names a register ends that register's free issues.
static inline void psx_cyc_cancel(CPUState* ctx, u32 regmask) {
  while (regmask != 0) {
    ctx->reg_credit[__builtin_ctz(regmask)] = 0;
    regmask &= regmask - 1;
  }
}

// One non-load instruction: issue, cancel, then settle a pending load.
static inline void psx_cyc_step(CPUState* ctx, u32 regmask) {
  psx_cyc_issue(ctx);
  psx_cyc_cancel(ctx, regmask & ~1u);
  const u8 p = ctx->pending_load_target;
  ctx->reg_credit[p] = static_cast<u8>(ctx->load_latency);
  ctx->credit_index = static_cast<u8>(ctx->credit_index | (p & 31));
  ctx->prev_load_target = p;
  ctx->pending_load_target = 32;
}

// Scoreboard and charge of an inline RAM load with latency L.
static inline void psx_cyc_ram_load_timing(CPUState* ctx, u32 target, u32 regmask, u32 L) {
  psx_cyc_issue(ctx);
  if (regmask == 0)
    ctx->reg_credit[32] = 0;
  else
    psx_cyc_cancel(ctx, regmask);
  const u8 p = ctx->pending_load_target;
  u32 q;
  u32 cost;
  if (p == target) {
    ctx->reg_credit[0] = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = 0;
    q = 0;
    cost = L;
  } else {
    ctx->reg_credit[p] = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = p;
    q = p & 31u;
    cost = p == 32 ? L + 2 : L;
  }
  ctx->pending_load_target = 32;
  ctx->reg_credit[ctx->credit_index | q] = 0;
  ctx->credit_index = 0;
  ctx->load_latency = static_cast<s32>(L);
  psx_cyc_charge(cost);
  ctx->pending_load_target = static_cast<u8>(target);
}

static inline bool psx_load_delay_on() {
  s32 v = g_psx_load_delay;
  if (PSX_UNLIKELY(v < 0)) v = psx_load_delay_enabled();
  return v != 0;
}

// RAM fast path: no recording, a RAM address, and the whole access inside
// the array (a misaligned access at the very end goes the byte-wise way).
static inline bool psx_ram_fast_ok(u32 address, u32 last_offset) {
  return (g_ls_mode | g_ds_recording) == 0 && (address & 0x1F800000u) == 0 &&
         (address & 0x1FFFFFu) <= last_offset;
}

static inline u32 psx_cyc_load_word(CPUState* ctx, u32 address, u32 target, u32 regmask) {
  if (PSX_UNLIKELY(!psx_ram_fast_ok(address, 0x1FFFFCu)))
    return psx_cyc_load_word_slow(ctx, address, static_cast<u8>(target), regmask);
  if (psx_load_delay_on()) psx_cyc_ram_load_timing(ctx, target, regmask, 5);
  u32 v;
  std::memcpy(&v, g_psx_ram + (address & 0x1FFFFFu), 4);
  return v;
}

static inline u32 psx_cyc_load_half(CPUState* ctx, u32 address, u32 target, u32 regmask) {
  if (PSX_UNLIKELY(!psx_ram_fast_ok(address, 0x1FFFFEu)))
    return psx_cyc_load_half_slow(ctx, address, static_cast<u8>(target), regmask);
  if (psx_load_delay_on()) psx_cyc_ram_load_timing(ctx, target, regmask, 5);
  u16 v;
  std::memcpy(&v, g_psx_ram + (address & 0x1FFFFFu), 2);
  return v;
}

static inline u32 psx_lwl(CPUState* ctx, u32 address, u32 old_value, u32 target, u32 regmask) {
  const u32 w = psx_cyc_load_word(ctx, address & ~3u, target, regmask);
  switch (address & 3u) {
    case 0: return (w << 24) | (old_value & 0x00FFFFFFu);
    case 1: return (w << 16) | (old_value & 0x0000FFFFu);
    case 2: return (w << 8) | (old_value & 0x000000FFu);
    default: return w;
  }
}

static inline u32 psx_lwr(CPUState* ctx, u32 address, u32 old_value, u32 target, u32 regmask) {
  const u32 w = psx_cyc_load_word(ctx, address & ~3u, target, regmask);
  switch (address & 3u) {
    case 0: return w;
    case 1: return (old_value & 0xFF000000u) | (w >> 8);
    case 2: return (old_value & 0xFFFF0000u) | (w >> 16);
    default: return (old_value & 0xFFFFFF00u) | (w >> 24);
  }
}

static inline void psx_swl(CPUState* ctx, u32 address, u32 value) {
  const u32 a = address & ~3u;
  const u32 m = ctx->read_word(a);
  u32 r;
  switch (address & 3u) {
    case 0: r = (m & 0xFFFFFF00u) | (value >> 24); break;
    case 1: r = (m & 0xFFFF0000u) | (value >> 16); break;
    case 2: r = (m & 0xFF000000u) | (value >> 8); break;
    default: r = value; break;
  }
  ctx->write_word(a, r);
}

static inline void psx_swr(CPUState* ctx, u32 address, u32 value) {
  const u32 a = address & ~3u;
  const u32 m = ctx->read_word(a);
  u32 r;
  switch (address & 3u) {
    case 0: r = value; break;
    case 1: r = (value << 8) | (m & 0x000000FFu); break;
    case 2: r = (value << 16) | (m & 0x0000FFFFu); break;
    default: r = (value << 24) | (m & 0x00FFFFFFu); break;
  }
  ctx->write_word(a, r);
}
