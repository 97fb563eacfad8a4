// The MIPS interpreter (see core/interp.h).
//
// A guest exception or a scheduler escape may long-jump across these frames:
// they own nothing with a destructor.
#include "core/interp.h"

#include <cstring>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interp_step.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_translated.h"
#include "core/traps.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_ws_diag.h"
#include "overlay/overlay_loader.h"

// Executes the MIPS instructions that the inline step leaves over and, in the regions
// load_delay_region selects, holds each loaded value back for one instruction. A fetched word
// enters through exec_one_fetched, which settles the pending load around the inline step;
// interp_exec_cold sorts the leftovers by opcode into group handlers. A handler returns 0 to go on
// in this run and non-zero to leave it, normally with ctx->pc holding the place to resume. Jumps
// and calls run their delay slot through exec_delay_slot before control moves. The pending load
// and the unsupported-instruction record are globals and outlive a single call.
int g_unsupported_seen = 0;
u32 g_unsupported_pc = 0;
u32 g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
u64 g_dirty_ram_aborts = 0;
u32 g_interp_hooks_armed = 0;

// The inline step is in core/interp_step.h; this file holds the groups it
// leaves (calls, traps, multiply and divide, coprocessors, unaligned loads
// and stores), the widescreen hooks behind calls, and the load-delay model.
int s_ld_pend_armed = 0;

namespace interp_internal {

namespace {

constexpr u32 kSrBev = 1u << 22;

// The rest of the pending load (armed is above, for the inline step).
int s_ld_pend_age = 0;
// Register and value stay readable after a commit clears the armed flag; exec_one_fetched relies
// on this when it reads s_ld_pend_val after committing.
u32 s_ld_pend_rt = 0;
u32 s_ld_pend_val = 0;

// Opcodes 1 to 7 are REGIMM, J, JAL and the four compare branches; under SPECIAL, functs 0x08 and
// 0x09 are JR and JALR. exec_delay_slot uses this to refuse such words.
inline bool is_branch_or_jump(u32 w) {
  const u32 op = w >> 26;
  if (op >= 1 && op <= 7) return true;
  if (op == 0) {
    const u32 f = w & 0x3F;
    return f == 0x08 || f == 0x09;
  }
  return false;
}

void commit_pending(CPUState* ctx) {
  s_ld_pend_armed = 0;
  if (s_ld_pend_rt != 0) ctx->gpr[s_ld_pend_rt] = s_ld_pend_val;
  ctx->gpr[0] = 0;
}

}  // namespace

// Charges one cycle for the instruction, together with any batched cycles that have to be settled
// now. During lockstep replay it charges nothing.
void charge_issue_cycle_slow() {
  if (g_ls_replay_active) return;
  if (g_event_step_conservative) {
    // The batch is emptied before its count is handed over, so the same cycles cannot be charged
    // twice.
    const u32 b = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_advance_cycles_slow(b + 1);
    return;
  }
  // Up to the fast limit the counter just steps by one and the batch stays outstanding. A limit of
  // 0 disables this path.
  const u64 after = psx_cycle_count + 1;
  if (g_psx_cycle_fast_limit != 0 && after <= g_psx_cycle_fast_limit) {
    psx_cycle_count = after;
    return;
  }
  const u32 b = g_psx_cyc_batch;
  if (b != 0) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
  }
  // Batch and current instruction land together: a batch of 7 moves the counter by 8.
  psx_cycle_count += u64{b} + 1;
  // The in-service test keeps device servicing from being entered again when a device itself
  // causes cycles to be charged.
  if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
    psx_devices_service_to_now();
}

// Sets one bit per instruction word and one per page. For phys 0x1084 the word index is 0x421,
// which is bit 1 of bitmap entry 0x21.
void mark_executed_first(u32 phys) {
  const u32 w = phys >> 2;
  g_dirty_ram_exec_pc_bitmap[w >> 5] |= 1u << (w & 31);
  const u32 page = phys >> kRamPageShift;
  g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
}

