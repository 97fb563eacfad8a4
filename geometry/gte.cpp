/*
 * Emulates the geometry coprocessor in two layers: an inner one that works on an unpacked GTEState
 * and an outer one that works on the flat register words in CPUState. gte_execute joins them: it
 * unpacks the words, picks a body by the low six command bits, clears FLAG, runs the body, sets
 * the summary bit, packs the result back and charges the latency. Commands pass values on through
 * MAC, IR and the SXY, SZ and RGB queues, so the order of steps inside a body matters. Projection
 * also feeds precision and widescreen helpers with extra data, and those reports are withheld
 * while s_gte_replay_sandbox is set.
 */
#include "geometry/gte.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "diag/crash_trace.h"
#include "geometry/gte_precision.h"
#include "geometry/gte_widescreen.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_ws.h"

namespace Korvalith::GTE {

namespace {

// Register numbers by read-back rule (bit n = register n).
constexpr u32 kDataZeroExtended = 0x000F00AAu;  // VZ0-VZ2, OTZ, SZ0-SZ3
constexpr u32 kDataSignExtended = 0x00000F00u;  // IR0-IR3
constexpr u32 kCtrlZeroExtended = 0x04101010u;  // RT33, L33, LB3, H
constexpr u32 kCtrlSignExtended = 0x68000000u;  // DQA, ZSF3, ZSF4

// Word indices with special handling: mirrors, derived values, the reserved word and FLAG. Data
// and control numbers share this enum, so 31 appears twice with different meanings.
enum : u32 {
  kDataSxy2 = 14,
  kDataSxyp = 15,
  kDataRes1 = 23,
  kDataIrgb = 28,
  kDataOrgb = 29,
  kDataLzcs = 30,
  kDataLzcr = 31,
  kCtrlFlag = 31,
};

// Colour words are copied byte-wise: R is the low byte of the word.
static_assert(std::endian::native == std::endian::little);

// Command word fields.
constexpr u32 kCmdLm = 1u << 10;
constexpr u32 kCmdSf = 1u << 19;

// These tables are indexed 0 to 2, while MAC and IR are indexed 1 to 3 for the same component,
// hence the i + 1 seen throughout.
constexpr u32 kIrFlag[3] = {kFlagIr1, kFlagIr2, kFlagIr3};
constexpr u32 kColorFlag[3] = {kFlagColorR, kFlagColorG, kFlagColorB};
constexpr u32 kMacPosFlag[3] = {kFlagMac1Pos, kFlagMac2Pos, kFlagMac3Pos};
constexpr u32 kMacNegFlag[3] = {kFlagMac1Neg, kFlagMac2Neg, kFlagMac3Neg};

// With sf set, results drop 12 fraction bits; with it clear, they keep them.
inline int sf_shift(u32 command) { return (command & kCmdSf) ? 12 : 0; }
inline bool lm_set(u32 command) { return (command & kCmdLm) != 0; }

inline u32 zext16(u32 w) { return w & 0xFFFFu; }
inline u32 sext16(u32 w) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(w))); }
// Both halves pass through u16 so that a negative low half cannot spill sign bits into the high
// one: pair(-1, 2) is 0x0002FFFF.
inline u32 pair(s16 lo, s16 hi) {
  return static_cast<u16>(lo) | static_cast<u32>(static_cast<u16>(hi)) << 16;
}
inline s16 lo16(u32 w) { return static_cast<s16>(w); }
inline s16 hi16(u32 w) { return static_cast<s16>(w >> 16); }

inline s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// sat(): IR range by lm, the IR's FLAG bit when clamped. i is 0..2 for IR1-IR3.
inline s16 sat_ir(GTEState& s, int i, s64 v, bool lm) {
  // The value is tested at 64 bits before narrowing. With lm set, -5 becomes 0 and raises the
  // flag; with lm clear it passes through unchanged.
  const s64 lo = lm ? 0 : -0x8000;
  if (v < lo) {
    s.FLAG |= kIrFlag[i];
    return static_cast<s16>(lo);
  }
  if (v > 0x7FFF) {
    s.FLAG |= kIrFlag[i];
    return 0x7FFF;
  }
  return static_cast<s16>(v);
}

// sat0(): the signed IR range whatever lm says.
inline s64 sat0(GTEState& s, int i, s64 v) { return sat_ir(s, i, v, false); }

// Must run after a command's last FLAG update, because bits raised later would not reach the
// summary.
inline void summarize_flag(GTEState& s) {
  if (s.FLAG & kFlagSummaryMask) s.FLAG |= kFlagSummary;
}

// Colour push: MAC1-MAC3 / 16 clamped to a byte, CODE from RGBC, FIFO moves.
void color_push(GTEState& s) {
  u8 c[4];
  for (int i = 0; i < 3; ++i) {
    // The shift is arithmetic, so MAC -1 stays -1 and is clamped to 0 with a flag. 0xFFF gives 255
    // without a flag, while 0x1000 gives 256 and is clamped.
    s32 v = s.MAC[i + 1] >> 4;
    if (v < 0) {
      v = 0;
      s.FLAG |= kColorFlag[i];
    } else if (v > 0xFF) {
      v = 0xFF;
      s.FLAG |= kColorFlag[i];
    }
    c[i] = static_cast<u8>(v);
  }
  c[3] = s.RGBC[3];
  // RGB[0] is the oldest entry. Moving from old to new before storing c keeps the two later
  // colours from being overwritten.
  std::memcpy(s.RGB[0], s.RGB[1], 4);
  std::memcpy(s.RGB[1], s.RGB[2], 4);
  std::memcpy(s.RGB[2], c, 4);
}

// Depth cue of one colour value M (in MAC units) toward the far colour.
inline void depth_cue_component(GTEState& s, int i, s64 m, int sh, bool lm) {
  // Interpolates as m + IR0 * (far - m), with the difference saturated to the signed IR range
  // first, which can raise the IR flag by itself. Example with sf set: m = 0x800000 (colour 0x80),
  // FC = 0, IR0 = 0x800 gives t = -0x800 and MAC = 0x400, which color_push turns into 0x40, half
  // the colour.
  const s64 t = sat0(s, i, (static_cast<s64>(s.FC[i]) * 4096 - m) >> sh);
  s.MAC[i + 1] = static_cast<s32>((m + s.IR[0] * t) >> sh);
  s.IR[i + 1] = sat_ir(s, i, s.MAC[i + 1], lm);
}

// DPCS on the colour c (R, G, B), then the push.
void depth_cue_color(GTEState& s, const u8* c, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  // A byte shifted left by 16 is in the scale the push expects: 0x80 becomes 0x800000, then 0x800
  // after the sf shift and 0x80 after the push divides by 16.
  for (int i = 0; i < 3; ++i) depth_cue_component(s, i, static_cast<s64>(c[i]) << 16, sh, lm);
  color_push(s);
}

// A 3x3 matrix is nine s16 in five words, row-major, the ninth alone
// (zero-extended) in the fifth.
inline void unpack_matrix(const u32* w, s16 (&m)[3][3]) {
  // Rows straddle words: word 1 holds the end of row 0 in its low half and the start of row 1 in
  // its high half.
  m[0][0] = lo16(w[0]);
  m[0][1] = hi16(w[0]);
  m[0][2] = lo16(w[1]);
  m[1][0] = hi16(w[1]);
  m[1][1] = lo16(w[2]);
  m[1][2] = hi16(w[2]);
  m[2][0] = lo16(w[3]);
  m[2][1] = hi16(w[3]);
  m[2][2] = lo16(w[4]);
}

