/*
 * Shadows guest memory words, CPU registers and GTE registers with records of 16.16 coordinates,
 * so that a vertex can recover the fraction its integer position lost. pgxp_gte_push_sxy creates
 * the records, the CPU and COP2 hooks carry them along as the guest moves words, and
 * pgxp_get_precise_vertex finds them again by address. A record holds the raw word it describes
 * and the generation it was made in, and it is believed only as far as both still agree.
 * Suppression turns the hooks off, nests, and holds back invalidations until the last
 * pgxp_suppress_end.
 */
#include "geometry/pgxp.h"

#include <cstdlib>
#include <cstring>

#include "core/interp.h"
#include "geometry/gte_precision.h"

int g_pgxp_active = 0;

namespace {

constexpr u32 kRamRecords = 0x80000;  // one per word of 2 MiB
constexpr u32 kScratchRecords = 256;
constexpr u32 kGprRecords = 34;       // 32 registers, HI, LO
constexpr u32 kHi = 32, kLo = 33;
constexpr u32 kSxy0 = 12, kSxy2 = 14, kSxyp = 15;

PgxpRecord* s_ram = nullptr;  // allocated at the first enable, kept for the run
PgxpRecord s_scratch[kScratchRecords];
PgxpRecord s_gpr[kGprRecords];
PgxpRecord s_gte[32];

int s_enabled = 0;
// Gates most arithmetic rules; plain moves, loads and stores carry precision without it.
int s_cpu_mode = 0;
float s_tolerance = 0.5f;
u32 s_gen = 1;
int s_suppress = 0;
int s_deferred_invalidate = 0;
PgxpStats s_stats{};

// The interpreter calls the hooks only while its armed flag says so: keep
// our bit in step with g_pgxp_active.
void set_active(int on) {
  g_pgxp_active = on;
  if (on)
    g_interp_hooks_armed |= kInterpHooksPgxp;
  else
    g_interp_hooks_armed &= ~kInterpHooksPgxp;
}

// Generation 0 is never current: on wrap every table is cleared.
void new_generation() {
  if (++s_gen != 0) return;
  if (s_ram) std::memset(s_ram, 0, sizeof(PgxpRecord) * kRamRecords);
  std::memset(s_scratch, 0, sizeof s_scratch);
  std::memset(s_gpr, 0, sizeof s_gpr);
  std::memset(s_gte, 0, sizeof s_gte);
  s_gen = 1;
}

void invalidate_or_defer() {
  // Until the suppression ends the old records stay current, so GPU lookups, which test s_enabled
  // and not g_pgxp_active, can still use them.
  if (s_suppress > 0)
    s_deferred_invalidate = 1;
  else
    new_generation();
}

inline bool current(const PgxpRecord& r) { return r.generation == s_gen; }

// Current but without flags: the word is known and has no precise coordinate. Writing it over a
// record wipes the precision held there before.
inline PgxpRecord raw_only(u32 v) { return PgxpRecord{0, 0, 0, 0, v, s_gen}; }

// RAM (all mirrors share records) or scratchpad; anything else has none.
inline PgxpRecord* mem_record(u32 address) {
  // The mask ignores the segment bits and admits the first 8 MiB, which the index folds onto 2
  // MiB: 0x80200004 and 0x00000004 both give record 1.
  if ((address & 0x1F800000u) == 0) return s_ram ? &s_ram[(address >> 2) & 0x7FFFF] : nullptr;
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return &s_scratch[(address >> 2) & 0xFF];
  return nullptr;
}

// A half of the word changed: the coordinate it carried (and the depth that
// went with the pair) no longer holds.
inline void revalidate(PgxpRecord& r, u32 v) {
  // The halves are judged apart: raw 0x00200010 against 0x00200018 drops X and the depth but keeps
  // Y.
  if ((r.flags & kPgxpX) && ((r.raw ^ v) & 0xFFFFu) != 0) r.flags &= ~(kPgxpX | kPgxpW);
  if ((r.flags & kPgxpY) && ((r.raw ^ v) >> 16) != 0) r.flags &= ~(kPgxpY | kPgxpW);
  r.raw = v;
}

// Copy a current source, revalidated against what the guest moved, else a
// raw-only record of the value.
inline void carry(PgxpRecord& dst, PgxpRecord* src, u32 v) {
  // Revalidation changes the source itself, so a half that no longer holds is dropped there as
  // well as in the copy.
  if (src && current(*src)) {
    revalidate(*src, v);
    dst = *src;
  } else {
    dst = raw_only(v);
  }
}

// Only the low half has to agree, so X survives a change confined to the upper half; matches_hi
// does the reverse for Y.
inline bool matches_lo(const PgxpRecord& s, u32 v) {
  return current(s) && (s.flags & kPgxpX) && ((s.raw ^ v) & 0xFFFFu) == 0;
}
inline bool matches_hi(const PgxpRecord& s, u32 v) {
  return current(s) && (s.flags & kPgxpY) && ((s.raw ^ v) >> 16) == 0;
}
// The halves of v as exact 16.16 numbers unless the record refines them.
inline s32 xv(const PgxpRecord& s, u32 v) { return matches_lo(s, v) ? s.x : static_cast<s32>(v << 16); }
// Unrefined, the upper half becomes a whole number with no fraction: 0xFFF60005 gives -10.0.
inline s32 yv(const PgxpRecord& s, u32 v) {
  return matches_hi(s, v) ? s.y : static_cast<s32>(v & 0xFFFF0000u);
}
inline bool matches_any(const PgxpRecord& s, u32 v) { return matches_lo(s, v) || matches_hi(s, v); }

// No depth is set, because a computed position is no longer the projected point the depth belonged
// to.
inline PgxpRecord pair(s32 x, s32 y, u32 raw) { return PgxpRecord{x, y, 0, kPgxpX | kPgxpY, raw, s_gen}; }

inline u32 rs_of(u32 w) { return (w >> 21) & 31; }
inline u32 rt_of(u32 w) { return (w >> 16) & 31; }
inline u32 rd_of(u32 w) { return (w >> 11) & 31; }

// ---- ALU rules -------------------------------------------------------------

void alu_addi(u32 insn, u32 result, u32 op1) {
  const u32 rs = rs_of(insn), rt = rt_of(insn);
  PgxpRecord& d = s_gpr[rt];
  const s32 k = static_cast<s16>(insn & 0xFFFF);
  if (k == 0) {
    // A register move: precision goes along even without CPU mode.
    carry(d, rs != 0 ? &s_gpr[rs] : nullptr, result);
    return;
  }
  const PgxpRecord s = s_gpr[rs];
  // The sum must stay within the low half, or a carry or borrow would change Y as well. With op1
  // 0x00200010, k = 8 gives 0x18 and X gains 8.0, while k = -32 gives -16 and leaves a raw-only
  // record.
  const s32 lo = static_cast<s32>(op1 & 0xFFFF) + k;
  if (s_cpu_mode && lo >= 0 && lo <= 0xFFFF && matches_any(s, op1))
    d = pair(static_cast<s32>(static_cast<u32>(xv(s, op1)) + (static_cast<u32>(k) << 16)), yv(s, op1), result);
  else
    d = raw_only(result);
}

void alu_ori(u32 insn, u32 result, u32 op1) {
  const u32 rs = rs_of(insn), rt = rt_of(insn);
  const u32 k = insn & 0xFFFF;
  const PgxpRecord s = s_gpr[rs];
  PgxpRecord d = raw_only(result);
  // ORI with 0 is a move and works without CPU mode, but each half is matched by itself and the
  // depth is not taken along.
  if (k == 0) {
    if (rs != 0 && current(s)) {
      if (matches_hi(s, op1)) {
        d.y = s.y;
        d.flags |= kPgxpY;
      }
      if (matches_lo(s, op1)) {
        d.x = s.x;
        d.flags |= kPgxpX;
      }
    }
  } else if (s_cpu_mode && (op1 & 0xFFFF) == 0) {
    // With an empty low half the immediate is X exactly. This serves LUI followed by ORI, where Y
    // comes from the record LUI left.
    d.x = static_cast<s32>(k << 16);
    d.flags |= kPgxpX;
    if (rs != 0 && matches_hi(s, op1)) {
      d.y = s.y;
      d.flags |= kPgxpY;
    }
  }
  s_gpr[rt] = d;
}

// Shifts by exactly 16 move a coordinate between the halves.
void alu_shift(u32 insn, u32 result, u32 op1, u32 op2) {
  const u32 funct = insn & 0x3F, rt = rt_of(insn);
  PgxpRecord& d = s_gpr[rd_of(insn)];
  // For the variable shifts the amount is in op2, while op1 is the value of rt, as the
  // revalidation below relies on.
  const u32 amount = funct >= 4 ? (op2 & 31) : ((insn >> 6) & 31);
  if (!s_cpu_mode || rt == 0 || amount != 16 || !current(s_gpr[rt])) {
    d = raw_only(result);
    return;
  }
  revalidate(s_gpr[rt], op1);
  // A copy is needed because rd and rt may be the same register, and d is overwritten before s is
  // read.
  const PgxpRecord s = s_gpr[rt];
  d = raw_only(result);
  const bool left = funct == 0x00 || funct == 0x04;
  // 0x00200010 shifted left becomes 0x00100000: the old X is now Y, and the zeros shifted in make
  // X exactly 0.
  if (left) {
    if (s.flags & kPgxpX) {
      d.y = s.x;
      d.flags |= kPgxpY;
    }
    d.x = 0;
    d.flags |= kPgxpX;
  } else {
    if (s.flags & kPgxpY) {
      d.x = s.y;
      d.flags |= kPgxpX;
    }
    // After a right shift the upper half is only zero or sign fill, so it is exact. 0xFFF60005
    // shifted arithmetically gives 0xFFFFFFF6, so Y is -1.0 and X takes the old Y near -10.
    d.y = static_cast<s32>(result & 0xFFFF0000u);
    d.flags |= kPgxpY;
  }
}

void alu_or(u32 insn, u32 result, u32 op1, u32 op2) {
  const PgxpRecord a = s_gpr[rs_of(insn)], b = s_gpr[rt_of(insn)];
  PgxpRecord& d = s_gpr[rd_of(insn)];
  if (!s_cpu_mode || (op1 & op2) != 0) {
    d = raw_only(result);
    return;
  }
  PgxpRecord out = raw_only(result);
  // Each half comes from op1 if op1 has bits there, else from op2. For 0x00200000 OR 0x00000010, Y
  // is taken from a and X from b.
  const bool lo_a = (op1 & 0xFFFF) != 0, hi_a = op1 > 0xFFFF;
  const PgxpRecord& ls = lo_a ? a : b;
  const PgxpRecord& hs = hi_a ? a : b;
  if (matches_lo(ls, lo_a ? op1 : op2)) {
    out.x = ls.x;
    out.flags |= kPgxpX;
  } else if ((result & 0xFFFF) == 0) {
    // No record refines this half, but a zero half is exactly 0 and needs none.
    out.x = 0;
    out.flags |= kPgxpX;
  }
  if (matches_hi(hs, hi_a ? op1 : op2)) {
    out.y = hs.y;
    out.flags |= kPgxpY;
  } else if (result <= 0xFFFF) {
    out.y = 0;
    out.flags |= kPgxpY;
  }
  d = out;
}

void alu_add_sub(u32 insn, u32 result, u32 op1, u32 op2, bool sub) {
  const PgxpRecord a = s_gpr[rs_of(insn)], b = s_gpr[rt_of(insn)];
  PgxpRecord& d = s_gpr[rd_of(insn)];
  const u32 l1 = op1 & 0xFFFF, l2 = op2 & 0xFFFF;
  // The halves may be treated as two separate numbers only if the low one sends no carry or borrow
  // upward: 0x0002 + 0xFFFF is 0x10001 and fails.
  const bool halves_ok = sub ? l1 >= l2 : l1 + l2 <= 0xFFFF;
  // One refined operand is enough, since xv and yv supply whole numbers for the other.
  if (!s_cpu_mode || !halves_ok || !(matches_any(a, op1) || matches_any(b, op2))) {
    d = raw_only(result);
    return;
  }
  // Unsigned arithmetic lets the coordinates wrap at 32 bits, where signed overflow would be
  // undefined.
  const u32 ax = static_cast<u32>(xv(a, op1)), ay = static_cast<u32>(yv(a, op1));
  const u32 bx = static_cast<u32>(xv(b, op2)), by = static_cast<u32>(yv(b, op2));
  d = sub ? pair(static_cast<s32>(ax - bx), static_cast<s32>(ay - by), result)
          : pair(static_cast<s32>(ax + bx), static_cast<s32>(ay + by), result);
}

void alu_special(u32 insn, u32 result, u32 op1, u32 op2) {
  const u32 funct = insn & 0x3F, rs = rs_of(insn), rt = rt_of(insn), rd = rd_of(insn);
  // These come before the rd test because they write HI or LO and their rd field is 0.
  if (funct == 0x11 || funct == 0x13) {  // MTHI, MTLO
    PgxpRecord& d = s_gpr[funct == 0x11 ? kHi : kLo];
    if (s_cpu_mode && rs != 0)
      carry(d, &s_gpr[rs], result);
    else
      d = raw_only(result);
    return;
  }
  // Register 0 ignores writes, so its record must not change either.
  if (rd == 0) return;
  PgxpRecord& d = s_gpr[rd];
  switch (funct) {
    case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07:
      alu_shift(insn, result, op1, op2);
      return;
    case 0x10:  // MFHI
    case 0x12:  // MFLO
      carry(d, s_cpu_mode ? &s_gpr[funct == 0x10 ? kHi : kLo] : nullptr, result);
      return;
    case 0x20: case 0x21: case 0x25:  // ADD, ADDU, OR
      // With register 0 as one operand these are moves, so the whole record follows, depth
      // included, even without CPU mode.
      if (rt == 0) {
        carry(d, rs != 0 ? &s_gpr[rs] : nullptr, result);
      } else if (rs == 0) {
        carry(d, &s_gpr[rt], result);
      } else if (funct == 0x25) {
        alu_or(insn, result, op1, op2);
      } else {
        alu_add_sub(insn, result, op1, op2, false);
      }
      return;
    case 0x22: case 0x23:  // SUB, SUBU
      alu_add_sub(insn, result, op1, op2, true);
      return;
    default: d = raw_only(result); return;
  }
}

}  // namespace

