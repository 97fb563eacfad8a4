// The interpreter's per-instruction step, inline so that the dispatch loop
// decodes and executes the common instructions without a call each: the
// preamble (execution map, instruction cache, issue step) and the ALU,
// immediate, branch, load and store groups. Everything else goes to
// interp_exec_cold in core/interp.cpp. exec_one_fetched_inner is this step
// out of line, so both paths run the same code.
//
// A guest exception or a scheduler escape may long-jump across these frames:
// they own nothing with a destructor.
#pragma once
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interp.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_translated.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_ws.h"

// Pending load of the load-delay model (core/interp.cpp): while armed, the
// step must go through exec_one_fetched.
extern int s_ld_pend_armed;

namespace interp_internal {

// The widescreen and precise-geometry hooks cost a call each; one flag
// says whether any is armed.
[[gnu::always_inline]] inline bool hooks_armed() { return PSX_UNLIKELY(g_interp_hooks_armed != 0); }

constexpr u32 kPhysMask = 0x1FFFFFFF;
constexpr u32 kExcAdEL = 4;  // address error on a load or fetch
constexpr u32 kExcAdES = 5;  // address error on a store

// Register roles: 1 reads rs, 2 rt, 4 rd, 8 writes r31. Functs and opcodes
// past the listed ones name no register.
constexpr u8 special_roles[64] = {6, 0, 6, 6, 7, 0, 7, 7, 5, 5, 0, 0, 0, 0, 0, 0,
                                  4, 1, 4, 1, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0,
                                  7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7};
constexpr u8 op_roles[64] = {0, 1, 0, 8, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 3, 2,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 0, 0, 3};

inline u32 rs_of(u32 w) { return (w >> 21) & 31; }
inline u32 rt_of(u32 w) { return (w >> 16) & 31; }
inline u32 rd_of(u32 w) { return (w >> 11) & 31; }
inline u32 simm(u32 w) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(w & 0xFFFF))); }
inline u32 zimm(u32 w) { return w & 0xFFFF; }

// Out of line in core/interp.cpp.
int unsupported(u32 pc, u32 word, const char* reason);
int address_error(CPUState* ctx, u32 pc, u32 address, u32 code);
// Issue step and execution of every instruction the inline step leaves.
int interp_exec_cold(CPUState* ctx, u32 pc, u32 w, u32* next);
// The same through a local of its own, so that the caller's next pc can
// stay in a register on the inline paths.
[[gnu::always_inline]] inline int exec_cold(CPUState* ctx, u32 pc, u32 w, u32* next) {
  u32 cold_next = pc + 4;
  const int res = interp_exec_cold(ctx, pc, w, &cold_next);
  *next = cold_next;
  return res;
}
u32 hook_slti(CPUState* ctx, u32 pc, u32 w);
// Backdrop preload of ADDI, ADDIU, ADDU and OR at a classified site, while
// psx_ws_backdrop_preload is on; true when it ran.
bool backdrop_preload_site(CPUState* ctx, u32 pc, u32 w);
inline bool backdrop_preload(CPUState* ctx, u32 pc, u32 w) {
  return hooks_armed() && psx_ws_backdrop_preload() != 0 && backdrop_preload_site(ctx, pc, w);
}

// BIOS ROM and the first 64 KiB of RAM model the load delay.
inline bool load_delay_region(u32 pc) {
  const u32 phys = pc & kPhysMask;
  return (phys & 0x1FFF0000u) == 0 || (phys >= 0x1FC00000u && phys < 0x1FC80000u);
}

// One issue cycle, charged straight to the clock (the interpreter keeps no
// batch of its own). Replay, conservative stepping, a fast limit or an open
// batch take the out-of-line path.
void charge_issue_cycle_slow();
[[gnu::always_inline]] inline void charge_issue_cycle() {
  if (PSX_UNLIKELY((g_ls_replay_active | g_event_step_conservative | g_psx_cyc_batch) != 0 ||
                   g_psx_cycle_fast_limit != 0)) {
    charge_issue_cycle_slow();
    return;
  }
  const u64 now = psx_cycle_count + 1;
  psx_cycle_count = now;
  if (PSX_UNLIKELY(now >= psx_next_service_cycle) && !psx_in_device_service)
    psx_devices_service_to_now();
}