// Inverse of unpack_matrix. The fifth word's high half is written as zero.
inline void pack_matrix(const s16 (&m)[3][3], u32* w) {
  w[0] = pair(m[0][0], m[0][1]);
  w[1] = pair(m[0][2], m[1][0]);
  w[2] = pair(m[1][1], m[1][2]);
  w[3] = pair(m[2][0], m[2][1]);
  w[4] = static_cast<u16>(m[2][2]);
}

void fill_div_table() {
  for (int i = 0; i <= 256; ++i) {
    // Rounded reciprocal of i + 0x100, stored less 0x101 so that it fits a byte. Entry 0 is 512 -
    // 257 = 255; entry 256 would be 256 - 257 = -1, hence the clamp to 0.
    const int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
    s_gte_div_table[i] = static_cast<u8>(v < 0 ? 0 : v);
  }
  // Set after the loop, so a reader on the same thread that sees the flag finds a complete table.
  s_gte_div_table_init = true;
}

}  // namespace

// Has 257 entries because gte_unr_divide rounds its index to nearest: low bits of 0x7FFF give
// (0x7FFF + 0x40) >> 7 = 256.
u8 s_gte_div_table[257];
bool s_gte_div_table_init = false;

// The result of the latest NCLIP, kept outside GTEState so that gte_nclip_precise_bltz can later
// match a branch operand against it. The counters below are cumulative over calls.
s32 s_nclip_last_native = 0;
u8 s_nclip_last_precise_valid = 0;
u8 s_nclip_last_precise_sign = 0;
u64 s_nclip_precise_hits = 0;
u64 s_nclip_fallbacks = 0;
u64 s_nclip_disagreements = 0;

// ---------------------------------------------------------------------------
// Register file

u32 gte_irgb_pack(s32 ir1, s32 ir2, s32 ir3) {
  // Reduces an IR value to five bits: negatives give 0, 0x800 gives 16, and 0x1000 gives 32, which
  // is capped at 31. No FLAG bit is involved.
  auto c = [](s32 v) -> u32 {
    if (v <= 0) return 0;
    const s32 q = v >> 7;
    return static_cast<u32>(q > 31 ? 31 : q);
  };
  return c(ir1) | c(ir2) << 5 | c(ir3) << 10;
}

u32 gte_lzcr_count(u32 lzcs) {
  // XOR with the sign inverts negative input, so leading ones are counted as zeros: 0xF0000000
  // becomes 0x0FFFFFFF and gives 4. Inputs 0 and 0xFFFFFFFF both leave x at 0, which must be
  // handled apart because __builtin_clz(0) is undefined.
  const u32 x = lzcs ^ static_cast<u32>(static_cast<s32>(lzcs) >> 31);
  return x == 0 ? 32 : static_cast<u32>(__builtin_clz(x));
}

// Builds the struct from source words alone. The derived data words (SXYP, IRGB, ORGB, LZCR) are
// not read, so stale values in them do no harm here.
void gte_unpack(const u32* d, const u32* c, GTEState& s) {
  for (int i = 0; i < 3; ++i) {
    s.V[i].x = lo16(d[2 * i]);
    s.V[i].y = hi16(d[2 * i]);
    s.V[i].z = lo16(d[2 * i + 1]);
  }
  for (int i = 0; i < 3; ++i) s.SXY[i] = {lo16(d[12 + i]), hi16(d[12 + i])};
  // SXY[3] mirrors SXY[2], and every writer of SXY2 in the struct keeps the pair equal.
  s.SXY[3] = s.SXY[2];
  for (int i = 0; i < 4; ++i) s.SZ[i] = static_cast<u16>(d[16 + i]);
  std::memcpy(s.RGBC, &d[6], 4);
  for (int i = 0; i < 3; ++i) std::memcpy(s.RGB[i], &d[20 + i], 4);
  s.OTZ = static_cast<u16>(d[7]);
  for (int i = 0; i < 4; ++i) s.IR[i] = lo16(d[8 + i]);
  for (int i = 0; i < 4; ++i) s.MAC[i] = static_cast<s32>(d[24 + i]);
  s.LZCS = static_cast<s32>(d[kDataLzcs]);
  s.LZCR = gte_lzcr_count(d[kDataLzcs]);

  unpack_matrix(&c[0], s.RT);
  unpack_matrix(&c[8], s.L);
  unpack_matrix(&c[16], s.LCM);
  // Each matrix takes five control words and the vector after it three, giving blocks that start
  // at 0, 8 and 16.
  for (int i = 0; i < 3; ++i) {
    s.TR[i] = static_cast<s32>(c[5 + i]);
    s.BK[i] = static_cast<s32>(c[13 + i]);
    s.FC[i] = static_cast<s32>(c[21 + i]);
  }
  s.OFX = static_cast<s32>(c[24]);
  s.OFY = static_cast<s32>(c[25]);
  s.H = static_cast<u16>(c[26]);
  s.DQA = lo16(c[27]);
  s.DQB = static_cast<s32>(c[28]);
  s.ZSF3 = lo16(c[29]);
  s.ZSF4 = lo16(c[30]);
  s.FLAG = c[kCtrlFlag] & kFlagWritable;
}

// Writes all 32 data and 32 control words in canonical form, so the output depends on the struct
// and not on what the arrays held before.
void gte_pack(const GTEState& s, u32* d, u32* c) {
  for (int i = 0; i < 3; ++i) {
    d[2 * i] = pair(s.V[i].x, s.V[i].y);
    d[2 * i + 1] = static_cast<u16>(s.V[i].z);
  }
  std::memcpy(&d[6], s.RGBC, 4);
  d[7] = s.OTZ;
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<u32>(static_cast<s32>(s.IR[i]));
  for (int i = 0; i < 3; ++i) d[12 + i] = pair(s.SXY[i].x, s.SXY[i].y);
  // Copies the word written just above, so it has to follow the SXY loop.
  d[kDataSxyp] = d[kDataSxy2];
  for (int i = 0; i < 4; ++i) d[16 + i] = s.SZ[i];
  for (int i = 0; i < 3; ++i) std::memcpy(&d[20 + i], s.RGB[i], 4);
  d[kDataRes1] = 0;
  for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<u32>(s.MAC[i]);
  d[kDataIrgb] = d[kDataOrgb] = gte_irgb_pack(s.IR[1], s.IR[2], s.IR[3]);
  d[kDataLzcs] = static_cast<u32>(s.LZCS);
  // Recomputed from LZCS instead of copied from s.LZCR, which keeps the two words consistent even
  // if the struct field is out of date.
  d[kDataLzcr] = gte_lzcr_count(static_cast<u32>(s.LZCS));

  pack_matrix(s.RT, &c[0]);
  pack_matrix(s.L, &c[8]);
  pack_matrix(s.LCM, &c[16]);
  for (int i = 0; i < 3; ++i) {
    c[5 + i] = static_cast<u32>(s.TR[i]);
    c[13 + i] = static_cast<u32>(s.BK[i]);
    c[21 + i] = static_cast<u32>(s.FC[i]);
  }
  c[24] = static_cast<u32>(s.OFX);
  c[25] = static_cast<u32>(s.OFY);
  c[26] = s.H;
  c[27] = static_cast<u32>(static_cast<s32>(s.DQA));
  c[28] = static_cast<u32>(s.DQB);
  c[29] = static_cast<u32>(static_cast<s32>(s.ZSF3));
  c[30] = static_cast<u32>(static_cast<s32>(s.ZSF4));
  c[kCtrlFlag] = s.FLAG;
}