// ---- switches --------------------------------------------------------------

void pgxp_set_enabled(int on) {
  on = on != 0;
  // Repeating the current setting returns early and therefore keeps the existing records.
  if (on == s_enabled) return;
  if (on && !s_ram) {
    // Zero-filled on first use; 10 MiB kept for the run.
    s_ram = static_cast<PgxpRecord*>(std::calloc(kRamRecords, sizeof(PgxpRecord)));
    // A failed allocation leaves PGXP off, and the next switch-on tries again.
    if (!s_ram) return;
  }
  s_enabled = on;
  // Records from before the switch must go stale, since the hooks did not follow the guest while
  // off. Under suppression the hooks stay off too, and pgxp_suppress_end arms them later from
  // s_enabled.
  invalidate_or_defer();
  set_active(s_suppress > 0 ? 0 : on);
}

int pgxp_enabled() { return s_enabled; }

int pgxp_set_cpu_mode(int on) {
  s_cpu_mode = on != 0;
  return s_cpu_mode;
}

int pgxp_cpu_mode() { return s_cpu_mode; }
void pgxp_set_tolerance(float pixels) { s_tolerance = pixels; }
float pgxp_tolerance() { return s_tolerance; }

void pgxp_invalidate_all() { invalidate_or_defer(); }

void pgxp_suppress_begin() {
  ++s_suppress;
  set_active(0);
}