// Keeps the details of the latest failure and counts them all. It leaves ctx->pc alone and returns
// 1, so a handler can end the run by returning the result.
int unsupported(u32 pc, u32 word, const char* reason) {
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = word;
  g_unsupported_reason = reason;
  ++g_dirty_ram_aborts;
  return 1;
}

// The only exceptions the interpreter raises itself.
int address_error(CPUState* ctx, u32 pc, u32 address, u32 code) {
  u32* c = ctx->cop0;
  c[kCop0BadVaddr] = address;
  c[kCop0Epc] = pc;
  // Clears the branch-delay bit and the exception code but keeps the pending interrupt bits. Code
  // 4, for example, is stored as 0x10.
  c[kCop0Cause] = (c[kCop0Cause] & 0x7FFFFF83u) | (code << 2);
  const u32 sr = c[kCop0Sr];
  // Pushes the mode and interrupt-enable pairs one level up and drops the oldest. The current pair
  // becomes 0, kernel mode with interrupts off: low bits 0x03 turn into 0x0C.
  c[kCop0Sr] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
  // The push leaves bit 22 as it was, so it still chooses between the ROM and the RAM exception
  // vector.
  ctx->pc = (c[kCop0Sr] & kSrBev) ? 0xBFC00180u : 0x80000080u;
  return 1;
}

namespace {

// ---- widescreen hooks -----------------------------------------------------

// The width list is matched against the immediate field zero-extended, as
// the function scan that classifies the site reads it, for SLTI and SLTIU
// alike: a width of 0xFFC0 is one value everywhere.
bool auto_cull_site(u32 pc, u32 w) {
  return psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(static_cast<int>(w & 0xFFFF)) &&
         ws_cull_site(pc);
}

}  // namespace

u32 hook_slti(CPUState* ctx, u32 pc, u32 w) {
  const s32 x = static_cast<s32>(ctx->gpr[rs_of(w)]);
  // Sign-extended for the comparison, so 0xFFC0 compares as -64 here although the width list knows
  // it as 65472.
  const s32 imm = static_cast<s32>(simm(w));
  const int plain = x < imm;
  if (!hooks_armed()) return plain;
  int out;
  // From here the first matching classification decides and later ones are not asked, so
  // reordering these tests changes the result for a pc that belongs to several.
  if (psx_ws_aspect_cone_site(ctx, pc, w, plain, &out)) return out != 0;
  if (psx_ws_cull_keep_site(pc, w, plain, &out)) return out != 0;
  if (psx_ws_is_cull_depth_site(pc)) return x < psx_ws_depth_bound(imm);
  if (psx_ws_is_cull_slti_lower_site(pc)) return psx_ws_cull_slti_lower(x, imm) != 0;
  if (psx_ws_is_cull_slti_site(pc) || auto_cull_site(pc, w)) return psx_ws_cull_slti(x, imm) != 0;
  return plain;
}

namespace {

u32 hook_sltiu(CPUState* ctx, u32 pc, u32 w) {
  const u32 x = ctx->gpr[rs_of(w)];
  // SLTIU sign-extends the immediate and then compares unsigned: 0xFFFF becomes 0xFFFFFFFF, and
  // every x except 0xFFFFFFFF is below it.
  const u32 imm = simm(w);
  const int plain = x < imm;
  if (!hooks_armed()) return plain;
  int out;
  if (psx_ws_cull_keep_site(pc, w, plain, &out)) return out != 0;
  if (psx_ws_is_cull_depth_site(pc))
    return x < static_cast<u32>(psx_ws_depth_bound(static_cast<s32>(imm)));
  if (psx_ws_is_cull_vxrange_site(pc))
    return psx_ws_cull_vxrange(static_cast<s32>(x), static_cast<s32>(imm)) != 0;
  // The margin for both sides goes into the bound while x stays unshifted: an immediate of 320
  // with a margin of 40 tests against 400.
  if (psx_ws_is_cull_range_site(pc))
    return x < imm + 2u * static_cast<u32>(psx_ws_activation_margin());
  if (auto_cull_site(pc, w)) return psx_ws_cull_sltiu(static_cast<s32>(x), imm) != 0;
  return plain;
}

}  // namespace