// Struct-level register write. It does not notify the precision tracker; gte_write_data does that
// for writes to the CPU words.
void gte_mtc2(GTEState& s, u32 n, u32 value) {
  n &= 0xFF;
  switch (n) {
    case 0: case 2: case 4:
      s.V[n / 2].x = lo16(value);
      s.V[n / 2].y = hi16(value);
      break;
    case 1: case 3: case 5: s.V[n / 2].z = lo16(value); break;
    case 6: std::memcpy(s.RGBC, &value, 4); break;
    case 7: s.OTZ = static_cast<u16>(value); break;
    case 8: case 9: case 10: case 11: s.IR[n - 8] = lo16(value); break;
    case 12: case 13: s.SXY[n - 12] = {lo16(value), hi16(value)}; break;
    case 14: s.SXY[2] = s.SXY[3] = {lo16(value), hi16(value)}; break;
    // Writing SXYP pushes: the oldest point falls out and the new one becomes SXY2. Writing
    // register 14 replaces SXY2 without moving the queue.
    case 15:
      s.SXY[0] = s.SXY[1];
      s.SXY[1] = s.SXY[2];
      s.SXY[2] = s.SXY[3] = {lo16(value), hi16(value)};
      break;
    case 16: case 17: case 18: case 19: s.SZ[n - 16] = static_cast<u16>(value); break;
    case 20: case 21: case 22: std::memcpy(s.RGB[n - 20], &value, 4); break;
    case 24: case 25: case 26: case 27: s.MAC[n - 24] = static_cast<s32>(value); break;
    case 28:
      // Expands five bits to IR scale by a left shift of 7, so 31 becomes 0xF80. Reading IRGB back
      // through gte_irgb_pack returns the same five bits.
      s.IR[1] = static_cast<s16>((value & 0x1F) << 7);
      s.IR[2] = static_cast<s16>(((value >> 5) & 0x1F) << 7);
      s.IR[3] = static_cast<s16>(((value >> 10) & 0x1F) << 7);
      break;
    case 30:
      s.LZCS = static_cast<s32>(value);
      s.LZCR = gte_lzcr_count(value);
      break;
    default: break;  // RES1, ORGB, LZCR and numbers above 31 are read-only
  }
}

// Struct-level read. Derived registers are computed from their sources here, and 16-bit fields
// come back zero- or sign-extended by register.
u32 gte_mfc2(const GTEState& s, u32 n) {
  n &= 0xFF;
  switch (n) {
    case 0: case 2: case 4: return pair(s.V[n / 2].x, s.V[n / 2].y);
    case 1: case 3: case 5: return static_cast<u16>(s.V[n / 2].z);
    case 6: { u32 v; std::memcpy(&v, s.RGBC, 4); return v; }
    case 7: return s.OTZ;
    case 8: case 9: case 10: case 11: return static_cast<u32>(static_cast<s32>(s.IR[n - 8]));
    case 12: case 13: case 14: return pair(s.SXY[n - 12].x, s.SXY[n - 12].y);
    case 15: return pair(s.SXY[2].x, s.SXY[2].y);
    case 16: case 17: case 18: case 19: return s.SZ[n - 16];
    case 20: case 21: case 22: { u32 v; std::memcpy(&v, s.RGB[n - 20], 4); return v; }
    case 24: case 25: case 26: case 27: return static_cast<u32>(s.MAC[n - 24]);
    case 28: case 29: return gte_irgb_pack(s.IR[1], s.IR[2], s.IR[3]);
    case 30: return static_cast<u32>(s.LZCS);
    case 31: return gte_lzcr_count(static_cast<u32>(s.LZCS));
    default: return 0;  // RES1 and numbers above 31
  }
}

namespace {

// Element `half` (0 low, 1 high) of matrix control word n; null for the
// empty high half of RT33, L33 and LB3. State is GTEState or const GTEState.
template <typename State>
auto* matrix_element(State& s, u32 n, int half) {
  // Picks a row pointer into the right matrix, then finds the element from the word offset. For n
  // = 9 and half = 1, k is (9 - 8) * 2 + 1 = 3, which is row 1, column 0. Word 4 with half = 1
  // gives k = 9, past the matrix, so the result is null. Callers must pass a number accepted by
  // is_matrix_word.
  auto m = n < 5 ? s.RT : (n < 13 ? s.L : s.LCM);
  const u32 base = n < 5 ? 0 : (n < 13 ? 8 : 16);
  const u32 k = (n - base) * 2 + static_cast<u32>(half);
  return k < 9 ? &m[k / 3][k % 3] : nullptr;
}

bool is_matrix_word(u32 n) { return n <= 4 || (n >= 8 && n <= 12) || (n >= 16 && n <= 20); }

}  // namespace

void gte_ctc2(GTEState& s, u32 n, u32 value) {
  n &= 0xFF;
  if (n > 31) return;
  if (is_matrix_word(n)) {
    *matrix_element(s, n, 0) = lo16(value);
    // The fifth word of a matrix has no high element, so the upper half of the written value is
    // dropped.
    if (s16* hi = matrix_element(s, n, 1)) *hi = hi16(value);
    return;
  }
  switch (n) {
    case 5: case 6: case 7: s.TR[n - 5] = static_cast<s32>(value); break;
    case 13: case 14: case 15: s.BK[n - 13] = static_cast<s32>(value); break;
    case 21: case 22: case 23: s.FC[n - 21] = static_cast<s32>(value); break;
    case 24: s.OFX = static_cast<s32>(value); break;
    case 25: s.OFY = static_cast<s32>(value); break;
    case 26: s.H = static_cast<u16>(value); break;
    case 27: s.DQA = lo16(value); break;
    case 28: s.DQB = static_cast<s32>(value); break;
    case 29: s.ZSF3 = lo16(value); break;
    case 30: s.ZSF4 = lo16(value); break;
    case 31: s.FLAG = value & kFlagWritable; break;
    default: break;
  }
}

u32 gte_cfc2(const GTEState& s, u32 n) {
  n &= 0xFF;
  if (n > 31) return 0;
  if (is_matrix_word(n)) {
    const s16 lo = *matrix_element(s, n, 0);
    const s16* hi = matrix_element(s, n, 1);
    // A missing high element reads as zero, so the ninth element is zero-extended even when it is
    // negative.
    return hi ? pair(lo, *hi) : static_cast<u16>(lo);
  }
  switch (n) {
    case 5: case 6: case 7: return static_cast<u32>(s.TR[n - 5]);
    case 13: case 14: case 15: return static_cast<u32>(s.BK[n - 13]);
    case 21: case 22: case 23: return static_cast<u32>(s.FC[n - 21]);
    case 24: return static_cast<u32>(s.OFX);
    case 25: return static_cast<u32>(s.OFY);
    case 26: return s.H;
    case 27: return static_cast<u32>(static_cast<s32>(s.DQA));
    case 28: return static_cast<u32>(s.DQB);
    case 29: return static_cast<u32>(static_cast<s32>(s.ZSF3));
    case 30: return static_cast<u32>(static_cast<s32>(s.ZSF4));
    default: return s.FLAG;  // 31
  }
}