void pgxp_suppress_end() {
  if (s_suppress == 0) return;
  if (--s_suppress > 0) return;
  // However many invalidations arrived meanwhile, one new generation covers them all.
  if (s_deferred_invalidate) {
    s_deferred_invalidate = 0;
    new_generation();
  }
  set_active(s_enabled);
}

void pgxp_get_stats(PgxpStats* out) {
  if (out) *out = s_stats;
}

// ---- GTE side --------------------------------------------------------------

void pgxp_gte_push_sxy(s32 x, s32 y, u16 depth, u32 sxy) {
  if (!g_pgxp_active) return;
  ++s_stats.produced;
  // Follows the hardware queue: SXY1 moves to SXY0, SXY2 to SXY1, and the new point fills SXY2.
  // SXYP gets the same record because it reads as SXY2. Moving them in another order would
  // overwrite a point before it was passed on.
  s_gte[12] = s_gte[13];
  s_gte[13] = s_gte[14];
  const u16 flags = static_cast<u16>(kPgxpX | kPgxpY | (depth != 0 ? kPgxpW : 0));
  s_gte[kSxy2] = PgxpRecord{x, y, depth, flags, sxy, s_gen};
  s_gte[kSxyp] = s_gte[kSxy2];
}

// Kept while PGXP is off too: a register written meanwhile must not look
// precise after the next enable within the same generation.
void pgxp_gte_reg_written(u32 n, u32 value) {
  if (s_suppress > 0 || n > 31) return;
  if (n == kSxyp) {
    s_gte[kSxy2] = raw_only(value);
    s_gte[kSxyp] = raw_only(value);
    return;
  }
  s_gte[n] = raw_only(value);
}