// Backdrop preload: the classified instructions of the backdrop computation
// store the widened value instead (ADDI, ADDIU, ADDU, OR). True when it ran.
bool backdrop_preload_site(CPUState* ctx, u32 pc, u32 w) {
  // A false return leaves registers and memory untouched, so the caller can still execute the
  // instruction normally.
  const u32 op = w >> 26;
  const bool alu = op == 0x08 || op == 0x09;
  const bool special = op == 0 && ((w & 0x3F) == 0x21 || (w & 0x3F) == 0x25);
  if (!alu && !special) return false;
  s16 adj = 0;
  const int kind = ws_backdrop_site_kind(pc, &adj);
  if (kind != 1 && kind != 2) return false;
  u32* r = ctx->gpr;
  u32 x;
  u32 dest;
  if (alu) {
    x = r[rs_of(w)] + simm(w);
    dest = rt_of(w);
  } else {
    // ADDU and OR are treated as register moves: the source is rt, or rs when rt is r0. The two
    // operands are not added or combined.
    x = rt_of(w) != 0 ? r[rt_of(w)] : r[rs_of(w)];
    dest = rd_of(w);
  }
  g_ws_bd_from_interp = 1;
  const int value = psx_ws_backdrop_value(static_cast<int>(x), kind == 2, adj);
  r[dest] = static_cast<u32>(value);
  r[0] = 0;
  // Read after the destination was written, so if the instruction targets one of these registers,
  // the widened value is what gets noted and used below.
  const u32 s0 = r[16], s4 = r[20];
  const s16 s7h = static_cast<s16>(r[23] & 0xFFFF);
  const u32 scratch = ctx->read_word(0x1F800174u);
  // Both reads feed the diagnostic note. The byte at s0 + 3 is cut from its aligned word: with s0
  // a multiple of 4, the shift is 24.
  const u32 byte = (ctx->read_word((s0 + 3) & ~3u) >> (((s0 + 3) & 3) * 8)) & 0xFF;
  psx_ws_backdrop_ring_note(pc, kind, adj, static_cast<int>(x), value, s7h,
                            static_cast<int>(scratch >> 16), static_cast<int>(byte), s4, s0);
  // s7 counts from 1: a value of 1 reads the word at s4 + 4 and 256 reads the one at s4 + 0x400.
  // Outside that range the previous backdrop bounds stay in force.
  if (s7h >= 1 && s7h <= 256) {
    const u32 word = ctx->read_word(s4 + 4 + static_cast<u32>(s7h - 1) * 4);
    g_ws_backdrop_lo = s4;
    g_ws_backdrop_hi = s4 + 0x400 + word;
  }
  return true;
}

// ---- groups ------------------------------------------------------------------