// ---------------------------------------------------------------------------
// Division

u32 gte_unr_divide(u32 h, u32 z, u32& flag) {
  h &= 0xFFFF;
  z &= 0xFFFF;
  // A ratio of 2.0 or more would not fit the 17-bit result. This test also keeps zero away from
  // __builtin_clz below, because h >= 0 holds for every h.
  if (h >= 2 * z) {  // also z == 0
    flag |= kFlagDivOverflow;
    return 0x1FFFF;
  }
  if (!s_gte_div_table_init) fill_div_table();
  // Shifts z until bit 15 is set, which puts d in 0x8000 to 0xFFFF. h moves by the same amount, so
  // the ratio is unchanged.
  const int s = __builtin_clz(z) - 16;
  const u64 n = static_cast<u64>(h) << s;
  const s64 d = static_cast<s64>(z) << s;
  // Looks up a first reciprocal estimate, then refines it in one Newton-Raphson step. For h = z =
  // 0x100: s is 7, n and d are 0x8000, u is 0x200, d1 is 0x10000, d2 is 0x20000 and r is 0x10000,
  // which is 1.0 with 16 fraction bits. A plain division could differ in the low bits.
  const s64 u = s_gte_div_table[((d & 0x7FFF) + 0x40) >> 7] + 0x101;
  const s64 d1 = (0x2000080 - d * u) >> 8;
  const s64 d2 = (0x80 + d1 * u) >> 8;
  const u64 r = (n * static_cast<u64>(d2) + 0x8000) >> 16;
  return r > 0x1FFFF ? 0x1FFFF : static_cast<u32>(r);
}

// ---------------------------------------------------------------------------
// Perspective

namespace {

// Multiplies before dividing to keep precision; the division truncates toward zero.
inline s64 scale_x(s64 x, int num, int den) { return x * num / den; }

bool dome_call_site_matches() {
  // A MIPS call returns to the instruction after its delay slot, so the call itself sits 8 bytes
  // before the return address. The mask strips the segment bits, which means table entries must be
  // in the same masked form.
  const u32 site = (s_gte_caller_ra - 8) & 0x1FFFFFFF;
  for (int i = 0; i < s_ws_dome_call_sites_n; ++i)
    if (s_ws_dome_call_sites[i] == site) return true;
  return false;
}

// The widescreen adjustment of projected X (the identity while the X scale
// is 1:1 and the dome expansion is off).
s64 widescreen_x(s64 x, u16 sz3) {
  // At most one of the two scalings is applied to a point: the general one here, or the dome one
  // below when the general one was not wanted or was skipped for distance.
  bool want = s_ws_xnum != s_ws_xden && !gpu_ws_present_native_43();
  if (want && s_ws_dome_call_sites_n > 0 && dome_call_site_matches()) want = false;
  bool counted = false;
  bool far_from_suppress = false;
  if (want) {
    if (!s_ws_suppress) {
      x = scale_x(x, s_ws_xnum, s_ws_xden);
    } else {
      // Suppression still scales points nearer than the threshold. The depth is reported here, and
      // counted stops the dome branch from reporting the same point again.
      if (!s_gte_replay_sandbox) gte_ws_note_sz(sz3);
      counted = true;
      if (sz3 < s_ws_far_threshold)
        x = scale_x(x, s_ws_xnum, s_ws_xden);
      else
        far_from_suppress = true;
    }
  }
  if ((!want || far_from_suppress) && s_ws_dome_on && s_ws_dome_num != s_ws_dome_den &&
      !gpu_ws_present_native_43()) {
    if (!counted && !s_gte_replay_sandbox) gte_ws_note_sz(sz3);
    // The dome expansion leaves nearer points untouched, so it affects just the far geometry.
    if (sz3 >= s_ws_far_threshold) x = scale_x(x, s_ws_dome_num, s_ws_dome_den);
  }
  if (!s_gte_replay_sandbox) gte_ws_probe_note(sz3);
  return x;
}

// Limits a coordinate to -1024 to 1023 and raises the caller's flag for the axis when it does so.
inline s16 screen_clamp(GTEState& s, s64 v, u32 flag) {
  if (v < -0x400) {
    s.FLAG |= flag;
    return -0x400;
  }
  if (v > 0x3FF) {
    s.FLAG |= flag;
    return 0x3FF;
  }
  return static_cast<s16>(v);
}

}  // namespace

// Projects one vertex and pushes its depth and screen position. FLAG is accumulated, not cleared,
// so RTPT can call this three times and report problems from any vertex.
void gte_rtps_internal(GTEState& s, const GTEVector& v, bool last, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  s64 sum[3];
  // TR is scaled by 4096 to line up with the 12 fraction bits of the rotation. Starting the sum
  // with a 64-bit term keeps the whole addition at 64 bits.
  for (int r = 0; r < 3; ++r) {
    sum[r] = static_cast<s64>(s.TR[r]) * 4096 + s.RT[r][0] * v.x + s.RT[r][1] * v.y +
             s.RT[r][2] * v.z;
    s.MAC[r + 1] = static_cast<s32>(sum[r] >> sh);
  }
  s.IR[1] = sat_ir(s, 0, s.MAC[1], lm);
  s.IR[2] = sat_ir(s, 1, s.MAC[2], lm);

  // Depth comes from the unshifted sum whatever sf says; IR3's own clamp is
  // silent and the flag follows the depth instead.
  const s32 z = static_cast<s32>(sum[2] >> 12);
  if (z < -0x8000 || z > 0x7FFF) s.FLAG |= kFlagIr3;
  // Example with sf clear: TR[2] = 0x100 and a zero vector give MAC3 = 0x100000, so IR3 is clamped
  // to 0x7FFF, yet z is 0x100 and no IR3 flag is raised.
  s.IR[3] = static_cast<s16>(clamp64(s.MAC[3], lm ? 0 : -0x8000, 0x7FFF));

  // The depth queue has four entries and moves before the new depth is stored, so SZ[0] keeps the
  // depth from three pushes earlier.
  s.SZ[0] = s.SZ[1];
  s.SZ[1] = s.SZ[2];
  s.SZ[2] = s.SZ[3];
  if (z < 0 || z > 0xFFFF) s.FLAG |= kFlagSz3Otz;
  s.SZ[3] = static_cast<u16>(clamp64(z, 0, 0xFFFF));

  // Divides by the clamped depth. A point behind the viewer has SZ3 = 0, takes the overflow path
  // and is projected with the largest quotient, 0x1FFFF.
  const u32 r = gte_unr_divide(s.H, s.SZ[3], s.FLAG);
  // X is scaled before OFX is added, so the adjustment stretches around the screen offset and does
  // not move it. Y is not adjusted.
  const s64 x = widescreen_x(static_cast<s64>(s.IR[1]) * r, s.SZ[3]);
  const s64 y = static_cast<s64>(s.IR[2]) * r;
  const s64 px = x + s.OFX;
  const s64 py = y + s.OFY;

  s.SXY[0] = s.SXY[1];
  s.SXY[1] = s.SXY[2];
  // The 16 fraction bits are dropped here; px and py keep them for the precision tracker below.
  s.SXY[2] = {screen_clamp(s, px >> 16, kFlagSx2), screen_clamp(s, py >> 16, kFlagSy2)};
  s.SXY[3] = s.SXY[2];

  if (!s_gte_replay_sandbox) {
    const u32 sxy = pair(s.SXY[2].x, s.SXY[2].y);
    // Passes the position with its fraction, along with the packed integer point so that it can be
    // matched later. The clamp limits the fixed-point value to about 4096 pixels either way, which
    // makes the narrowing to s32 lossless.
    pgxp_gte_push_sxy(static_cast<s32>(clamp64(px, -0x10000000, 0x0FFFFFFF)),
                      static_cast<s32>(clamp64(py, -0x10000000, 0x0FFFFFFF)), s.SZ[3], sxy);
    // Work done speculatively is kept out of the correction record.
    if (s_speculative_depth == 0)
      gte_geometry_correction_record(sxy, static_cast<s32>(px), static_cast<s32>(py));
  }

  if (last) {
    // Depth-cue factor: DQB + DQA * quotient, with IR0 as the value above 12 fraction bits,
    // limited to 0 to 0x1000 (1.0). It is worked out for the last vertex alone, so after RTPT both
    // MAC0 and IR0 belong to V2.
    const s64 mac0 = static_cast<s64>(s.DQB) + static_cast<s64>(s.DQA) * r;
    if (mac0 > 0x7FFFFFFF) {
      s.FLAG |= kFlagMac0Pos | kFlagIr0;
      s.IR[0] = 0x1000;
    } else if (mac0 < -0x80000000LL) {
      s.FLAG |= kFlagMac0Neg | kFlagIr0;
      s.IR[0] = 0;
    } else {
      const s64 ir0 = mac0 >> 12;
      if (ir0 < 0 || ir0 > 0x1000) s.FLAG |= kFlagIr0;
      s.IR[0] = static_cast<s16>(clamp64(ir0, 0, 0x1000));
    }
    // MAC0 keeps the low 32 bits even on overflow; the limit is applied to IR0, not to MAC0.
    s.MAC[0] = static_cast<s32>(mac0);
  }
}