int pgxp_get_gte_sxy_checked(int i, u32 word, int check, s32* x_out, s32* y_out) {
  if (i < 0 || i > 3) return 0;
  const PgxpRecord& r = s_gte[kSxy0 + i];
  if (!current(r) || (r.flags & (kPgxpX | kPgxpY)) != (kPgxpX | kPgxpY)) return 0;
  if (check && r.raw != word) return 0;
  if (x_out) *x_out = r.x;
  if (y_out) *y_out = r.y;
  return 1;
}

int pgxp_get_gte_sxy(int i, s32* x_out, s32* y_out) {
  // With check 0 the word is ignored, so the result is not tied to what the register is believed
  // to hold.
  return pgxp_get_gte_sxy_checked(i, 0, 0, x_out, y_out);
}

void pgxp_store_gte_reg(u32 address, u32 n) {
  if (!g_pgxp_active) return;
  PgxpRecord* m = mem_record(address);
  const PgxpRecord& t = s_gte[n & 31];
  // When the register record is stale the memory record stays as it was; its raw word still has to
  // match before a GPU lookup accepts it.
  if (!m || !current(t)) return;
  *m = t;
  ++s_stats.swc2_stores;
}

// ---- GPU side --------------------------------------------------------------

int pgxp_get_precise_vertex(u32 address, u32 raw, int ix, int iy, s32* x_out, s32* y_out, u16* w_out) {
  ++s_stats.lookups;
  s32 x = 0, y = 0;
  u16 w = 0;
  int source = 0;
  // Address 0xFFFFFFFF skips the memory record and leaves only the cache keyed by screen position.
  const PgxpRecord* r = s_enabled && address != 0xFFFFFFFFu ? mem_record(address) : nullptr;
  if (r && current(*r) && (r->flags & (kPgxpX | kPgxpY)) != 0) {
    if (r->raw == raw && (r->flags & (kPgxpX | kPgxpY)) == (kPgxpX | kPgxpY)) {
      x = r->x;
      y = r->y;
      w = (r->flags & kPgxpW) ? r->w : 0;
      source = 2;
    } else {
      // Counted when a record has some precision but describes another word or lacks one
      // coordinate; a stale or flagless record is not counted.
      ++s_stats.value_mismatch;
    }
  }
  // The cache is second choice because it knows the pixel and not the word, and it has no depth,
  // so w stays 0.
  if (source == 0 && gte_geometry_correction_lookup(raw, &x, &y)) source = 1;
  if (source != 0) {
    const s64 fx = static_cast<s64>(x) - s64{ix} * 65536, fy = static_cast<s64>(y) - s64{iy} * 65536;
    // The shift rounds down, so -9.25 belongs to pixel -10. Past this test the fractions lie in 0
    // to just under 1, which is why the tolerance needs only an upper bound: at 0.5 a fraction of
    // 0.75 is refused. A negative tolerance turns that test off.
    if ((x >> 16) != ix || (y >> 16) != iy) {
      ++s_stats.trunc_reject;
      source = 0;
    } else if (s_tolerance >= 0.0f && (static_cast<double>(fx) / 65536.0 > s_tolerance ||
                                       static_cast<double>(fy) / 65536.0 > s_tolerance)) {
      ++s_stats.tolerance_reject;
      source = 0;
    }
  }
  if (source == 0) {
    // Each call ends in exactly one of native, dataflow_hit and fallback_hit, so these add up to
    // the lookups.
    ++s_stats.native;
    x = ix * 65536;
    y = iy * 65536;
    w = 0;
  } else {
    ++(source == 2 ? s_stats.dataflow_hit : s_stats.fallback_hit);
    if (w != 0) ++s_stats.w_valid;
  }
  if (x_out) *x_out = x;
  if (y_out) *y_out = y;
  if (w_out) *w_out = w;
  return source;
}