// The settle of the translated step (psx_cyc_settle), through the same
// credit records.
[[gnu::always_inline]] inline void issue_settle(CPUState* ctx) { psx_cyc_settle(ctx); }

[[gnu::always_inline]] inline void issue_pay(CPUState* ctx) {
  PsxCredit* slot = psx_credit(ctx, ctx->credit_index);
  const u8 c = slot->v;
  if (c != 0)
    slot->v = static_cast<u8>(c - 1);
  else
    charge_issue_cycle();
}

// The issue step with the roles known at compile time: the registers the
// instruction names end their free issues; an unnamed role clears slot 32,
// which is never consumed.
template <u32 Roles>
[[gnu::always_inline]] inline void issue_step_roles(CPUState* ctx, u32 word) {
  issue_pay(ctx);
  // Slot 32 stands for an unnamed register and is never read: only the
  // named registers' credits need clearing.
  if (Roles & 1) psx_credit(ctx, rs_of(word) != 0 ? rs_of(word) : 32)->v = 0;
  if (Roles & 2) psx_credit(ctx, rt_of(word) != 0 ? rt_of(word) : 32)->v = 0;
  if (Roles & 4) psx_credit(ctx, rd_of(word) != 0 ? rd_of(word) : 32)->v = 0;
  if (Roles & 8) psx_credit(ctx, 31)->v = 0;
  issue_settle(ctx);
}

// The same with the roles looked up from the instruction word.
inline void issue_step(CPUState* ctx, u32 word) {
  issue_pay(ctx);
  const u32 op = word >> 26;
  u32 roles = op == 0 ? special_roles[word & 0x3F] : op_roles[op];
  if (PSX_UNLIKELY(op == 1) && ((word >> 16) & 0xFC1E) == 0x0410) roles |= 8;
  const u32 rs = rs_of(word), rt = rt_of(word), rd = rd_of(word);
  psx_credit(ctx, (roles & 1) && rs != 0 ? rs : 32)->v = 0;
  psx_credit(ctx, (roles & 2) && rt != 0 ? rt : 32)->v = 0;
  psx_credit(ctx, (roles & 4) && rd != 0 ? rd : 32)->v = 0;
  psx_credit(ctx, (roles & 8) ? 31 : 32)->v = 0;
  issue_settle(ctx);
}

// First execution of a word-aligned RAM pc sets its bits in the execution
// maps; the common case is one test of a bit already set.
void mark_executed_first(u32 phys);
[[gnu::always_inline]] inline void mark_executed(u32 pc) {
  if ((pc & 0x1FE00003u) != 0) return;  // unaligned, or not in the first 2 MiB
  const u32 w = (pc >> 2) & 0x7FFFF;
  if (PSX_LIKELY((g_dirty_ram_exec_pc_bitmap[w >> 5] >> (w & 31)) & 1u)) return;
  mark_executed_first(pc & kPhysMask);
}

// Instruction cache: skipped during a lockstep replay; the common case is
// the cache on and the tag already holding pc.
[[gnu::always_inline]] inline void icache_step(CPUState* ctx, u32 pc) {
  const s32 ic = g_psx_icache_active;
  if (PSX_LIKELY(ic > 0)) {
    if (PSX_UNLIKELY(g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc) && !g_ls_replay_active)
      psx_icache_fetch_miss(ctx, pc);
    return;
  }
  if (ic < 0 && !g_ls_replay_active) psx_icache_fetch(ctx, pc);
}

// A NOP (SLL r0, r0, 0) in a delay slot, as exec_delay_slot would run it.
[[gnu::always_inline]] inline void delay_slot_nop(CPUState* ctx, u32 pc) {
  mark_executed(pc);
  icache_step(ctx, pc);
  issue_step_roles<special_roles[0x00]>(ctx, 0);
  u32* r = ctx->gpr;
  const u32 b = r[0];
  r[0] = 0;
  if (hooks_armed()) psx_pgxp_alu(ctx, 0, 0, b, b);
  ++g_dirty_ram_insns_run;
}

// Most delay slots of RAM code hold a NOP: that one runs inline.
[[gnu::always_inline]] inline void delay_slot(CPUState* ctx, u32 pc) {
  const u32 p = pc & kPhysMask;
  if (PSX_LIKELY(p <= kRamSize - 4 && (p & 0x1FFF0000u) != 0 && !s_ld_pend_armed)) {
    u32 w;
    std::memcpy(&w, g_psx_ram + (p & ~3u), 4);  // RAM, as fetch_word reads it
    if (w == 0) {
      delay_slot_nop(ctx, pc);
      return;
    }
  }
  exec_delay_slot(ctx, pc);
}