namespace {

void rtps_body(GTEState& s, u32 command) { gte_rtps_internal(s, s.V[0], true, command); }

// Afterwards SXY0-SXY2 and SZ1-SZ3 hold the three vertices in order, and SZ0 holds the depth that
// was newest before the command.
void rtpt_body(GTEState& s, u32 command) {
  gte_rtps_internal(s, s.V[0], false, command);
  gte_rtps_internal(s, s.V[1], false, command);
  gte_rtps_internal(s, s.V[2], true, command);
}

void nclip_body(GTEState& s, u32) {
  const s64 x0 = s.SXY[0].x, y0 = s.SXY[0].y;
  const s64 x1 = s.SXY[1].x, y1 = s.SXY[1].y;
  const s64 x2 = s.SXY[2].x, y2 = s.SXY[2].y;
  // Twice the signed area of the screen triangle. Points (0,0), (10,0), (0,10) give 100, and
  // swapping two of them gives -100. The sum is kept in 64 bits because six products of 16-bit
  // values can exceed s32.
  const s64 m = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
  if (m > 0x7FFFFFFF) s.FLAG |= kFlagMac0Pos;
  if (m < -0x80000000LL) s.FLAG |= kFlagMac0Neg;
  s.MAC[0] = static_cast<s32>(m);

  s_nclip_last_native = s.MAC[0];
  // Cleared before the early returns, so a precise sign from an earlier triangle cannot be paired
  // with this result.
  s_nclip_last_precise_valid = 0;
  if (s_speculative_depth != 0 || s_gte_replay_sandbox || !gpu_ws_precise_nclip_enabled())
    return;
  s32 px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    // The packed integer point is passed so that the stored precise position can be checked
    // against the register. One vertex without a match sends the whole triangle to the native
    // result.
    if (!pgxp_get_gte_sxy_checked(i, pair(s.SXY[i].x, s.SXY[i].y), 1, &px[i], &py[i])) {
      ++s_nclip_fallbacks;
      return;
    }
  }
  ++s_nclip_precise_hits;
  // The same area formula written with edge differences, on the precise coordinates. Only its sign
  // is kept; MAC0 stays as the integer computation left it.
  const s64 c = (static_cast<s64>(px[1]) - px[0]) * (static_cast<s64>(py[2]) - py[0]) -
                (static_cast<s64>(py[1]) - py[0]) * (static_cast<s64>(px[2]) - px[0]);
  // The sign is stored in a byte with negative as 0xFF, so bit 7 alone answers whether it is below
  // zero.
  s_nclip_last_precise_sign = c < 0 ? 0xFF : (c > 0 ? 1 : 0);
  s_nclip_last_precise_valid = 1;
  // A native zero counts as a disagreement when the precise area is not zero.
  if ((c < 0 && s.MAC[0] >= 0) || (c > 0 && s.MAC[0] <= 0)) ++s_nclip_disagreements;
}

// Shared end of AVSZ3 and AVSZ4: OTZ is the product without its 12 fraction bits, limited to 16
// bits, while MAC0 keeps the low 32 bits unclamped.
void average_z(GTEState& s, s64 mac0) {
  if (mac0 > 0x7FFFFFFF) {
    s.FLAG |= kFlagMac0Pos | kFlagSz3Otz;
    s.OTZ = 0xFFFF;
  } else if (mac0 < -0x80000000LL) {
    s.FLAG |= kFlagMac0Neg | kFlagSz3Otz;
    s.OTZ = 0;
  } else {
    const s64 otz = mac0 >> 12;
    if (otz < 0 || otz > 0xFFFF) s.FLAG |= kFlagSz3Otz;
    s.OTZ = static_cast<u16>(clamp64(otz, 0, 0xFFFF));
  }
  s.MAC[0] = static_cast<s32>(mac0);
}

void avsz3_body(GTEState& s, u32) {
  // ZSF3 acts as the weight. With 0x555 (about 4096 / 3) and three depths of 0x300, the product is
  // 3144960 and OTZ becomes 767, one below the exact mean because of truncation.
  average_z(s, static_cast<s64>(s.ZSF3) * (s.SZ[1] + s.SZ[2] + s.SZ[3]));
}

void avsz4_body(GTEState& s, u32) {
  // Uses SZ0 as well, so it needs four depths pushed beforehand, for example by RTPT followed by
  // RTPS.
  average_z(s, static_cast<s64>(s.ZSF4) * (s.SZ[0] + s.SZ[1] + s.SZ[2] + s.SZ[3]));
}

}  // namespace

// ---------------------------------------------------------------------------
// Lighting and colour

void light_transform(GTEState& s, const GTEVector& v, u32 command) {
  // Turns a normal into light intensities in IR1-IR3. The shift is a fixed 12 whatever sf says,
  // and MAC is left alone.
  const bool lm = lm_set(command);
  for (int r = 0; r < 3; ++r) {
    const s64 sum = static_cast<s64>(s.L[r][0]) * v.x + s.L[r][1] * v.y + s.L[r][2] * v.z;
    s.IR[r + 1] = sat_ir(s, r, sum >> 12, lm);
  }
}