int pgxp_load_precise_word(u32 address, u32 raw, s32* x_out, s32* y_out, u16* w_out) {
  if (!s_enabled) return 0;
  const PgxpRecord* r = mem_record(address);
  if (!r || !current(*r) || r->raw != raw || (r->flags & (kPgxpX | kPgxpY)) != (kPgxpX | kPgxpY))
    return 0;
  const bool has_w = (r->flags & kPgxpW) != 0;
  if (x_out) *x_out = r->x;
  if (y_out) *y_out = r->y;
  if (w_out) *w_out = has_w ? r->w : 0;
  // The result speaks for the depth alone: a matching record without one returns 0 although x and
  // y have already been written.
  return has_w && r->w != 0;
}

// ---- CPU dataflow hooks ----------------------------------------------------

void psx_pgxp_load(CPUState*, u32 insn, u32 address, u32 value) {
  if (!g_pgxp_active) return;
  const u32 rt = rt_of(insn);
  if (rt == 0) return;
  PgxpRecord& g = s_gpr[rt];
  PgxpRecord* m = mem_record(address);
  switch (insn >> 26) {
    case 0x23:  // LW
      carry(g, m, value);
      return;
    case 0x21:  // LH
    case 0x25: {  // LHU
      // The upper half of the loaded value is only sign or zero fill, so Y is exact from the
      // start. X is refined from whichever half the address selects: with bit 1 set, the word's Y
      // becomes the register's X.
      PgxpRecord out{0, static_cast<s32>(value & 0xFFFF0000u), 0, kPgxpY, value, s_gen};
      const bool high = (address & 2) != 0;
      // Comparing the halves catches a memory write that went past these hooks.
      if (m && current(*m) && (m->flags & (high ? kPgxpY : kPgxpX)) &&
          ((high ? m->raw >> 16 : m->raw) & 0xFFFF) == (value & 0xFFFF)) {
        out.x = high ? m->y : m->x;
        out.flags = kPgxpX | kPgxpY;
      }
      g = out;
      return;
    }
    default: g = raw_only(value); return;
  }
}

