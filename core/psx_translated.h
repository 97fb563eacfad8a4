// The one header every translated source file includes: the CPU record, the
// runtime entries translated code calls, and the inline cycle and load
// helpers. Each including file gets its own static copy of the helpers.
//
// Long jumps (scheduler escapes, exception delivery, save-state resume)
// cross translated frames and the runtime frames between them without
// running destructors: none of those frames may own an object with a
// destructor (no std::string, container or lock).
#pragma once
#include <cstdint>
#include <cstring>
#include <new>

#include "core/cpu_state.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"

// Guest clock (psx_cycles). The multiply/divide entries are inline below.
void psx_devices_service_to_now();
void psx_advance_cycles_slow(u32 n);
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

static inline __attribute__((always_inline)) void psx_service_if_due() {
  if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
    psx_devices_service_to_now();
}

// Announce the fetch of the instruction at pc (a new line or a block entry).
static inline __attribute__((always_inline)) void psx_icache_fetch(CPUState* ctx, u32 pc) {
  if (PSX_LIKELY(g_psx_icache_tv[(pc >> 2) & 0x3FF] == pc)) return;
  psx_icache_fetch_miss(ctx, pc);
}

// The helpers run on every guest instruction: forced inline, so that a
// large generated function does not turn them into calls.
#define PSX_HOT_INLINE static inline __attribute__((always_inline))