// Reads the intensities from IR1-IR3 and replaces them with a background-plus-light colour, again
// with a fixed shift of 12.
void light_color(GTEState& s, u32 command) {
  const bool lm = lm_set(command);
  for (int r = 0; r < 3; ++r) {
    const s64 sum = static_cast<s64>(s.BK[r]) * 4096 + s.LCM[r][0] * s.IR[1] +
                    s.LCM[r][1] * s.IR[2] + s.LCM[r][2] * s.IR[3];
    s.MAC[r + 1] = static_cast<s32>(sum >> 12);
  }
  // A separate loop, because each row above reads all three IR values; writing IR inside that loop
  // would feed new results into later rows.
  for (int r = 0; r < 3; ++r) s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
}

void depth_cue_from_ir(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  // IR is raised by 4096 to the scale of m that depth_cue_component expects, so the colour keeps
  // its size after an sf shift of 12.
  for (int i = 0; i < 3; ++i) depth_cue_component(s, i, static_cast<s64>(s.IR[i + 1]) * 4096, sh, lm);
}

void color_output(GTEState& s, u32 command) {
  const bool lm = lm_set(command);
  for (int i = 0; i < 3; ++i) {
    // An intensity of 0x1000 leaves the colour unchanged: 0x80 * 0x1000 >> 8 is 0x800, and the
    // push divides that by 16 to give 0x80.
    s.MAC[i + 1] = static_cast<s32>((static_cast<s64>(s.RGBC[i]) * s.IR[i + 1]) >> 8);
    s.IR[i + 1] = sat_ir(s, i, s.MAC[i + 1], lm);
  }
  color_push(s);
}

// Each stage takes its input from the IR values the previous one left, so the calls cannot be
// reordered.
void gte_ncs_internal(GTEState& s, const GTEVector& v, u32 command) {
  light_transform(s, v, command);
  light_color(s, command);
  color_push(s);
}

void gte_nccs_internal(GTEState& s, const GTEVector& v, u32 command) {
  light_transform(s, v, command);
  light_color(s, command);
  color_output(s, command);
}

// Fog is applied to the light colour before RGBC is multiplied in. DPCL does these two in the
// opposite order.
void gte_ncds_internal(GTEState& s, const GTEVector& v, u32 command) {
  light_transform(s, v, command);
  light_color(s, command);
  depth_cue_from_ir(s, command);
  color_output(s, command);
}

namespace {

void ncs_body(GTEState& s, u32 command) { gte_ncs_internal(s, s.V[0], command); }
void nccs_body(GTEState& s, u32 command) { gte_nccs_internal(s, s.V[0], command); }
void ncds_body(GTEState& s, u32 command) { gte_ncds_internal(s, s.V[0], command); }

// Runs the single-vertex form once per vector, so each vertex pushes its own colour and FLAG
// gathers the clamps of the whole command.
void nct_body(GTEState& s, u32 command) {
  for (const GTEVector& v : s.V) gte_ncs_internal(s, v, command);
}
void ncct_body(GTEState& s, u32 command) {
  for (const GTEVector& v : s.V) gte_nccs_internal(s, v, command);
}
void ncdt_body(GTEState& s, u32 command) {
  for (const GTEVector& v : s.V) gte_ncds_internal(s, v, command);
}

// Skips light_transform: the caller must already have the light intensities in IR1-IR3.
void cc_body(GTEState& s, u32 command) {
  light_color(s, command);
  color_output(s, command);
}

void cdp_body(GTEState& s, u32 command) {
  light_color(s, command);
  depth_cue_from_ir(s, command);
  color_output(s, command);
}

// Treats IR1-IR3 as the starting colour, with no lighting and no multiplication by RGBC.
void intpl_body(GTEState& s, u32 command) {
  depth_cue_from_ir(s, command);
  color_push(s);
}

void dpcs_body(GTEState& s, u32 command) { depth_cue_color(s, s.RGBC, command); }

void dpct_body(GTEState& s, u32 command) {
  // Each pass reads the FIFO's oldest entry, which its own push then retires.
  for (int pass = 0; pass < 3; ++pass) {
    // Three bytes are enough, because the push takes CODE from RGBC and not from the queue entry.
    u8 c[3];
    std::memcpy(c, s.RGB[0], 3);
    depth_cue_color(s, c, command);
  }
}

void dpcl_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  for (int i = 0; i < 3; ++i) {
    s64 p = static_cast<s64>(s.RGBC[i]) * s.IR[i + 1];
    // RGBC is unsigned, so a negative product comes from a negative IR. With lm set it is flagged
    // and zeroed here, before interpolation, in addition to the later saturation.
    if (lm && p < 0) {
      p = 0;
      s.FLAG |= kIrFlag[i];
    }
    // Brings the product to the scale used by DPCS: colour 0x80 with IR 0x1000 gives 0x800 * 4096
    // = 0x800000, equal to 0x80 << 16.
    depth_cue_component(s, i, (p >> 8) * 4096, sh, lm);
  }
  color_push(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vector and matrix

namespace {

// Selector value 3 for the matrix or the translation resolves to these zeros, so the term drops
// out of the sum without a special case.
constexpr s16 kZeroMatrix[3][3] = {};
constexpr s32 kZeroVector[3] = {};

void mvmva_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  // Three independent two-bit selectors from the command word: matrix, input vector and
  // translation.
  const u32 mx = (command >> 17) & 3, vi = (command >> 15) & 3, cv = (command >> 13) & 3;
  const s16(*m)[3] = mx == 0 ? s.RT : mx == 1 ? s.L : mx == 2 ? s.LCM : kZeroMatrix;
  const s32* t = cv == 0 ? s.TR : cv == 1 ? s.BK : cv == 2 ? s.FC : kZeroVector;
  s64 v[3];
  // The fourth vector choice is the current IR1-IR3, which lets one transform be chained onto the
  // result of another.
  if (vi == 3) {
    v[0] = s.IR[1];
    v[1] = s.IR[2];
    v[2] = s.IR[3];
  } else {
    v[0] = s.V[vi].x;
    v[1] = s.V[vi].y;
    v[2] = s.V[vi].z;
  }
  constexpr s64 kMacBound = s64{1} << 35;
  for (int r = 0; r < 3; ++r) {
    const s64 sum = static_cast<s64>(t[r]) * 4096 + m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
    // The MAC range flags are tested just in the unshifted form. A translation of 0x800000 alone
    // reaches 2^35 after scaling and raises the positive flag.
    if (sh == 0) {
      if (sum >= kMacBound) s.FLAG |= kMacPosFlag[r];
      if (sum < -kMacBound) s.FLAG |= kMacNegFlag[r];
    }
    // Stores the low 32 bits, so IR is saturated from this truncated value and not from the full
    // sum.
    s.MAC[r + 1] = static_cast<s32>(sum >> sh);
  }
  for (int r = 0; r < 3; ++r) s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
}

void op_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  // The diagonal of RT serves as the first vector of a cross product with IR1-IR3. The inputs are
  // copied out before any result is stored.
  const s64 d1 = s.RT[0][0], d2 = s.RT[1][1], d3 = s.RT[2][2];
  const s64 ir1 = s.IR[1], ir2 = s.IR[2], ir3 = s.IR[3];
  s.MAC[1] = static_cast<s32>((d2 * ir3 - d3 * ir2) >> sh);
  s.MAC[2] = static_cast<s32>((d3 * ir1 - d1 * ir3) >> sh);
  s.MAC[3] = static_cast<s32>((d1 * ir2 - d2 * ir1) >> sh);
  for (int r = 0; r < 3; ++r) s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
}

void sqr_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  for (int r = 0; r < 3; ++r) {
    const s64 ir = s.IR[r + 1];
    // A square cannot be negative, so lm has no effect here. With sf clear, values beyond 181 in
    // magnitude exceed 0x7FFF and saturate IR.
    s.MAC[r + 1] = static_cast<s32>((ir * ir) >> sh);
    s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
  }
}