[[gnu::always_inline]] inline int branch_to(CPUState* ctx, u32 pc, bool taken, u32 w) {
  delay_slot(ctx, pc + 4);
  ctx->pc = taken ? pc + 4 + (simm(w) << 2) : pc + 8;
  return 1;
}

[[gnu::always_inline]] inline u32 hook_addi(CPUState* ctx, u32 pc, u32 w) {
  u32 v = ctx->gpr[rs_of(w)] + simm(w);
  if (!hooks_armed()) return v;
  u32 out;
  if (psx_ws_angle_site(pc, w, &out)) return out;
  if (psx_ws_is_cull_bias_site(pc)) v += static_cast<u32>(psx_ws_activation_margin());
  return v;
}

// SPECIAL ALU instructions with the precise-geometry hook after them; the
// hook takes rs then rt, except for shifts (rt then rs).
#define INTERP_ALU_OPS(funct, expr, op1, op2)               \
  case funct:                                               \
    issue_step_roles<special_roles[funct]>(ctx, w);         \
    r[rd] = (expr);                                         \
    r[0] = 0;                                               \
    if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rd], op1, op2); \
    return 0;
#define INTERP_ALU(funct, expr) INTERP_ALU_OPS(funct, expr, a, b)
#define INTERP_SHIFT(funct, expr) INTERP_ALU_OPS(funct, expr, b, a)
// ... and without it.
#define INTERP_ALU_PLAIN(funct, expr)                \
  case funct:                                        \
    issue_step_roles<special_roles[funct]>(ctx, w);  \
    r[rd] = (expr);                                  \
    r[0] = 0;                                        \
    return 0;

[[gnu::always_inline]] inline int exec_special_hot(CPUState* ctx, u32 pc, u32 w, u32* next) {
  u32* r = ctx->gpr;
  const u32 rs = rs_of(w), rd = rd_of(w), sa = (w >> 6) & 31;
  const u32 a = r[rs], b = r[rt_of(w)];
  switch (w & 0x3F) {
    INTERP_SHIFT(0x00, b << sa)
    INTERP_SHIFT(0x02, b >> sa)
    INTERP_SHIFT(0x03, static_cast<u32>(static_cast<s32>(b) >> sa))
    INTERP_SHIFT(0x04, b << (a & 31))
    INTERP_SHIFT(0x06, b >> (a & 31))
    INTERP_SHIFT(0x07, static_cast<u32>(static_cast<s32>(b) >> (a & 31)))
    case 0x08:  // JR
      issue_step_roles<special_roles[0x08]>(ctx, w);
      if (a & 3) return address_error(ctx, pc, a, kExcAdEL);
      delay_slot(ctx, pc + 4);
      ctx->pc = a;
      return 1;
    INTERP_ALU(0x20, a + b)
    case 0x21:
      issue_step_roles<special_roles[0x21]>(ctx, w);
      if (PSX_UNLIKELY(backdrop_preload(ctx, pc, w))) return 0;
      r[rd] = a + b;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rd], a, b);
      return 0;
    case 0x22:
    case 0x23:
      issue_step_roles<special_roles[0x22]>(ctx, w);
      if (rs == 0 && hooks_armed() && psx_ws_is_cull_negsub_site(pc))
        r[rd] = 0u - (static_cast<u32>(psx_ws_x_margin()) + b);
      else
        r[rd] = a - b;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rd], a, b);
      return 0;
    INTERP_ALU_PLAIN(0x24, a & b)
    case 0x25:
      issue_step_roles<special_roles[0x25]>(ctx, w);
      if (PSX_UNLIKELY(backdrop_preload(ctx, pc, w))) return 0;
      r[rd] = a | b;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rd], a, b);
      return 0;
    INTERP_ALU_PLAIN(0x26, a ^ b)
    INTERP_ALU_PLAIN(0x27, ~(a | b))
    case 0x10:  // MFHI
    case 0x12:  // MFLO
      issue_step_roles<special_roles[0x10]>(ctx, w);
      psx_muldiv_stall(ctx);
      r[rd] = (w & 0x3F) == 0x10 ? ctx->hi : ctx->lo;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rd], a, b);
      return 0;
    case 0x18: {  // MULT
      issue_step_roles<special_roles[0x18]>(ctx, w);
      const s64 p = s64{static_cast<s32>(a)} * static_cast<s32>(b);
      ctx->hi = static_cast<u32>(static_cast<u64>(p) >> 32);
      ctx->lo = static_cast<u32>(p);
      if (hooks_armed()) psx_pgxp_muldiv(ctx, w, ctx->hi, ctx->lo);
      psx_muldiv_set(ctx, psx_mult_latency_s(static_cast<s32>(a)));
      return 0;
    }
    case 0x19: {  // MULTU
      issue_step_roles<special_roles[0x19]>(ctx, w);
      const u64 p = u64{a} * b;
      ctx->hi = static_cast<u32>(p >> 32);
      ctx->lo = static_cast<u32>(p);
      if (hooks_armed()) psx_pgxp_muldiv(ctx, w, ctx->hi, ctx->lo);
      psx_muldiv_set(ctx, psx_mult_latency_u(a));
      return 0;
    }
    case 0x2A: {
      issue_step_roles<special_roles[0x2A]>(ctx, w);
      const int plain = static_cast<s32>(a) < static_cast<s32>(b);
      int out;
      if (hooks_armed() && (psx_ws_aspect_cone_site(ctx, pc, w, plain, &out) ||
                            psx_ws_cull_keep_site(pc, w, plain, &out)))
        r[rd] = out != 0;
      else
        r[rd] = plain;
      r[0] = 0;
      return 0;
    }
    case 0x2B: {
      issue_step_roles<special_roles[0x2B]>(ctx, w);
      const int plain = a < b;
      int out;
      r[rd] = hooks_armed() && psx_ws_cull_keep_site(pc, w, plain, &out) ? out != 0 : plain;
      r[0] = 0;
      return 0;
    }
    default: return exec_cold(ctx, pc, w, next);
  }
}