namespace {

// After a call's delay slot: run the callee natively, interpret it in this
// run, or send it through the dispatch loop.
int finish_call(CPUState* ctx, u32 pc, u32 target, bool is_jal, u32 link_rd, int watch, u32* next) {
  // The return address skips the delay slot, which has already run: a call at 0x80010000 returns
  // to 0x80010008.
  const u32 ret = pc + 8;
  // In precise mode and lockstep replay no callee runs natively from here; the target goes back to
  // the caller through ctx->pc.
  if (g_precise_mode || g_ls_replay_active) {
    ctx->pc = target;
    if (watch >= 0) callret_end(watch, ctx, 1);
    return 1;
  }
  // Cleared so that a non-zero pc after the native call means the callee left control somewhere
  // other than the normal return.
  ctx->pc = 0;
  const u32 entry_sp = ctx->gpr[29];
  bool overlay = false;
  int ran = interp_enter_compiled(ctx, target);
  if (!ran) {
    ran = overlay_loader_call_native(ctx, target);
    overlay = ran != 0;
  }
  const int pair = overlay ? 5 : 0;  // end kinds: translated k, overlay k + 5
  if (ran) {
    // A bail raised inside the callee is passed outward at once, before pc or the registers are
    // examined.
    if (g_psx_call_bail) {
      if (watch >= 0) callret_end(watch, ctx, 2 + pair);
      return 1;
    }
    if (ctx->pc != 0) {
      if (watch >= 0) callret_end(watch, ctx, 3 + pair);
      return 1;
    }
    if (is_jal) {
      // The callee must come back with the same sp and with ra naming this return point. The mask
      // makes 0x00010008 and 0x80010008 equal. Otherwise the rest of this run no longer belongs to
      // the guest's flow, so it bails and resumes at ra.
      if (ctx->gpr[29] != entry_sp || ((ctx->gpr[31] ^ ret) & kPhysMask) != 0) {
        g_psx_call_bail = 1;
        ++g_psx_bail_first;
        psx_bail_record(ret, entry_sp, ctx->gpr[31], ctx->gpr[29]);
        ctx->pc = ctx->gpr[31];
        return 1;
      }
    } else if (link_rd == 31 && psx_call_contract(ctx, ret, entry_sp) != 0) {
      if (watch >= 0) callret_end(watch, ctx, 4 + pair);
      return 1;
    }
    // pc holds the return address while the pump runs, giving an interrupt taken there a place to
    // resume. It goes back to 0 once the run continues.
    ctx->pc = ret;
    const int end = (is_jal && !overlay) ? dirty_ram_pump_at(ctx, ret, 5)
                                         : dirty_ram_pump_boundary(ctx, ret, 5);
    if (end) {
      if (watch >= 0) callret_end(watch, ctx, 0x105 + pair);
      return 1;
    }
    if (watch >= 0) callret_end(watch, ctx, 5 + pair);
    ctx->pc = 0;
    *next = ret;
    return 0;
  }
  const u32 phys = target & kPhysMask;
  // Interpreting the callee needs a target at or above physical 0x10000 in memory marked dirty.
  // 0x0000F000 fails the first test and goes to dispatch_nonlocal_call.
  if ((phys & 0x1FFF0000u) != 0 && dirty_ram_is_dirty(phys)) {
    bool interpret = true;
    if (is_jal) {
      // A JAL target must also begin with a plausible instruction; a JALR target is accepted
      // without this look at its first word.
      const u32 tw = fetch_word(phys);
      interpret = tw != 0xFFFFFFFFu && tw != 0xFFFFFFFDu && dirty_ram_word_looks_decodable(tw);
    }
    if (interpret) {
      ctx->pc = target;
      if (watch >= 0) callret_end(watch, ctx, 14);
      return 1;
    }
  }
  return dispatch_nonlocal_call(ctx, target, ret, next);
}

// The SPECIAL functs the inline step leaves.
int exec_special_cold(CPUState* ctx, u32 pc, u32 w, u32* next) {
  u32* r = ctx->gpr;
  const u32 rt = rt_of(w), rd = rd_of(w);
  // Both operands are copied before anything is written, so a JALR whose link register is also its
  // source still jumps to the old value.
  const u32 a = r[rs_of(w)], b = r[rt];
  switch (w & 0x3F) {
    case 0x09: {  // JALR
      // Checked before the link and the delay slot, so a misaligned target raises the error with
      // no other effect and with EPC at the JALR itself.
      if (a & 3) return address_error(ctx, pc, a, kExcAdEL);
      const u32 link = rd == 0 ? 31 : rd;
      // Written before the delay slot runs, because the instruction there may already read the
      // link.
      r[link] = pc + 8;
      const int watch = callret_begin(ctx, pc, a);
      exec_delay_slot(ctx, pc + 4);
      return finish_call(ctx, pc, a, false, link, watch, next);
    }
    case 0x0C:  // SYSCALL
      // pc names the SYSCALL while it is handled. If it comes back as 0 the run goes on; any other
      // value is where to resume.
      ctx->pc = pc;
      psx_syscall(ctx, w >> 6);
      return ctx->pc != 0;
    case 0x0D:  // BREAK
      psx_break(ctx, w >> 6, pc);
      return 1;
    case 0x0F: return 0;  // SYNC: nothing to order here
    // MFHI, MFLO, MULT and MULTU run in the inline step (interp_step.h).
    case 0x11:
    case 0x13:  // MTHI, MTLO: the hook sees the new HI or LO as the result
      ((w & 0x3F) == 0x11 ? ctx->hi : ctx->lo) = a;
      if (hooks_armed()) psx_pgxp_alu(ctx, w, a, a, b);
      return 0;
    case 0x1A: {
      const s32 n = static_cast<s32>(a), d = static_cast<s32>(b);
      // Division by zero does not trap on MIPS: -7 / 0 gives lo 1 and hi 0xFFFFFFF9, and 7 / 0
      // gives lo 0xFFFFFFFF and hi 7. The C++ operators are undefined for this case and for the
      // overflow case below, so both are answered by hand.
      if (d == 0) {
        ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu;
        ctx->hi = a;
      } else if (a == 0x80000000u && d == -1) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
      } else {
        ctx->lo = static_cast<u32>(n / d);
        ctx->hi = static_cast<u32>(n % d);
      }
      if (hooks_armed()) psx_pgxp_muldiv(ctx, w, ctx->hi, ctx->lo);
      psx_muldiv_set(ctx, 37);
      return 0;
    }
    case 0x1B:
      if (b == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = a;
      } else {
        ctx->lo = a / b;
        ctx->hi = a % b;
      }
      if (hooks_armed()) psx_pgxp_muldiv(ctx, w, ctx->hi, ctx->lo);
      psx_muldiv_set(ctx, 37);
      return 0;
    default: return unsupported(pc, w, "SPECIAL funct");
  }
}