// Scales the vector in IR1-IR3 by IR0, then pushes the result as a colour.
void gpf_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  for (int r = 0; r < 3; ++r) {
    s.MAC[r + 1] = static_cast<s32>((static_cast<s64>(s.IR[0]) * s.IR[r + 1]) >> sh);
    s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
  }
  color_push(s);
}

void gpl_body(GTEState& s, u32 command) {
  const int sh = sf_shift(command);
  const bool lm = lm_set(command);
  for (int r = 0; r < 3; ++r) {
    // Returns MAC to the unshifted scale before adding, so the final shift applies to both terms.
    // With sf set, MAC = 0x100, IR0 = 0x800 and IR = 0x200 give 0x100000 + 0x100000, and 0x200
    // after the shift.
    const s64 acc = static_cast<s64>(s.MAC[r + 1]) * (s64{1} << sh);
    s.MAC[r + 1] = static_cast<s32>((acc + static_cast<s64>(s.IR[0]) * s.IR[r + 1]) >> sh);
    s.IR[r + 1] = sat_ir(s, r, s.MAC[r + 1], lm);
  }
  color_push(s);
}

// ---------------------------------------------------------------------------
// Dispatch

using CommandBody = void (*)(GTEState&, u32);

struct CommandRow {
  u8 number;
  CommandBody body;
};

constexpr CommandRow kCommandRows[] = {
    {0x01, rtps_body},  {0x06, nclip_body}, {0x0C, op_body},    {0x10, dpcs_body},
    {0x11, intpl_body}, {0x12, mvmva_body}, {0x13, ncds_body},  {0x14, cdp_body},
    {0x16, ncdt_body},  {0x1B, nccs_body},  {0x1C, cc_body},    {0x1E, ncs_body},
    {0x20, nct_body},   {0x28, sqr_body},   {0x29, dpcl_body},  {0x2A, dpct_body},
    {0x2D, avsz3_body}, {0x2E, avsz4_body}, {0x30, rtpt_body},  {0x3D, gpf_body},
    {0x3E, gpl_body},   {0x3F, ncct_body},
};

// Spreads the rows over all 64 possible numbers at compile time. Numbers without a row stay null,
// and a row number of 64 or more would be rejected in constant evaluation.
struct CommandTable {
  CommandBody body[64] = {};
  constexpr CommandTable() {
    for (const CommandRow& row : kCommandRows) body[row.number] = row.body;
  }
};
constexpr CommandTable kCommands;

// Every command clears FLAG first and reports through the summary bit last.
template <CommandBody Body>
void run(GTEState& s, u32 command) {
  s.FLAG = 0;
  Body(s, command);
  summarize_flag(s);
}

}  // namespace

void gte_rtps(GTEState& s, u32 command) { run<rtps_body>(s, command); }
void gte_rtpt(GTEState& s, u32 command) { run<rtpt_body>(s, command); }
void gte_nclip(GTEState& s, u32 command) { run<nclip_body>(s, command); }
// The averaging commands use neither sf nor lm, so these take no command word and pass 0.
void gte_avsz3(GTEState& s) { run<avsz3_body>(s, 0); }
void gte_avsz4(GTEState& s) { run<avsz4_body>(s, 0); }
void gte_ncs(GTEState& s, u32 command) { run<ncs_body>(s, command); }
void gte_nct(GTEState& s, u32 command) { run<nct_body>(s, command); }
void gte_nccs(GTEState& s, u32 command) { run<nccs_body>(s, command); }
void gte_ncct(GTEState& s, u32 command) { run<ncct_body>(s, command); }
void gte_ncds(GTEState& s, u32 command) { run<ncds_body>(s, command); }
void gte_ncdt(GTEState& s, u32 command) { run<ncdt_body>(s, command); }
void gte_cc(GTEState& s, u32 command) { run<cc_body>(s, command); }
void gte_cdp(GTEState& s, u32 command) { run<cdp_body>(s, command); }
void gte_dpcs(GTEState& s, u32 command) { run<dpcs_body>(s, command); }
void gte_dpct(GTEState& s, u32 command) { run<dpct_body>(s, command); }
void gte_dpcl(GTEState& s, u32 command) { run<dpcl_body>(s, command); }
void gte_intpl(GTEState& s, u32 command) { run<intpl_body>(s, command); }
void gte_mvmva(GTEState& s, u32 command) { run<mvmva_body>(s, command); }
void gte_op(GTEState& s, u32 command) { run<op_body>(s, command); }
void gte_sqr(GTEState& s, u32 command) { run<sqr_body>(s, command); }
void gte_gpf(GTEState& s, u32 command) { run<gpf_body>(s, command); }
void gte_gpl(GTEState& s, u32 command) { run<gpl_body>(s, command); }

bool gte_run_command(GTEState& s, u32 command) {
  const CommandBody body = kCommands.body[command & 0x3F];
  // Returns before FLAG is cleared, so an unknown command leaves the state untouched.
  if (!body) return false;
  s.FLAG = 0;
  body(s, command);
  summarize_flag(s);
  return true;
}

}  // namespace Korvalith::GTE

// ---------------------------------------------------------------------------
// Flat transfers on the CPUState words

namespace {

using namespace Korvalith::GTE;

// Brings the derived words in line with their sources; the words may have
// been changed behind the transfer functions' back (a loaded state, a
// diagnostic write).
void canonicalize(u32* d, u32* c) {
  // One pass serves both register sets, each with its own masks. Running it again changes nothing.
  for (u32 n = 0; n < 32; ++n) {
    const u32 bit = 1u << n;
    if (bit & kDataZeroExtended) d[n] = zext16(d[n]);
    else if (bit & kDataSignExtended) d[n] = sext16(d[n]);
    if (bit & kCtrlZeroExtended) c[n] = zext16(c[n]);
    else if (bit & kCtrlSignExtended) c[n] = sext16(c[n]);
  }
  d[kDataSxyp] = d[kDataSxy2];
  d[kDataRes1] = 0;
  // Has to come after the loop and be repeated whenever IR1-IR3 change, because both words are a
  // function of them.
  d[kDataIrgb] = d[kDataOrgb] = gte_irgb_pack(lo16(d[9]), lo16(d[10]), lo16(d[11]));
  d[kDataLzcr] = gte_lzcr_count(d[kDataLzcs]);
}

inline void refresh_irgb(u32* d) {
  d[kDataIrgb] = d[kDataOrgb] = gte_irgb_pack(lo16(d[9]), lo16(d[10]), lo16(d[11]));
}

inline void tell_pgxp(u32 n, u32 value) {
  // Keeps replayed commands from disturbing the live precision data.
  if (!s_gte_replay_sandbox) pgxp_gte_reg_written(n, value);
}

[[noreturn]] void halt_unknown_command(u32 command) {
  // Static storage keeps the text valid beyond this stack frame.
  static char message[96];
  std::snprintf(message, sizeof message, "GTE unknown command 0x%02X (word 0x%08X)",
                command & 0x3F, command);
  psx_fatal_halt(message);
}

}  // namespace