#undef INTERP_ALU_OPS
#undef INTERP_ALU
#undef INTERP_SHIFT
#undef INTERP_ALU_PLAIN

// Loads: the load routines run the issue step themselves.
[[gnu::always_inline]] inline int exec_load_hot(CPUState* ctx, u32 pc, u32 w) {
  u32* r = ctx->gpr;
  const u32 rs = rs_of(w), rt = rt_of(w);
  const u32 addr = r[rs] + simm(w);
  const u32 mask = 1u << rs;
  u32 v;
  switch (w >> 26) {
    case 0x20: v = static_cast<u32>(static_cast<s32>(static_cast<s8>(psx_cyc_load_byte(ctx, addr, static_cast<u8>(rt), mask)))); break;
    case 0x24: v = psx_cyc_load_byte(ctx, addr, static_cast<u8>(rt), mask) & 0xFF; break;
    case 0x21:
    case 0x25:
      if (addr & 1) return address_error(ctx, pc, addr, kExcAdEL);
      v = psx_cyc_load_half(ctx, addr, rt, mask) & 0xFFFF;
      if ((w >> 26) == 0x21) v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
      break;
    default:  // 0x23
      if (addr & 3) return address_error(ctx, pc, addr, kExcAdEL);
      v = psx_cyc_load_word(ctx, addr, rt, mask);
      if (!hooks_armed()) break;
      if (psx_ws_is_cull_plane_nx_site(pc))
        v = static_cast<u32>(psx_ws_plane_nx(static_cast<int>(v)));
      else if (psx_ws_is_cull_xclip_load_site(pc))
        v = psx_ws_xclip_bound(v);
      break;
  }
  r[rt] = v;
  r[0] = 0;
  if (hooks_armed()) psx_pgxp_load(ctx, w, addr, v);
  return 0;
}