// Advance the clock by n, folding the open batch first.
PSX_HOT_INLINE void psx_advance_cycles(u32 n) {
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

// Charge n cycles cheaply. Inside translated code (a function on the host
// stack, no mode armed, no accumulator) that is one add into the unbounded
// batch; every other case takes the whole rule.
PSX_HOT_INLINE void psx_cyc_charge(u32 n) {
  u32 s;
  const u32 carry = __builtin_add_overflow(g_psx_cyc_batch, n, &s);
  // One test for all of it: a mode, an accumulator, no translated function
  // on the host stack (the counter's sign bit after subtracting 1), a carry.
  const u64 off = static_cast<u64>(static_cast<u32>(g_ls_replay_active | g_event_step_conservative |
                                                    psx_in_device_service) |
                                   ((static_cast<u32>(g_psx_cyc_bb_defer) - 1) >> 31) | carry) |
                  reinterpret_cast<uintptr_t>(g_psx_cyc_local_acc);
  if (PSX_LIKELY(off == 0)) {
    g_psx_cyc_batch = s;
    return;
  }
  psx_cyc_charge_full(n);
}

// Fold the accumulator and the batch into psx_cycle_count.
PSX_HOT_INLINE void psx_cyc_batch_flush() {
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
PSX_HOT_INLINE void psx_cyc_bb_defer_end() {
  s32 d = g_psx_cyc_bb_defer;
  if (d > 0) g_psx_cyc_bb_defer = --d;
  if (d == 0) psx_cyc_batch_flush();
}

// The time the guest has lived: the clock plus the charges still pending.
PSX_HOT_INLINE u64 psx_cyc_now() {
  u64 t = psx_cycle_count + g_psx_cyc_batch;
  if (PSX_UNLIKELY(g_psx_cyc_local_acc != nullptr)) t += *g_psx_cyc_local_acc;
  return t;
}

// Multiply/divide latency, inline: the result's ready time (psx_muldiv_set)
// and the wait of MFHI/MFLO (psx_muldiv_stall, below).
inline constexpr u8 kPsxMultCycles[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                          10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};

// Indexed by the leading zeros of (operand | 0x400): 21+ significant bits
// cost 14, 12..20 bits cost 10, up to 11 bits cost 7.
inline u32 psx_mult_latency_s(s32 x) {
  const u32 folded = static_cast<u32>(x ^ (x >> 31)) | 0x400u;
  return kPsxMultCycles[__builtin_clz(folded)];
}

inline u32 psx_mult_latency_u(u32 x) { return kPsxMultCycles[__builtin_clz(x | 0x400u)]; }

inline void psx_muldiv_set(CPUState* ctx, u32 latency) {
  ctx->muldiv_ready_cycle = psx_cyc_now() + latency;
}

// The credit slots as one-byte records rather than plain bytes. A store
// through a plain byte may change any object as far as the compiler knows,
// so after every credit store it would reload the clock's globals and the
// scoreboard; a store to a record of its own type touches only credit
// slots. The slots are an array of unsigned char, which provides the
// storage for these records.
struct PsxCredit {
  u8 v;
};

PSX_HOT_INLINE PsxCredit* psx_credit(CPUState* ctx, u32 slot) {
  return std::launder(reinterpret_cast<PsxCredit*>(ctx->reg_credit + slot));
}

// MFHI/MFLO before the result is ready: the wait is paid out of the
// current load credit first, then by the clock (a one-cycle wait hides
// behind the issue).
inline void psx_muldiv_stall(CPUState* ctx) {
  const u64 now = psx_cyc_now();
  const u64 ready = ctx->muldiv_ready_cycle;
  if (PSX_LIKELY(now >= ready)) return;
  if (ready == now + 1) {
    ctx->muldiv_ready_cycle = now;
    return;
  }
  const u64 c = ready - now;
  PsxCredit* credit = psx_credit(ctx, ctx->credit_index);
  credit->v = c >= credit->v ? 0 : static_cast<u8>(credit->v - c);
  psx_advance_cycles(static_cast<u32>(c));
}

// An instruction that names a register ends that register's free issues.
PSX_HOT_INLINE void psx_cyc_cancel(CPUState* ctx, u32 regmask) {
  while (regmask != 0) {
    psx_credit(ctx, static_cast<u32>(__builtin_ctz(regmask)))->v = 0;
    regmask &= regmask - 1;
  }
}

// Issue cycle: paid by the selected register's load credit when it has one.
PSX_HOT_INLINE void psx_cyc_issue(CPUState* ctx) {
  PsxCredit* slot = psx_credit(ctx, ctx->credit_index);
  const u8 c = slot->v;
  if (c != 0)
    slot->v = static_cast<u8>(c - 1);
  else
    psx_cyc_charge(1);
}

// Settle a pending load: its register gets the load's credits and is
// selected to pay for the next issues.
PSX_HOT_INLINE void psx_cyc_settle(CPUState* ctx) {
  const u8 p = ctx->pending_load_target;
  // Nothing pending and nothing settled last time: the settle would store
  // what is already there, except into slot 32, which stands for no
  // register and is never read (credit_index never selects it).
  if (PSX_LIKELY(p == 32) && PSX_LIKELY(ctx->prev_load_target == 32)) return;
  psx_credit(ctx, p)->v = static_cast<u8>(ctx->load_latency);
  ctx->credit_index = static_cast<u8>(ctx->credit_index | (p & 31));
  ctx->prev_load_target = p;
  ctx->pending_load_target = 32;
}

// One non-load instruction: issue, cancel, then settle a pending load.
PSX_HOT_INLINE void psx_cyc_step(CPUState* ctx, u32 regmask) {
  psx_cyc_issue(ctx);
  psx_cyc_cancel(ctx, regmask & ~1u);
  psx_cyc_settle(ctx);
}

// Scoreboard and charge of an inline RAM load with latency L.
PSX_HOT_INLINE void psx_cyc_ram_load_timing(CPUState* ctx, u32 target, u32 regmask, u32 L) {
  psx_cyc_issue(ctx);
  if (regmask == 0)
    psx_credit(ctx, 32)->v = 0;
  else
    psx_cyc_cancel(ctx, regmask);
  const u8 p = ctx->pending_load_target;
  u32 q;
  u32 cost;
  if (p == target) {
    psx_credit(ctx, 0)->v = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = 0;
    q = 0;
    cost = L;
  } else {
    psx_credit(ctx, p)->v = static_cast<u8>(ctx->load_latency);
    ctx->prev_load_target = p;
    q = p & 31u;
    cost = p == 32 ? L + 2 : L;
  }
  ctx->pending_load_target = 32;
  psx_credit(ctx, ctx->credit_index | q)->v = 0;
  ctx->credit_index = 0;
  ctx->load_latency = static_cast<s32>(L);
  psx_cyc_charge(cost);
  ctx->pending_load_target = static_cast<u8>(target);
}

PSX_HOT_INLINE bool psx_load_delay_on() {
  s32 v = g_psx_load_delay;
  if (PSX_UNLIKELY(v < 0)) v = psx_load_delay_enabled();
  return v != 0;
}

// RAM fast path: no recording, a RAM address, and the whole access inside
// the array (a misaligned access at the very end goes the byte-wise way).
PSX_HOT_INLINE bool psx_ram_fast_ok(u32 address, u32 last_offset) {
  return (g_ls_mode | g_ds_recording) == 0 && (address & 0x1F800000u) == 0 &&
         (address & 0x1FFFFFu) <= last_offset;
}

PSX_HOT_INLINE u32 psx_cyc_load_word(CPUState* ctx, u32 address, u32 target, u32 regmask) {
  if (PSX_UNLIKELY(!psx_ram_fast_ok(address, 0x1FFFFCu)))
    return psx_cyc_load_word_slow(ctx, address, static_cast<u8>(target), regmask);
  if (psx_load_delay_on()) psx_cyc_ram_load_timing(ctx, target, regmask, 5);
  u32 v;
  std::memcpy(&v, g_psx_ram + (address & 0x1FFFFFu), 4);
  return v;
}

PSX_HOT_INLINE u32 psx_cyc_load_half(CPUState* ctx, u32 address, u32 target, u32 regmask) {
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