void psx_pgxp_store(CPUState*, u32 insn, u32 address, u32 value) {
  if (!g_pgxp_active) return;
  PgxpRecord* m = mem_record(address);
  if (!m) return;
  const u32 rt = rt_of(insn);
  switch (insn >> 26) {
    case 0x2B:  // SW
      carry(*m, rt != 0 ? &s_gpr[rt] : nullptr, value);
      return;
    case 0x29: {  // SH
      const bool high = (address & 2) != 0;
      const u32 half = value & 0xFFFF;
      const u16 coord = high ? kPgxpY : kPgxpX;
      // The other half survives only in a current record. A stale one starts afresh with that
      // half's raw bits at 0, as they are not known here. The depth goes in both cases, because
      // the pair has changed.
      if (current(*m)) {
        m->raw = high ? (m->raw & 0xFFFFu) | half << 16 : (m->raw & 0xFFFF0000u) | half;
        m->flags &= static_cast<u16>(~(coord | kPgxpW));
      } else {
        *m = PgxpRecord{0, 0, 0, 0, high ? half << 16 : half, s_gen};
      }
      m->w = 0;
      // SH stores the low half of rt, so it is the register's X that moves, even when it lands in
      // the word's Y.
      if (rt != 0 && matches_lo(s_gpr[rt], value)) {
        (high ? m->y : m->x) = s_gpr[rt].x;
        m->flags |= coord;
      }
      return;
    }
    case 0x28: {  // SB
      if (!current(*m)) return;
      // Offsets 2 and 3 lie in the upper half: offset 2 shifts by 16, replaces bits 16 to 23 and
      // costs the word its Y.
      const u32 shift = (address & 3) * 8;
      m->raw = (m->raw & ~(0xFFu << shift)) | (value & 0xFF) << shift;
      m->flags &= static_cast<u16>(~((shift >= 16 ? kPgxpY : kPgxpX) | kPgxpW));
      m->w = 0;
      return;
    }
    default:  // SWL, SWR: a partial word leaves nothing to trust
      m->generation = 0;
      return;
  }
}