int exec_cop0(CPUState* ctx, u32 pc, u32 w) {
  const u32 rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
  u32* c = ctx->cop0;
  switch (rs) {
    case 0:
    case 2:
      ctx->gpr[rt] = c[rd];
      ctx->gpr[0] = 0;
      ctx->pending_load_target = static_cast<u8>(rt);
      ctx->load_latency = 0;
      return 0;
    case 4:
    case 6: {
      const u32 v = ctx->gpr[rt];
      // Of Cause, the guest can write just the two software interrupt bits: with Cause at 0x400,
      // writing 0xFFFFFFFF gives 0x700.
      if (rd == kCop0Cause)
        c[kCop0Cause] = (c[kCop0Cause] & ~0x300u) | (v & 0x300u);
      else
        c[rd] = v;
      // Writing SR or Cause can make a software interrupt due at once: it must be pending,
      // unmasked and globally enabled. The test looks at no hardware interrupt bits.
      if ((rd == kCop0Sr || rd == kCop0Cause) && (c[kCop0Sr] & c[kCop0Cause] & 0x300u) != 0 &&
          (c[kCop0Sr] & 1u) != 0) {
        // The write has completed, so an interrupt must return to the next instruction. If pc
        // still holds that address afterwards, nothing was taken and the run continues.
        ctx->pc = pc + 4;
        g_dirty_safe_resume_pc = pc + 4;
        psx_check_interrupts(ctx);
        g_dirty_safe_resume_pc = 0;
        return ctx->pc != pc + 4;
      }
      return 0;
    }
    case 0x10:
      if ((w & 0x3F) == 0x10) {
        const u32 sr = c[kCop0Sr];
        // Pops what an exception pushed: low bits 0x0C become 0x03. The oldest pair, bits 4 and 5,
        // is kept as it is.
        c[kCop0Sr] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        psx_rfe_mark_escape();
        return 0;
      }
      break;
    default: break;
  }
  return unsupported(pc, w, "COP0 op");
}