[[gnu::always_inline]] inline int exec_store_hot(CPUState* ctx, u32 pc, u32 w) {
  u32* r = ctx->gpr;
  const u32 addr = r[rs_of(w)] + simm(w);
  u32 v = r[rt_of(w)];
  switch (w >> 26) {
    case 0x28:
      g_debug_last_store_pc = pc;
      ctx->write_byte(addr, v & 0xFF);
      break;
    case 0x29:
      if (addr & 1) return address_error(ctx, pc, addr, kExcAdES);
      if (hooks_armed() && psx_ws_is_backdrop_site(pc))
        v = static_cast<u32>(psx_ws_backdrop_x(static_cast<s16>(v & 0xFFFF)));
      g_debug_last_store_pc = pc;
      ctx->write_half(addr, v & 0xFFFF);
      break;
    default:  // 0x2B
      if (addr & 3) return address_error(ctx, pc, addr, kExcAdES);
      g_debug_last_store_pc = pc;
      ctx->write_word(addr, v);
      break;
  }
  if (hooks_armed()) psx_pgxp_store(ctx, w, addr, v);
  return 0;
}

// One instruction without the load-delay model (exec_one_fetched_inner).
[[gnu::always_inline]] inline int interp_step(CPUState* ctx, u32 pc, u32 w, u32* next) {
  mark_executed(pc);
  *next = pc + 4;
  icache_step(ctx, pc);
  u32* r = ctx->gpr;
  const u32 op = w >> 26;
  switch (op) {
    case 0x00: return exec_special_hot(ctx, pc, w, next);
    case 0x04:
      issue_step_roles<op_roles[0x04]>(ctx, w);
      return branch_to(ctx, pc, r[rs_of(w)] == r[rt_of(w)], w);
    case 0x05:
      issue_step_roles<op_roles[0x05]>(ctx, w);
      return branch_to(ctx, pc, r[rs_of(w)] != r[rt_of(w)], w);
    case 0x06:
      issue_step_roles<op_roles[0x06]>(ctx, w);
      return branch_to(ctx, pc, static_cast<s32>(r[rs_of(w)]) <= 0, w);
    case 0x07:
      issue_step_roles<op_roles[0x07]>(ctx, w);
      return branch_to(ctx, pc, static_cast<s32>(r[rs_of(w)]) > 0, w);
    case 0x08:
    case 0x09: {
      issue_step_roles<op_roles[0x09]>(ctx, w);
      if (PSX_UNLIKELY(backdrop_preload(ctx, pc, w))) return 0;
      const u32 a = r[rs_of(w)];
      const u32 rt = rt_of(w);
      r[rt] = hook_addi(ctx, pc, w);
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rt], a, simm(w));
      return 0;
    }
    case 0x0A:
      issue_step_roles<op_roles[0x0A]>(ctx, w);
      r[rt_of(w)] = hooks_armed() ? hook_slti(ctx, pc, w)
                                  : static_cast<s32>(r[rs_of(w)]) < static_cast<s32>(simm(w));
      r[0] = 0;
      return 0;
    case 0x0C:
      issue_step_roles<op_roles[0x0C]>(ctx, w);
      r[rt_of(w)] = r[rs_of(w)] & zimm(w);
      r[0] = 0;
      return 0;
    case 0x0D: {
      issue_step_roles<op_roles[0x0D]>(ctx, w);
      const u32 a = r[rs_of(w)];
      const u32 rt = rt_of(w);
      r[rt] = a | zimm(w);
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rt], a, zimm(w));
      return 0;
    }
    case 0x0E:
      issue_step_roles<op_roles[0x0E]>(ctx, w);
      r[rt_of(w)] = r[rs_of(w)] ^ zimm(w);
      r[0] = 0;
      return 0;
    case 0x0F: {
      issue_step_roles<op_roles[0x0F]>(ctx, w);
      u32 v = zimm(w) << 16;
      if (hooks_armed() && psx_ws_is_signed_x_bound_site(pc, w))
        v = static_cast<u32>(psx_ws_player_x_bound(static_cast<int>(v)));
      const u32 rt = rt_of(w);
      r[rt] = v;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, r[rt], zimm(w), 0);
      return 0;
    }
    case 0x20:
    case 0x21:
    case 0x23:
    case 0x24:
    case 0x25: return exec_load_hot(ctx, pc, w);
    case 0x28:
      issue_step_roles<op_roles[0x28]>(ctx, w);
      return exec_store_hot(ctx, pc, w);
    case 0x29:
      issue_step_roles<op_roles[0x29]>(ctx, w);
      return exec_store_hot(ctx, pc, w);
    case 0x2B:
      issue_step_roles<op_roles[0x2B]>(ctx, w);
      return exec_store_hot(ctx, pc, w);
    default: return exec_cold(ctx, pc, w, next);
  }
}

}  // namespace interp_internal