void psx_pgxp_cop2(CPUState*, u32 insn, u32 value, u32 address) {
  if (!g_pgxp_active) return;
  const u32 rt = rt_of(insn), rd = rd_of(insn);
  switch (insn >> 26) {
    case 0x32:  // LWC2
      carry(s_gte[rt], mem_record(address), value);
      return;
    case 0x3A: {  // SWC2
      PgxpRecord* m = mem_record(address);
      if (m) carry(*m, &s_gte[rt], value);
      return;
    }
    case 0x12:
      // Bit 25 marks a GTE command, which moves nothing between the CPU and GTE registers.
      if (insn & (1u << 25)) return;
      switch (rs_of(insn)) {
        case 0:  // MFC2
          if (rt != 0) carry(s_gpr[rt], &s_gte[rd], value);
          return;
        case 2:  // CFC2
          // Control registers have no records, so a value read from one starts without precision.
          if (rt != 0) s_gpr[rt] = raw_only(value);
          return;
        case 4:  // MTC2
          carry(s_gte[rd], rt != 0 ? &s_gpr[rt] : nullptr, value);
          return;
        default: return;
      }
    default: return;
  }
}

void psx_pgxp_alu(CPUState*, u32 insn, u32 result, u32 op1, u32 op2) {
  if (!g_pgxp_active) return;
  const u32 op = insn >> 26;
  // Opcode 0 goes first because its destination is rd; the rt test below would wrongly skip
  // instructions that only read register 0 through rt.
  if (op == 0) {
    alu_special(insn, result, op1, op2);
    return;
  }
  const u32 rt = rt_of(insn);
  if (rt == 0) return;
  switch (op) {
    case 0x08:
    case 0x09: alu_addi(insn, result, op1); return;
    case 0x0D: alu_ori(insn, result, op1); return;
    // LUI fixes both halves exactly: an immediate of 0x0020 gives X 0 and Y 32.0.
    case 0x0F: s_gpr[rt] = pair(0, static_cast<s32>(result & 0xFFFF0000u), result); return;
    default: s_gpr[rt] = raw_only(result); return;
  }
}

void psx_pgxp_muldiv(CPUState*, u32, u32 hi, u32 lo) {
  if (!g_pgxp_active) return;
  // Products and quotients are not coordinates, so a later MFHI or MFLO finds nothing precise to
  // carry.
  s_gpr[kHi] = raw_only(hi);
  s_gpr[kLo] = raw_only(lo);
}

// ---- test hooks ------------------------------------------------------------

void pgxp_test_seed_gte_sxy(int i, u32 raw, s32 x, s32 y, u16 w, int cur) {
  if (i < 0 || i > 3) return;
  const u16 flags = static_cast<u16>(kPgxpX | kPgxpY | (w != 0 ? kPgxpW : 0));
  // With cur 0 the record gets generation 0, which new_generation never leaves in s_gen.
  s_gte[kSxy0 + i] = PgxpRecord{x, y, w, flags, raw, cur ? s_gen : 0};
}

void pgxp_test_get_gte_sxy(int i, u32* raw_out, s32* x_out, s32* y_out, u16* w_out, u8* valid_out) {
  if (i < 0 || i > 3) return;
  const PgxpRecord& r = s_gte[kSxy0 + i];
  if (raw_out) *raw_out = r.raw;
  if (x_out) *x_out = r.x;
  if (y_out) *y_out = r.y;
  if (w_out) *w_out = r.w;
  // One coordinate is enough to count as valid here, while pgxp_get_gte_sxy_checked asks for both.
  if (valid_out) *valid_out = current(r) && (r.flags & (kPgxpX | kPgxpY)) != 0;
}

u32 pgxp_test_generation() { return s_gen; }
// Lets the wrap be reached at once: from 0xFFFFFFFF the next new generation clears the tables and
// ends at 1.
void pgxp_test_set_generation(u32 g) { s_gen = g; }
int pgxp_test_suppress_depth() { return s_suppress; }
int pgxp_test_active() { return g_pgxp_active; }