// Applies the read-back rules on the fly and leaves the words as they are, so a read is correct
// even before canonicalize has run. Numbers 32 to 255 give 0.
u32 gte_read_data(CPUState* cpu, u32 reg) {
  const u32 n = reg & 0xFF;
  if (n > 31) return 0;
  const u32* d = cpu->gte_data;
  const u32 bit = 1u << n;
  if (bit & kDataZeroExtended) return zext16(d[n]);
  if (bit & kDataSignExtended) return sext16(d[n]);
  switch (n) {
    case kDataSxyp: return d[kDataSxy2];
    case kDataRes1: return 0;
    case kDataIrgb:
    case kDataOrgb: return gte_irgb_pack(lo16(d[9]), lo16(d[10]), lo16(d[11]));
    case kDataLzcr: return gte_lzcr_count(d[kDataLzcs]);
    default: return d[n];
  }
}

void gte_write_data(CPUState* cpu, u32 reg, u32 value) {
  u32* d = cpu->gte_data;
  // Runs before the number is checked, so even an ignored write leaves the words canonical.
  canonicalize(d, cpu->gte_ctrl);
  const u32 n = reg & 0xFF;
  if (n > 31) return;
  const u32 bit = 1u << n;
  if (bit & kDataZeroExtended) {
    d[n] = zext16(value);
    return;
  }
  if (bit & kDataSignExtended) {
    d[n] = sext16(value);
    // IR0 is not part of the packed colour, so it needs no refresh.
    if (n != 8) refresh_irgb(d);
    return;
  }
  switch (n) {
    case 12:
    case 13:
      d[n] = value;
      tell_pgxp(n, value);
      break;
    // The two registers share one value, so both are updated and reported together.
    case kDataSxy2:
      d[kDataSxy2] = d[kDataSxyp] = value;
      tell_pgxp(kDataSxy2, value);
      tell_pgxp(kDataSxyp, value);
      break;
    case kDataSxyp:
      // Moves from oldest to newest; any other order would overwrite a point before it was copied.
      d[12] = d[13];
      d[13] = d[kDataSxy2];
      d[kDataSxy2] = d[kDataSxyp] = value;
      tell_pgxp(kDataSxy2, value);
      tell_pgxp(kDataSxyp, value);
      break;
    case kDataRes1: d[n] = 0; break;
    case kDataIrgb:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      // Stored directly, because packing the three IR values just written would give these same 15
      // bits.
      d[kDataIrgb] = d[kDataOrgb] = value & 0x7FFF;
      break;
    // The written value is ignored; the word is simply derived again from IR1-IR3.
    case kDataOrgb: refresh_irgb(d); break;
    case kDataLzcs:
      d[kDataLzcs] = value;
      d[kDataLzcr] = gte_lzcr_count(value);
      break;
    case kDataLzcr: d[kDataLzcr] = gte_lzcr_count(d[kDataLzcs]); break;
    default: d[n] = value; break;
  }
}

u32 gte_read_ctrl(CPUState* cpu, u32 reg) {
  const u32 n = reg & 0xFF;
  if (n > 31) return 0;
  const u32 w = cpu->gte_ctrl[n];
  const u32 bit = 1u << n;
  if (bit & kCtrlZeroExtended) return zext16(w);
  if (bit & kCtrlSignExtended) return sext16(w);
  return w;
}

void gte_write_ctrl(CPUState* cpu, u32 reg, u32 value) {
  u32* c = cpu->gte_ctrl;
  canonicalize(cpu->gte_data, c);
  const u32 n = reg & 0xFF;
  if (n > 31) return;
  const u32 bit = 1u << n;
  if (bit & kCtrlZeroExtended) c[n] = zext16(value);
  else if (bit & kCtrlSignExtended) c[n] = sext16(value);
  else if (n == kCtrlFlag) c[n] = value & kFlagWritable;
  else c[n] = value;
}

// For callers that changed the register words in bulk. Besides fixing the words, it invalidates
// the precision timeline, since recorded positions need no longer match them.
void gte_canonicalize_cpu_state(CPUState* cpu) {
  canonicalize(cpu->gte_data, cpu->gte_ctrl);
  gte_precision_timeline_invalidate();
}

void gte_execute(CPUState* cpu, u32 command) {
  GTEState s;
  gte_unpack(cpu->gte_data, cpu->gte_ctrl, s);
  const u32 number = command & 0x3F;
  // Reports projected vertices, one for RTPS and three for RTPT, before the command runs.
  if ((number == 0x01 || number == 0x30) && !s_gte_replay_sandbox)
    psx_ws_note_gte_project(number == 0x01 ? 1 : 3);
  // An unknown command stops here, before gte_pack, so the CPU words still show the state it was
  // issued with.
  if (!gte_run_command(s, command)) halt_unknown_command(command);
  gte_pack(s, cpu->gte_data, cpu->gte_ctrl);
  psx_gte_set(cpu, psx_gte_cmd_latency(command));
}

// ---------------------------------------------------------------------------
// Diagnostics: no rings are kept.

namespace {
int empty_dump(char* buffer, std::size_t capacity) {
  // Leaves a valid empty string when there is room for the terminator, and accepts a null buffer
  // or zero capacity.
  if (buffer && capacity) buffer[0] = '\0';
  return 0;
}
}  // namespace

u64 gte_rtp_ring_total() { return 0; }
u64 gte_latch_total() { return 0; }
u64 gte_intpl_ring_total() { return 0; }
u64 gte_get_exec_count() { return 0; }
int gte_rtp_ring_dump_json(char* buffer, std::size_t capacity, int, int) {
  return empty_dump(buffer, capacity);
}
int gte_intpl_ring_dump_json(char* buffer, std::size_t capacity, int, int) {
  return empty_dump(buffer, capacity);
}
int gte_latch_dump_json(char* buffer, std::size_t capacity, int) {
  return empty_dump(buffer, capacity);
}
int gte_fstat_dump_json(char* buffer, std::size_t capacity, int) {
  return empty_dump(buffer, capacity);
}

int gte_nclip_precise_bltz(s32 value) {
  using namespace Korvalith::GTE;
  // The precise sign is used when the operand equals the last NCLIP result; any other value falls
  // back to its own sign bit. If MAC0 was 0 but the precise area was negative, the stored 0xFF
  // yields 1 where the native test would yield 0.
  if (s_nclip_last_precise_valid && value == s_nclip_last_native)
    return (s_nclip_last_precise_sign >> 7) & 1;
  return static_cast<int>(static_cast<u32>(value) >> 31);
}

// Null pointers are skipped, so a caller can ask for just some of the counters. Reading does not
// reset them.
void gte_nclip_precise_stats(u64* hits_out, u64* fallbacks_out, u64* disagreements_out) {
  using namespace Korvalith::GTE;
  if (hits_out) *hits_out = s_nclip_precise_hits;
  if (fallbacks_out) *fallbacks_out = s_nclip_fallbacks;
  if (disagreements_out) *disagreements_out = s_nclip_disagreements;
}