int exec_cop2(CPUState* ctx, u32 pc, u32 w) {
  const u32 rt = rt_of(w), rd = rd_of(w);
  // Bit 25 separates GTE commands from register moves; the low 25 bits carry the command.
  if (w & (1u << 25)) {
    gte_execute(ctx, w & 0x1FFFFFF);
    return 0;
  }
  u32* r = ctx->gpr;
  switch (rs_of(w)) {
    case 0:
    case 2: {
      psx_gte_read(ctx, rt);
      const u32 v = rs_of(w) == 0 ? gte_read_data(ctx, rd) : gte_read_ctrl(ctx, rd);
      r[rt] = v;
      r[0] = 0;
      if (hooks_armed()) psx_pgxp_cop2(ctx, w, v, 0);
      return 0;
    }
    case 4:
      psx_gte_stall(ctx);
      gte_write_data(ctx, rd, r[rt]);
      if (hooks_armed()) psx_pgxp_cop2(ctx, w, r[rt], 0);
      return 0;
    case 6:
      psx_gte_stall(ctx);
      gte_write_ctrl(ctx, rd, r[rt]);
      return 0;
    default: return unsupported(pc, w, "COP2 op");
  }
}

// LWL and LWR: the aligned word, merged into rt.
int exec_load_unaligned(CPUState* ctx, u32 w) {
  u32* r = ctx->gpr;
  const u32 rs = rs_of(w), rt = rt_of(w);
  // Computed before rt is written, since base and destination may be the same register.
  const u32 addr = r[rs] + simm(w);
  const u32 mask = 1u << rs;
  // The old rt goes in because bytes outside the addressed part survive. With rt 0xAABBCCDD and
  // memory word 0x44332211, LWL at byte offset 1 gives 0x2211CCDD.
  const u32 v = (w >> 26) == 0x22 ? psx_lwl(ctx, addr, r[rt], rt, mask)
                                  : psx_lwr(ctx, addr, r[rt], rt, mask);
  r[rt] = v;
  r[0] = 0;
  if (hooks_armed()) psx_pgxp_load(ctx, w, addr, v);
  return 0;
}

// SWL and SWR: read, merge and write back the aligned word.
int exec_store_unaligned(CPUState* ctx, u32 pc, u32 w) {
  const u32 addr = ctx->gpr[rs_of(w)] + simm(w);
  const u32 v = ctx->gpr[rt_of(w)];
  // Set ahead of the write so that code reached from the store can name the instruction behind it.
  g_debug_last_store_pc = pc;
  if ((w >> 26) == 0x2A)
    psx_swl(ctx, addr, v);
  else
    psx_swr(ctx, addr, v);
  if (hooks_armed()) psx_pgxp_store(ctx, w, addr, v);
  return 0;
}

}  // namespace

// Everything the inline step leaves: the issue step first (loads run it in
// their load routines), then the instruction.
int interp_exec_cold(CPUState* ctx, u32 pc, u32 w, u32* next) {
  const u32 op = w >> 26;
  if (op < 0x20 || op > 0x26) issue_step(ctx, w);
  u32* r = ctx->gpr;
  const u32 rs = rs_of(w), rt = rt_of(w);
  switch (op) {
    case 0x00: return exec_special_cold(ctx, pc, w, next);
    case 0x01: {
      const s32 v = static_cast<s32>(r[rs]);
      bool taken;
      switch (rt) {
        case 0x00:
          taken = hooks_armed() && psx_ws_auto_cull_on() && ws_bltz_cull_site(pc) ? psx_ws_cull_bltz(v) != 0 : v < 0;
          break;
        case 0x01: taken = v >= 0; break;
        // The linking forms write r31 whether or not the branch is taken. The condition uses v,
        // read earlier, so testing r31 itself still sees the old value.
        case 0x10: taken = v < 0; r[31] = pc + 8; break;
        case 0x11: taken = v >= 0; r[31] = pc + 8; break;
        default: return unsupported(pc, w, "REGIMM rt");
      }
      return branch_to(ctx, pc, taken, w);
    }
    case 0x02:
      exec_delay_slot(ctx, pc + 4);
      // The upper four bits come from the delay slot's address, not the jump's: a J at 0x8FFFFFFC
      // lands in the 0x9 region. pc is set after the slot has run, so the jump target is what
      // remains.
      ctx->pc = ((w & 0x3FFFFFF) << 2) | ((pc + 4) & 0xF0000000u);
      return 1;
    case 0x03: {
      const u32 target = ((w & 0x3FFFFFF) << 2) | ((pc + 4) & 0xF0000000u);
      r[31] = pc + 8;
      exec_delay_slot(ctx, pc + 4);
      // The -1 means no call/return watch is open for a JAL, so finish_call skips its callret_end
      // notes.
      return finish_call(ctx, pc, target, true, 31, -1, next);
    }
    case 0x0B: r[rt] = hook_sltiu(ctx, pc, w); break;
    case 0x10: return exec_cop0(ctx, pc, w);
    case 0x12: return exec_cop2(ctx, pc, w);
    case 0x22:
    case 0x26: return exec_load_unaligned(ctx, w);
    case 0x2A:
    case 0x2E: return exec_store_unaligned(ctx, pc, w);
    case 0x32: {  // LWC2
      const u32 addr = r[rs] + simm(w);
      psx_gte_stall(ctx);
      const u32 v = psx_cyc_lwc2_read(ctx, addr);
      gte_write_data(ctx, rt, v);
      if (hooks_armed()) psx_pgxp_cop2(ctx, w, v, addr);
      return 0;
    }
    case 0x3A: {  // SWC2
      // The address is taken first, then the GTE is waited for before its register is read and
      // stored.
      const u32 addr = r[rs] + simm(w);
      psx_gte_stall(ctx);
      g_debug_last_store_pc = pc;
      const u32 v = gte_read_data(ctx, rt);
      ctx->write_word(addr, v);
      gte_precision_store_word(addr, rt);
      if (hooks_armed()) psx_pgxp_cop2(ctx, w, v, addr);
      return 0;
    }
    default: return unsupported(pc, w, "primary opcode");
  }
  r[0] = 0;
  return 0;
}


}  // namespace interp_internal

using namespace interp_internal;

// ---- entry points ----------------------------------------------------------

u32 fetch_word(u32 physical) {
  // Out of range reads as 0, which decodes as a NOP. A caller that must tell the two apart checks
  // the range first, as exec_delay_slot does.
  if (physical > kRamSize - 4) return 0;
  u32 v;
  std::memcpy(&v, memory_get_ram_ptr() + (physical & ~3u), 4);
  return v;
}

// A plausibility test on the encoding, not proof of code: a zero data word passes as SLL. Operand
// fields are not examined, apart from rt for REGIMM.
int dirty_ram_word_looks_decodable(u32 w) {
  const u32 op = w >> 26;
  if (op == 0) {
    const u32 f = w & 0x3F;
    return f == 0x00 || (f >= 0x02 && f <= 0x04) || (f >= 0x06 && f <= 0x09) || f == 0x0C ||
           f == 0x0D || (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) ||
           (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B;
  }
  if (op == 1) {
    const u32 rt = rt_of(w);
    return rt == 0 || rt == 1 || rt == 0x10 || rt == 0x11;
  }
  return (op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) ||
         (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 ||
         op == 0x3A;
}

// Runs one instruction and discards its result and next address, since the caller decides where
// control goes. A refusal shows up in g_unsupported_seen and is not counted as an executed
// instruction.
void exec_delay_slot(CPUState* ctx, u32 pc) {
  const u32 phys = pc & kPhysMask;
  if (phys > kRamSize - 4) {
    // Never read outside guest RAM.
    unsupported(pc, 0, "fetch outside RAM");
    return;
  }
  const u32 w = fetch_word(phys);
  if (is_branch_or_jump(w)) {
    unsupported(pc, w, "control-transfer in delay slot");
    return;
  }
  u32 next;
  if (PSX_LIKELY(!s_ld_pend_armed) && !load_delay_region(pc))
    interp_step(ctx, pc, w, &next);
  else
    exec_one_fetched(ctx, pc, w, &next);
  ++g_dirty_ram_insns_run;
}

// Runs the instruction without touching the pending load, so a loaded value shows in its register
// at once.
int exec_one_fetched_inner(CPUState* ctx, u32 pc, u32 w, u32* next) {
  return interp_step(ctx, pc, w, next);
}

// A load's value appears one instruction late. If r8 holds 1 and a load brings 5, r8 is put back
// to 1 and 5 is held; the next instruction sees 1, and the one after it sees 5.
int exec_one_fetched(CPUState* ctx, u32 pc, u32 w, u32* next) {
  if (PSX_LIKELY(!s_ld_pend_armed) && !load_delay_region(pc))
    return exec_one_fetched_inner(ctx, pc, w, next);
  const u32 op = w >> 26;
  if (s_ld_pend_armed) {
    // Age 0 means the load has just run and this instruction is its delay slot; age 1 means the
    // slot has passed and the value is due before this instruction executes.
    if (s_ld_pend_age == 1)
      commit_pending(ctx);
    else if ((w & 0xEC000000u) == 0x88000000u && rt_of(w) == s_ld_pend_rt)
      commit_pending(ctx);  // LWL/LWR merge with the value in flight
    else
      s_ld_pend_age = 1;
  }
  const u32 rt = rt_of(w);
  // Only opcodes 0x20 to 0x26 are delayed. A load into r0, or one outside the region, goes through
  // unchanged.
  if (op < 0x20 || op > 0x26 || rt == 0 || !load_delay_region(pc))
    return exec_one_fetched_inner(ctx, pc, w, next);
  const u32 old = ctx->gpr[rt];
  const int res = exec_one_fetched_inner(ctx, pc, w, next);
  const u32 loaded = ctx->gpr[rt];
  if (loaded == old) return res;
  // What the next instruction will see. If r8 holds 1, a pending load carries 5 and this load
  // brings 9, r8 shows 5 for one instruction and then 9.
  u32 visible = old;
  if (s_ld_pend_armed) {
    // The older load lands first; a load of the same register in its slot
    // leaves that older value visible for one instruction.
    const u32 other = s_ld_pend_rt;
    // Must come before rt is overwritten below: committing afterwards would replace the visible
    // value when both loads name the same register.
    commit_pending(ctx);
    if (other == rt) visible = s_ld_pend_val;
  }
  ctx->gpr[rt] = visible;
  s_ld_pend_armed = 1;
  s_ld_pend_age = 0;
  s_ld_pend_rt = rt;
  s_ld_pend_val = loaded;
  return res;
}

// Writes into the register array it is given and returns the register number, or 0 when nothing
// was pending.
int dirty_ram_ld_delay_flush(u32* regs) {
  if (!s_ld_pend_armed) return 0;
  s_ld_pend_armed = 0;
  if (s_ld_pend_rt != 0) regs[s_ld_pend_rt] = s_ld_pend_val;
  regs[0] = 0;
  return static_cast<int>(s_ld_pend_rt);
}

// Drops the value in flight; the register keeps its old content, which exec_one_fetched had put
// back.
void dirty_ram_ld_delay_discard() { s_ld_pend_armed = 0; }

// The stepping debugger is not part of this runtime; the interface answers
// "nothing".
void interp_init() {}
// A separate overload from the four-argument interp_step that executes instructions; this one does
// no work.
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, u32) { return 0; }
int interp_hit_breakpoint(u32) { return 0; }
int interp_break_add(u32) { return -1; }
int interp_break_remove(u32) { return 0; }
void interp_break_clear_all() {}
void interp_trace_enable(int) {}
int interp_trace_count() { return 0; }
int interp_trace_get(int, u32*, u32*) { return 0; }
