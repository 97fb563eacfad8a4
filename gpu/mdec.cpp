// Movie decoder. Commands arrive as words on the data port or through DMA
// channel 0: 1 decodes macroblocks, 2 uploads quantisation tables, 3 the
// IDCT table. A decode runs whole when its last parameter arrives: run-length
// blocks are dequantised, pass through the 8x8 IDCT and, in colour modes,
// become 16x16 macroblocks of 15- or 24-bit pixels that wait in the output
// buffer for the data port or DMA channel 1.
#include "gpu/mdec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/dma.h"
#include "core/psx_cycles.h"
#include "platform/seq_ring.h"

namespace {


// Control register bits.
constexpr u32 kCtrlReset = 1u << 31;
constexpr u32 kCtrlDataInRequest = 1u << 30;
constexpr u32 kCtrlDataOutRequest = 1u << 29;

// Status word bits.
constexpr u32 kStatOutEmpty = 1u << 31;
constexpr u32 kStatInFull = 1u << 30;
constexpr u32 kStatBusy = 1u << 29;
constexpr u32 kStatDataInRequest = 1u << 28;
constexpr u32 kStatDataOutRequest = 1u << 27;

// Values of command bits 27-28. The decoder sends 0 and 1 down the monochrome path and the rest
// down the colour path, where 24-bit has its own output branch and the other value is packed as
// 15-bit.
enum Depth : u8 { kDepth4 = 0, kDepth8 = 1, kDepth24 = 2, kDepth15 = 3 };

constexpr u32 kParamFirstAlloc = 256;   // halfwords
constexpr u32 kOutputFirstAlloc = 4096;  // bytes
// Serves both as filler between blocks and as the end-of-block mark. Its top six bits are 63, so
// taken as a run it would step 64 places and leave the block in any case.
constexpr u16 kPadding = 0xFE00;
// Wraps to 2^64 - 1000, above any cycle count the guest will reach, so the "stamp > now" tests
// also catch the case of no decode yet.
constexpr u64 kNeverDecoded = static_cast<u64>(-1000);

// 10 ms and 5 ms of guest time.
constexpr u64 kCyclesPer10Ms = 338688;
constexpr u64 kCyclesPer5Ms = 169344;

// Parameter counts are in halfwords, output counts in bytes. param_capacity is what the current
// command expects, while params_size and out_capacity are what is allocated. The struct owns both
// buffers through plain pointers, so clearing it must carry each pointer over together with its
// size. param_count stays within param_capacity and out_read within out_len.
struct MdecState {
  u32 command;
  u32 param_capacity;
  u32 param_count;
  u16* params;
  u32 params_size;
  u8* out;
  u32 out_len;
  u32 out_read;
  u32 out_capacity;
  u8 qt_luma[64];
  u8 qt_chroma[64];
  s16 idct[64];  // transposed, each entry >> 3
  // collecting is 1 from an accepted command word until its parameters are complete. The two
  // request flags mirror the last control write. The save-state section stores these eight bytes
  // in this order.
  u8 set_bit15, signed_out, depth, current_block, collecting, reserved, din_request, dout_request;
  u32 last_status;
  u32 units_decoded;
  u32 rle_blocks;
  u32 decode_result;
  u32 params_consumed;
  u32 params_at_start;
  u32 dma_in_words;
  u32 out_words_read;
  u32 empty_reads;
};

// The JPEG zigzag order, transposed: entry n is column x 8 + row of the n-th
// zigzag cell, so coefficients land in a block held column-major.
constexpr u8 kZigzagRowMajor[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Swaps row and column of each cell at compile time. Entry 7 is cell 10 in row-major order, row 1
// and column 2, which becomes 2 x 8 + 1 = 17; the assertion below pins this.
struct ZigzagTable {
  u8 v[64];
  constexpr ZigzagTable() : v() {
    for (int n = 0; n < 64; ++n) v[n] = static_cast<u8>((kZigzagRowMajor[n] % 8) * 8 + kZigzagRowMajor[n] / 8);
  }
};
constexpr ZigzagTable zigzag_to_linear;
static_assert(zigzag_to_linear.v[1] == 8 && zigzag_to_linear.v[2] == 1 && zigzag_to_linear.v[7] == 17);

}  // namespace

static MdecState mdec;
static int g_mdec_decode_count = 0;
// Kept outside MdecState, so a control reset does not disturb it. Monochrome decodes leave it
// alone.
static u64 mdec_last_color_decode_cycle = kNeverDecoded;
static platform::SeqRing<MdecTraceEntry, 4096> mdec_trace;

// ---- Buffers ---------------------------------------------------------------
// Both grow by doubling from their first size and are kept for the run; a
// failed growth leaves the old buffer in place.
static bool grow_params(u32 halfwords) {
  if (mdec.params && mdec.params_size >= halfwords) return true;
  // Doubling in 64 bits cannot wrap. The largest decode command needs 131070 halfwords, which 256
  // reaches as 131072 after nine doublings.
  u64 size = mdec.params_size ? mdec.params_size : kParamFirstAlloc;
  while (size < halfwords) size *= 2;
  auto* p = static_cast<u16*>(std::realloc(mdec.params, size * sizeof(u16)));
  if (!p) return false;
  mdec.params = p;
  mdec.params_size = static_cast<u32>(size);
  return true;
}

static bool grow_output(u64 bytes) {
  if (mdec.out && mdec.out_capacity >= bytes) return true;
  u64 size = mdec.out_capacity ? mdec.out_capacity : kOutputFirstAlloc;
  while (size < bytes) size *= 2;
  // out_capacity is 32 bits wide, so a larger size would be truncated when stored and the buffer
  // would look smaller than it is.
  if (size > 0xFFFFFFFFu) return false;
  auto* p = static_cast<u8*>(std::realloc(mdec.out, size));
  if (!p) return false;
  mdec.out = p;
  mdec.out_capacity = static_cast<u32>(size);
  return true;
}

// ---- IDCT ------------------------------------------------------------------
// S'[u][x] = guest entry [u][x] >> 3; the stored table is its transpose.
static inline s32 table_at(const s16* stored, int u, int x) { return stored[x * 8 + u]; }

// Adds half of 2^15 and shifts, which rounds to nearest: 0x3FFF gives 0 and 0x4000 gives 1. The
// sum arrives unsigned so that an overflowing total wraps instead of being undefined.
static inline s32 wrap_round15(u32 sum) { return static_cast<s32>(sum + 0x4000u) >> 15; }

static inline s16 clamp_pixel(s32 v) {
  // Keeps the low nine bits and sign-extends them before clamping, so large sums wrap first. 200
  // clamps to 127, but 300 (0x12C) becomes 44 - 256 = -212 and ends as -128.
  const s32 nine = static_cast<s32>((static_cast<u32>(v) & 0x1FF) ^ 0x100) - 0x100;
  return static_cast<s16>(std::clamp(nine, -128, 127));
}

// The definition: both passes summed in 32 bits. coef[v x 8 + u] = F[u][v];
// out[y x 8 + x] in row order.
static void idct_reference(const s16* coef, const s16* stored, s16* out) {
  s16 t[8][8];
  for (int y = 0; y < 8; ++y)
    for (int v = 0; v < 8; ++v) {
      u32 sum = 0;
      for (int u = 0; u < 8; ++u)
        sum += static_cast<u32>(coef[v * 8 + u] * table_at(stored, u, y));
      // The first pass is narrowed to 16 bits between passes. The fast version has to narrow at
      // the same point, or large coefficients would give different pixels.
      t[y][v] = static_cast<s16>(wrap_round15(sum));
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      u32 sum = 0;
      for (int v = 0; v < 8; ++v) sum += static_cast<u32>(t[y][v] * table_at(stored, v, x));
      out[y * 8 + x] = clamp_pixel(wrap_round15(sum));
    }
}

// S'[u][x] contiguous in x, laid out once per decode.
struct IdctRows {
  s32 s[8][8];
};

// Undoes the stored transposition so that the inner loops of idct_fast walk x in adjacent memory.
static void idct_rows(const s16* stored, IdctRows* rows) {
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) rows->s[u][x] = table_at(stored, u, x);
}

// The same sums, eight lanes at a time over the rows of S'; zero
// coefficients are skipped and a block with only its DC coefficient takes
// the shortcut. Bit-identical to the reference.
static void idct_fast(const s16* coef, const IdctRows& rows, s16* out) {
  const auto& s = rows.s;

  bool dc_only = true;
  for (int i = 1; i < 64 && dc_only; ++i) dc_only = coef[i] == 0;
  // With just the DC coefficient, every column but the first sums to zero and rounds to zero, so
  // the second pass reduces to a single product per pixel. The rounding and the 16-bit narrowing
  // are the same as on the full path.
  if (dc_only) {
    for (int y = 0; y < 8; ++y) {
      const s32 t0 = static_cast<s16>(wrap_round15(static_cast<u32>(coef[0] * s[0][y])));
      for (int x = 0; x < 8; ++x)
        out[y * 8 + x] = clamp_pixel(wrap_round15(static_cast<u32>(t0 * s[0][x])));
    }
    return;
  }

  // The indices are swapped relative to the reference's t[y][v], so the first pass can fill all
  // eight y values of a column in one go.
  s32 t[8][8];  // t[v][y], contiguous in y
  for (int v = 0; v < 8; ++v) {
    u32 acc[8] = {};
    const s16* col = coef + v * 8;
    for (int u = 0; u < 8; ++u) {
      const s32 c = col[u];
      // A zero coefficient adds nothing to any of the eight sums, so skipping it changes speed and
      // not the result.
      if (c == 0) continue;
      for (int y = 0; y < 8; ++y) acc[y] += static_cast<u32>(c * s[u][y]);
    }
    for (int y = 0; y < 8; ++y) t[v][y] = static_cast<s16>(wrap_round15(acc[y]));
  }
  for (int y = 0; y < 8; ++y) {
    u32 acc[8] = {};
    for (int v = 0; v < 8; ++v) {
      const s32 c = t[v][y];
      if (c == 0) continue;
      for (int x = 0; x < 8; ++x) acc[x] += static_cast<u32>(c * s[v][x]);
    }
    for (int x = 0; x < 8; ++x) out[y * 8 + x] = clamp_pixel(wrap_round15(acc[x]));
  }
}

// ---- Run-length blocks -----------------------------------------------------
static inline s32 sext10(u16 h) { return static_cast<s32>(static_cast<u32>(h & 0x3FF) ^ 0x200) - 0x200; }

// The direction follows the sign of the level, not of v. For a DC level of 3 and a table entry of
// 2, 3 x 2 x 16 = 96 becomes 88; level -3 gives -88. A zero level is left as it is.
static inline s32 dequant_round(s32 v, s32 level) {
  if (level < 0) return v + 8;
  if (level > 0) return v - 8;
  return v;
}

// Reads one block from the parameters at *pos (at least one halfword is
// there) and leaves its 64 pixels in out, row order.
static void decode_rle_block(u32* pos, const u8* table, const IdctRows& rows, s16* out) {
  const u16* p = mdec.params;
  const u32 end = mdec.param_count;
  s16 coef[64] = {};
  ++mdec.rle_blocks;
  while (p[*pos] == kPadding && *pos + 1 < end) ++*pos;

  const u16 dc = p[(*pos)++];
  // The top six bits of the DC halfword are the quantiser scale for the rest of this block; the DC
  // value itself does not use it.
  const s32 q = dc >> 10;
  s32 level = sext10(dc);
  // A zero table entry bypasses the table: the level is scaled by 32 and not rounded.
  s32 v = table[0] ? dequant_round(level * table[0] * 16, level) : level * 32;
  coef[0] = static_cast<s16>(std::clamp(v, -0x4000, 0x3FFF));
  u32 k = 0;
  // Reaching coefficient 63 ends the block without an end mark. If a mark follows anyway,
  // skip_padding consumes it before the next block.
  while (*pos < end && k != 63) {
    const u16 h = p[(*pos)++];
    if (h == kPadding) break;
    // The top six bits count the zero coefficients to skip. From k = 0, halfword 0x0805 skips two
    // and puts level 5 at k = 3, which the zigzag table maps to coef[2].
    k += (h >> 10) + 1u;
    // k can reach 62 + 64 = 126 here, so this test must come before table[k] and the zigzag
    // lookup. The halfword is consumed and the block still goes through the IDCT with what it has.
    if (k > 63) break;
    const s32 d = table[k] * q;
    level = sext10(h);
    // With a table entry of 16 and q = 4, d is 64, and level 5 gives (320 >> 3) x 16 = 640,
    // rounded to 632. The shift comes before the multiplication and drops the low three bits, so
    // the two must not be merged. When d is zero, through q or the table entry, the level is
    // scaled by 32 instead.
    v = d ? dequant_round(((level * d) >> 3) * 16, level) : level * 32;
    coef[zigzag_to_linear.v[k]] = static_cast<s16>(std::clamp(v, -0x4000, 0x3FFF));
  }
  idct_fast(coef, rows, out);
}

// ---- Colour ----------------------------------------------------------------
static inline s32 red_term(s32 cr) { return (359 * cr + 128) >> 8; }
// Each product is rounded down to a multiple of 32 or 8 before the two are added, so the masks
// affect the result. For cb = cr = 1, -88 becomes -96 and -183 becomes -184; with the 128 that
// makes -152, and the shift gives -1.
static inline s32 green_term(s32 cb, s32 cr) { return (((-88 * cb) & ~0x1F) + ((-183 * cr) & ~7) + 128) >> 8; }
static inline s32 blue_term(s32 cb) { return (454 * cb + 128) >> 8; }
// Sum taken as a signed 9-bit value, clamped, as the unsigned byte.
static inline u8 channel_byte(s32 sum) { return static_cast<u8>(clamp_pixel(sum) ^ 0x80); }

// One pixel: its unsigned R, G, B bytes.
static void pixel_rgb(s32 y, s32 cr, s32 cb, u8* rgb) {
  rgb[0] = channel_byte(y + red_term(cr));
  rgb[1] = channel_byte(y + green_term(cb, cr));
  rgb[2] = channel_byte(y + blue_term(cb));
}

// A 16-pixel macroblock row: the chroma terms of its eight chroma samples,
// then eight pixels at a time. Equal to pixel_rgb per pixel.
static void row_rgb(const s16* y, const s16* cr, const s16* cb, u8* rgb) {
  s32 r[8], g[8], b[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = red_term(cr[i]);
    g[i] = green_term(cb[i], cr[i]);
    b[i] = blue_term(cb[i]);
  }
  for (int half = 0; half < 2; ++half)
    for (int i = 0; i < 8; ++i) {
      // Two neighbouring pixels share a chroma sample: pixels 4 and 5 both use sample 2.
      const int px = half * 8 + i, c = px / 2;
      rgb[3 * px + 0] = channel_byte(y[px] + r[c]);
      rgb[3 * px + 1] = channel_byte(y[px] + g[c]);
      rgb[3 * px + 2] = channel_byte(y[px] + b[c]);
    }
}

// Rounds eight bits to five. 251 gives 255 >> 3 = 31, but 252 would give 32 and spill into the
// next channel, hence the cap.
static inline u16 channel5(u8 c) { return c > 251 ? 31 : static_cast<u16>((c + 4) >> 3); }

// blocks: Cr, Cb, Y1, Y2, Y3, Y4, each 64 pixels in row order.
static void emit_macroblock(const s16 (*blocks)[64], u8* dst) {
  const bool signed_out = mdec.signed_out != 0;
  // 0x4210 is the top bit of each five-bit channel, so the XOR turns unsigned channels into signed
  // ones. Bit 15 of the packed pixel is still clear at that point, so XOR with 0x8000 sets it.
  const u16 xor15 = static_cast<u16>((mdec.set_bit15 ? 0x8000 : 0) | (signed_out ? 0x4210 : 0));
  const u8 xor24 = signed_out ? 0x80 : 0;
  for (int i = 0; i < 16; ++i) {
    s16 y[16];
    // Rows 0-7 come from Y1 and Y2, rows 8-15 from Y3 and Y4. Row 9 starts at blocks[4] + 8, and
    // left + 64 is the same row of the block to its right, which relies on the blocks lying back
    // to back.
    const s16* left = blocks[2 + (i / 8) * 2] + (i % 8) * 8;
    std::memcpy(y, left, 8 * sizeof(s16));
    std::memcpy(y + 8, left + 64, 8 * sizeof(s16));
    u8 rgb[48];
    // Each chroma row covers two pixel rows, so i / 2 is used for both Cr and Cb.
    row_rgb(y, blocks[0] + (i / 2) * 8, blocks[1] + (i / 2) * 8, rgb);
    if (mdec.depth == kDepth24) {
      for (int k = 0; k < 48; ++k) dst[k] = rgb[k] ^ xor24;
      dst += 48;
    } else {
      for (int px = 0; px < 16; ++px) {
        const u16 v = static_cast<u16>(channel5(rgb[3 * px]) | channel5(rgb[3 * px + 1]) << 5 |
                                       channel5(rgb[3 * px + 2]) << 10) ^ xor15;
        // Written byte by byte, low byte first, so the buffer layout does not depend on the host's
        // byte order.
        dst[2 * px] = static_cast<u8>(v);
        dst[2 * px + 1] = static_cast<u8>(v >> 8);
      }
      dst += 32;
    }
  }
}

// ---- Decode ----------------------------------------------------------------
// Steps over 0xFE00 padding between blocks; false when nothing but padding
// is left, so a trailing pad never becomes a block of its own.
static bool skip_padding(u32* pos, u32 end) {
  while (*pos < end && mdec.params[*pos] == kPadding) ++*pos;
  // On true, *pos rests on a real halfword, which is what decode_rle_block requires of its caller.
  return *pos < end;
}

static void decode_monochrome(const IdctRows& rows) {
  const u32 end = mdec.param_count;
  u32 pos = 0;
  s16 block[64];
  // The IDCT result is already signed, so here the unsigned format needs the flip. In
  // emit_macroblock it is the other way round, because row_rgb delivers unsigned bytes.
  const u8 flip = mdec.signed_out ? 0 : 0x80;
  while (skip_padding(&pos, end)) {
    decode_rle_block(&pos, mdec.qt_luma, rows, block);
    if (!grow_output(u64(mdec.out_len) + 64)) continue;  // no room: the block is dropped
    u8* dst = mdec.out + mdec.out_len;
    for (int i = 0; i < 64; ++i) dst[i] = static_cast<u8>(block[i]) ^ flip;
    mdec.out_len += 64;
    ++mdec.units_decoded;
  }
  mdec.decode_result = 1;
  mdec.params_consumed = pos;
}

static void decode_colour(const IdctRows& rows) {
  const u32 end = mdec.param_count;
  // 16 x 16 pixels at three or two bytes each.
  const u32 mb_bytes = mdec.depth == kDepth24 ? 768 : 512;
  u32 pos = 0;
  s16 blocks[6][64];
  mdec.decode_result = 1;
  while (skip_padding(&pos, end)) {
    int b = 0;
    for (; b < 6; ++b) {
      if (!skip_padding(&pos, end)) break;
      decode_rle_block(&pos, b < 2 ? mdec.qt_chroma : mdec.qt_luma, rows, blocks[b]);
    }
    // b is the number of whole blocks read. Two chroma blocks and one luma block give b = 3 and a
    // decode_result of 5. The outer test guarantees at least one block, so a cut-off macroblock
    // reports 3 to 7 and a complete decode reports 1.
    if (b < 6) {
      // The parameters ran out inside the macroblock: it gives no output.
      mdec.decode_result = static_cast<u32>(2 + b);
      break;
    }
    // The six blocks have already been read, so a macroblock that finds no room is dropped while
    // pos still advances and the loop ends.
    if (!grow_output(u64(mdec.out_len) + mb_bytes)) continue;
    emit_macroblock(blocks, mdec.out + mdec.out_len);
    mdec.out_len += mb_bytes;
    ++mdec.units_decoded;
  }
  mdec.params_consumed = pos;
  mdec_last_color_decode_cycle = psx_get_cycle_count();
}

static void execute_decode() {
  mdec.units_decoded = mdec.rle_blocks = mdec.decode_result = mdec.params_consumed = 0;
  // Output left unread from an earlier decode is discarded here, while the buffer itself is kept
  // for reuse.
  mdec.out_len = mdec.out_read = 0;
  mdec.out_words_read = mdec.empty_reads = 0;
  mdec.params_at_start = mdec.param_count;
  // Built afresh from the stored table, so a table uploaded by command 3 applies from the next
  // decode on.
  IdctRows rows;
  idct_rows(mdec.idct, &rows);
  if (mdec.depth == kDepth4 || mdec.depth == kDepth8)
    decode_monochrome(rows);
  else
    decode_colour(rows);
}

// ---- Commands --------------------------------------------------------------
static u8 param_byte(u32 i) {
  const u16 h = mdec.params[i / 2];
  return static_cast<u8>((i & 1) ? h >> 8 : h);
}

static void execute_command() {
  switch (mdec.command >> 29) {
    case 1:
      ++g_mdec_decode_count;
      execute_decode();
      break;
    case 2:
      // The tables stay in arrival order. decode_rle_block looks them up by its run position k,
      // not by the cell the coefficient lands in.
      for (u32 i = 0; i < 64; ++i) mdec.qt_luma[i] = param_byte(i);
      // Bit 0 announces a second table for chroma in bytes 64-127, and new_command sized the
      // parameters to match: 64 halfwords instead of 32. Without it both tables are the same.
      if (mdec.command & 1)
        for (u32 i = 0; i < 64; ++i) mdec.qt_chroma[i] = param_byte(64 + i);
      else
        std::memcpy(mdec.qt_chroma, mdec.qt_luma, 64);
      break;
    case 3:
      for (u32 i = 0; i < 64; ++i)
        mdec.idct[(i % 8) * 8 + i / 8] = static_cast<s16>(static_cast<s16>(mdec.params[i]) >> 3);
      break;
    default: break;
  }
  // Cleared after the command has run, because the decode reads param_count as the end of its
  // input. From here the next word is taken as a command.
  mdec.param_capacity = mdec.param_count = 0;
  mdec.collecting = 0;
}

static void new_command(u32 word) {
  mdec.command = word;
  mdec.current_block = 4;
  mdec.collecting = 1;
  mdec.param_count = 0;
  // These three fields are latched from every command word, table uploads included, and the status
  // word reports them.
  mdec.set_bit15 = (word >> 25) & 1;
  mdec.signed_out = (word >> 26) & 1;
  mdec.depth = (word >> 27) & 3;
  u32 capacity = 0;
  switch (word >> 29) {
    // The low 16 bits count words, and each word holds two halfwords.
    case 1: capacity = (word & 0xFFFF) * 2; break;
    case 2: capacity = (word & 1) ? 64 : 32; break;
    case 3: capacity = 64; break;
    default: break;
  }
  mdec.param_capacity = capacity;
  // Capacity 0 covers unknown commands and a decode of zero words. Neither waits for parameters
  // nor runs, and the following word is read as a new command.
  if (capacity == 0 || !grow_params(capacity)) {
    mdec.param_capacity = 0;
    mdec.collecting = 0;
  }
}

static bool takes_parameters() { return mdec.collecting && mdec.param_count < mdec.param_capacity; }

// Appends a word's halfwords (the high one only while room is left) and
// runs the command once its parameters are complete.
static void append_parameter_word(u32 word) {
  mdec.params[mdec.param_count++] = static_cast<u16>(word);
  // new_command produces even capacities, but a restored section may carry an odd one, and then
  // the high half of the last word has no place.
  if (mdec.param_count < mdec.param_capacity) mdec.params[mdec.param_count++] = static_cast<u16>(word >> 16);
  if (mdec.param_count == mdec.param_capacity) execute_command();
}

static void write_data(u32 word) {
  if (takes_parameters())
    append_parameter_word(word);
  else
    new_command(word);
}

static bool output_pending() { return mdec.out_read < mdec.out_len; }

static u32 status_word() {
  const bool open = takes_parameters();
  // Reports the words still expected, minus one. A fresh 64-halfword table upload shows 31, and
  // one missing word shows 0. When no parameters are expected the field reads 0xFFFF.
  u32 s = open ? ((mdec.param_capacity - mdec.param_count + 1) / 2 - 1) & 0xFFFF : 0xFFFF;
  s |= u32(mdec.current_block & 7) << 16;
  s |= u32(mdec.set_bit15 & 1) << 23;
  s |= u32(mdec.signed_out & 1) << 24;
  s |= u32(mdec.depth & 3) << 25;
  const u32 din = mdec.din_request ? kStatDataInRequest : 0;
  // Unread output takes precedence: the input is reported full and the data-in request is
  // withheld, in line with mdec_dma_write_ready.
  if (output_pending()) {
    s |= kStatInFull;
    if (mdec.collecting) s |= kStatBusy;
    if (mdec.dout_request) s |= kStatDataOutRequest;
  } else {
    s |= kStatOutEmpty;
    if (!mdec.collecting)
      s |= din;
    else if (open)
      s |= kStatBusy | din;
    else
      s |= kStatInFull | kStatBusy;
  }
  return s;
}

static u32 peek_output_word() {
  u32 w = 0;
  // At the end of the output fewer than four bytes may be left; the missing high bytes read as
  // zero.
  const u32 n = std::min(4u, mdec.out_len - mdec.out_read);
  for (u32 i = 0; i < n; ++i) w |= u32(mdec.out[mdec.out_read + i]) << (8 * i);
  return w;
}

// ---- Interfaces ------------------------------------------------------------
u32 mdec_read(u32 address) {
  // Addresses that are multiples of 8 are the data port, the others the status register. Reading
  // data consumes a word and updates the read counters.
  if ((address & 7) == 0) return mdec_dma_read_word();
  mdec.last_status = status_word();
  return mdec.last_status;
}

// The same values as mdec_read without its effects: no output is consumed, no counter moves and
// last_status stays as it was.
u32 mdec_peek(u32 address) {
  if ((address & 7) == 0) return output_pending() ? peek_output_word() : 0;
  return status_word();
}

void mdec_write(u32 address, u32 value) {
  if ((address & 7) == 0) return write_data(value);
  if (value & kCtrlReset) {
    // Tables and buffers survive; pending output and a half-collected
    // command do not.
    MdecState keep = mdec;
    // Clears everything, counters included, so whatever must survive is copied back below. Each
    // buffer pointer has to return with its size, or the next growth check would work from a wrong
    // capacity.
    mdec = MdecState{};
    mdec.params = keep.params;
    mdec.params_size = keep.params_size;
    mdec.out = keep.out;
    mdec.out_capacity = keep.out_capacity;
    std::memcpy(mdec.qt_luma, keep.qt_luma, 64);
    std::memcpy(mdec.qt_chroma, keep.qt_chroma, 64);
    std::memcpy(mdec.idct, keep.idct, sizeof mdec.idct);
    mdec.depth = kDepth15;
    mdec.current_block = 4;
  }
  // Applied after the reset, so a single write can reset the decoder and set both request flags.
  mdec.din_request = (value & kCtrlDataInRequest) ? 1 : 0;
  mdec.dout_request = (value & kCtrlDataOutRequest) ? 1 : 0;
}

void mdec_dma_write_word(u32 word) { write_data(word); }

// Returns how many words were taken. It stops as soon as a decode leaves output pending, so the
// caller has to offer the remaining words again once that output has been read.
u32 mdec_dma_write_words(const u32* words, u32 n) {
  u32 i = 0;
  while (i < n && !output_pending()) {
    if (!mdec.collecting) {
      new_command(words[i++]);
      continue;
    }
    // A restored section can be collecting with its parameters already full. Without this exit the
    // outer loop would spin, as the inner loop would take no word.
    if (mdec.param_count >= mdec.param_capacity) break;
    while (i < n && takes_parameters()) append_parameter_word(words[i++]);
  }
  return i;
}

u32 mdec_dma_read_word() {
  ++mdec.out_words_read;
  if (!output_pending()) {
    ++mdec.empty_reads;
    return 0;
  }
  const u32 w = peek_output_word();
  mdec.out_read = std::min(mdec.out_len, mdec.out_read + 4);
  // Resetting both positions makes the output count as empty, which reopens DMA input.
  if (mdec.out_read >= mdec.out_len) mdec.out_len = mdec.out_read = 0;  // released
  return w;
}

// Stops when the output runs dry and leaves the rest of words untouched, so it adds nothing to
// empty_reads.
u32 mdec_dma_read_words(u32* words, u32 n) {
  u32 i = 0;
  for (; i < n && output_pending(); ++i) words[i] = mdec_dma_read_word();
  return i;
}

s32 mdec_dma_write_ready() {
  if (output_pending()) return 0;
  if (!mdec.collecting) return 1;
  return mdec.param_count < mdec.param_capacity ? 1 : 0;
}

s32 mdec_dma_read_ready() { return output_pending() ? 1 : 0; }

void mdec_debug_dma_in_start(u32) {}
void mdec_debug_dma_out_start(u32) {}
void mdec_debug_dma_in_end(u32, u32 words) { mdec.dma_in_words += words; }
void mdec_debug_dma_out_end(u32, u32) {}

int mdec_get_decode_count() { return g_mdec_decode_count; }

int mdec_recently_active(int n) {
  const u64 now = psx_get_cycle_count();
  // Catches both the initial stamp and a clock behind the last decode, either of which would wrap
  // the subtraction below.
  if (mdec_last_color_decode_cycle > now) return 0;
  // Each step of n allows 10 ms, plus 5 ms of slack: n = 2 gives 2 x 338688 + 169344 = 846720
  // cycles, or 25 ms. A negative n counts as 0.
  const u64 window = static_cast<u64>(std::max(n, 0)) * kCyclesPer10Ms + kCyclesPer5Ms;
  return now - mdec_last_color_decode_cycle <= window ? 1 : 0;
}

s64 mdec_color_age_cycles() {
  const u64 now = psx_get_cycle_count();
  if (mdec_last_color_decode_cycle == kNeverDecoded || mdec_last_color_decode_cycle > now) return -1;
  return static_cast<s64>(now - mdec_last_color_decode_cycle);
}

// ---- Self-tests ------------------------------------------------------------
namespace {
// Fixed seeds and wrapping 32-bit arithmetic give the same test data on every run, so a failure
// can be reproduced.
struct Lcg {
  u32 state;
  u32 next() { return state = state * 1664525u + 1013904223u; }
};
}  // namespace

static void self_test_idct() {
  s16 table[64];
  // Entries run from -7 to 7 times 32, giving a table with mixed signs and no symmetry that could
  // hide swapped indices.
  for (int i = 0; i < 64; ++i) table[i] = static_cast<s16>((((i * 5 + i / 8) % 15) - 7) * 256 >> 3);
  IdctRows rows;
  idct_rows(table, &rows);
  Lcg rng{0xC0FFEE};
  for (int n = 0; n < 512; ++n) {
    s16 coef[64] = {};
    // The first eight blocks hold at most a DC value and exercise the shortcut; the others use the
    // whole 16-bit range and so also cover wrapping sums.
    if (n < 8)
      coef[0] = static_cast<s16>(n * 100);
    else
      for (s16& c : coef) c = static_cast<s16>(static_cast<s32>(rng.next() >> 16) - 0x8000);
    s16 fast[64], plain[64];
    idct_fast(coef, rows, fast);
    idct_reference(coef, table, plain);
    // A mismatch ends the program during mdec_init, so any change to idct_fast has to stay
    // bit-exact.
    if (std::memcmp(fast, plain, sizeof fast) != 0) std::abort();
  }
}

static void self_test_colour() {
  Lcg rng{0xBADC0DEE};
  auto sample = [&rng] { return static_cast<s16>(static_cast<s32>(rng.next() % 255) - 128); };
  for (int n = 0; n < 256 + 64; ++n) {
    const u8 flip = n < 256 ? 0 : 0x80;  // the signed rows as emitted
    s16 y[16], cr[8], cb[8];
    for (s16& v : y) v = sample();
    for (s16& v : cr) v = sample();
    for (s16& v : cb) v = sample();
    u8 fast[48], plain[48];
    row_rgb(y, cr, cb, fast);
    for (int px = 0; px < 16; ++px) pixel_rgb(y[px], cr[px / 2], cb[px / 2], plain + 3 * px);
    for (int k = 0; k < 48; ++k)
      if ((fast[k] ^ flip) != (plain[k] ^ flip)) std::abort();
  }
}

void mdec_init() {
  // The buffers outlive repeated initialisation. On the first call they are null with size 0, from
  // static initialisation, and are allocated on demand.
  u16* params = mdec.params;
  const u32 params_size = mdec.params_size;
  u8* out = mdec.out;
  const u32 out_capacity = mdec.out_capacity;
  mdec = MdecState{};
  mdec.params = params;
  mdec.params_size = params_size;
  mdec.out = out;
  mdec.out_capacity = out_capacity;
  mdec_debug_clear();
  mdec.depth = kDepth15;
  mdec.current_block = 4;
  // Tables of ones let a decode work before any upload. The IDCT table stays zero until command 3
  // arrives, so until then each block comes out as zeros.
  std::memset(mdec.qt_luma, 1, 64);
  std::memset(mdec.qt_chroma, 1, 64);
  mdec_last_color_decode_cycle = kNeverDecoded;
  self_test_idct();
  self_test_colour();
}

// ---- Debug getters ---------------------------------------------------------
void mdec_debug_get_state(MdecDebugState* out) {
  if (!out) return;
  *out = MdecDebugState{mdec.command,       mdec.param_capacity, mdec.param_count,
                        mdec.out_len,       mdec.out_read,       mdec.depth,
                        mdec.signed_out,    mdec.set_bit15,      mdec.collecting,
                        mdec.reserved,      mdec.din_request,    mdec.dout_request,
                        mdec.last_status,   mdec.units_decoded,  mdec.rle_blocks,
                        mdec.decode_result, mdec.params_consumed, mdec.params_at_start,
                        mdec.dma_in_words,  mdec.out_words_read, mdec.empty_reads};
}

u64 mdec_debug_get_event_total() { return mdec_trace.total(); }

// Copies events in the half-open range from..to, at most n. The ring holds 4096 entries, so with
// 5000 recorded a request from 0 starts at 904. Entries the ring cannot return are skipped without
// leaving a gap in out.
u32 mdec_debug_copy_events(u64 from, u64 to, MdecTraceEntry* out, u32 n) {
  if (!out || n == 0) return 0;
  const u64 total = mdec_trace.total();
  u64 seq = std::max(from, total > 4096 ? total - 4096 : 0);
  const u64 end = std::min(to, total);
  u32 copied = 0;
  for (; seq < end && copied < n; ++seq)
    if (mdec_trace.get(seq, &out[copied])) ++copied;
  return copied;
}

void mdec_debug_clear() { mdec_trace.wipe(); }

void mdec_debug_push_for_tests(const MdecTraceEntry& entry) {
  // Read before the push, while the total still equals the new entry's sequence number. It
  // replaces whatever number the caller's entry carried.
  const u64 seq = mdec_trace.total();
  MdecTraceEntry* e = mdec_trace.push();
  *e = entry;
  e->seq = seq;
}

// ---- Save-state section ----------------------------------------------------
// 340 fixed bytes, then the N parameter halfwords and the L output bytes.
// A section is read whole into a temporary and checked before anything of
// it reaches the decoder.
namespace {

constexpr u32 kSectionVersion = 1;
// 15 words (60), 8 flags, two 64-byte tables (128), 64 IDCT halfwords (128) and 4 closing words
// (16) make 340. A change to section_fields must change this and the version.
constexpr u32 kSectionFixed = 340;
constexpr u32 kMaxParams = 0x400000;      // halfwords
constexpr u32 kMaxOutput = 0x800000;      // bytes
constexpr u32 kMaxCapacity = 0xFFFF * 2;  // the largest decode command
// About nine hours of guest time at 338688 cycles per 10 ms.
constexpr u64 kMaxAge = u64{1} << 40;
constexpr u64 kAgeBeforeFirstDecode = 1000;

struct MdecSection {
  u32 version, command, capacity, last_status, units, rle, result, consumed, at_start, dma_in,
      words_read, empty_reads, read_pos, reserved0, reserved1;
  u8 flags[8];  // set bit 15, signed, depth, block, collecting, reserved, in, out request
  u8 luma[64], chroma[64];
  u16 idct[64];
  u32 n, l;
  u32 age_lo, age_hi;
};

// The fixed part in section order, for writing and reading alike.
template <typename Io>
bool section_fields(Io& io, MdecSection& s) {
  // One list serves both directions, so the written and read orders cannot drift apart. The &&
  // chain stops at the first field that fails.
  bool ok = io.u32v(s.version) && io.u32v(s.command) && io.u32v(s.capacity) &&
            io.u32v(s.last_status) && io.u32v(s.units) && io.u32v(s.rle) && io.u32v(s.result) &&
            io.u32v(s.consumed) && io.u32v(s.at_start) && io.u32v(s.dma_in) &&
            io.u32v(s.words_read) && io.u32v(s.empty_reads) && io.u32v(s.read_pos) &&
            io.u32v(s.reserved0) && io.u32v(s.reserved1) && io.bytes(s.flags, 8) &&
            io.bytes(s.luma, 64) && io.bytes(s.chroma, 64);
  for (u16& e : s.idct) ok = ok && io.u16v(e);
  return ok && io.u32v(s.n) && io.u32v(s.l) && io.u32v(s.age_lo) && io.u32v(s.age_hi);
}

struct SectionWriter {
  SnapshotCursor c;
  bool u16v(u16& v) { return pst_w_u16(&c, v) != 0; }
  bool u32v(u32& v) { return pst_w_u32(&c, v) != 0; }
  bool bytes(u8* p, u32 n) { return pst_w_bytes(&c, p, n) != 0; }
};

struct SectionReader {
  SnapshotCursor c;
  bool u16v(u16& v) { return pst_r_u16(&c, &v) != 0; }
  bool u32v(u32& v) { return pst_r_u32(&c, &v) != 0; }
  bool bytes(u8* p, u32 n) { return pst_r_bytes(&c, p, n) != 0; }
};

// Summed in 64 bits so that callers can detect a section too large for a 32-bit size.
u64 section_size() { return kSectionFixed + 2 * u64{mdec.param_count} + mdec.out_len; }

// Everything a resumed decoder indexes with: the collected parameters within
// a command's reach (so appending stays inside the buffer grown for it), a
// depth the decoder knows and a read position inside the output.
bool section_valid(const MdecSection& s, u32 size) {
  if (s.version != kSectionVersion || s.n > kMaxParams || s.l > kMaxOutput) return false;
  if (s.capacity > kMaxCapacity || s.n > s.capacity || s.flags[2] > 3) return false;
  if (s.read_pos > s.l) return false;
  // Callers must have checked that size is at least kSectionFixed, or this subtraction would wrap.
  // Surplus bytes after the section are accepted.
  return size - kSectionFixed >= 2 * u64{s.n} + s.l;
}

}  // namespace

// Returns 0 when the section does not fit a 32-bit size, the same case in which
// mdec_snapshot_write writes nothing.
u32 mdec_snapshot_bytes() {
  const u64 n = section_size();
  return n > 0xFFFFFFFFu ? 0 : static_cast<u32>(n);
}

// dst needs room for mdec_snapshot_bytes() bytes, and the decoder must not change between the two
// calls, as the size is worked out again here.
void mdec_snapshot_write(u8* dst) {
  if (!dst || section_size() > 0xFFFFFFFFu) return;
  const u64 now = psx_get_cycle_count();
  // The section stores an age rather than an absolute cycle. A stamp ahead of the clock would wrap
  // the subtraction, so it gets a fixed age.
  const u64 age = mdec_last_color_decode_cycle > now ? kAgeBeforeFirstDecode
                                                     : now - mdec_last_color_decode_cycle;
  MdecSection s{kSectionVersion,     mdec.command,      mdec.param_capacity, mdec.last_status,
                mdec.units_decoded,  mdec.rle_blocks,   mdec.decode_result,  mdec.params_consumed,
                mdec.params_at_start, mdec.dma_in_words, mdec.out_words_read, mdec.empty_reads,
                mdec.out_read,       0,                 0,                   {},
                {},                  {},                {},                  mdec.param_count,
                mdec.out_len,        static_cast<u32>(age), static_cast<u32>(age >> 32)};
  const u8 flags[8] = {mdec.set_bit15,  mdec.signed_out, mdec.depth,      mdec.current_block,
                       mdec.collecting, mdec.reserved,   mdec.din_request, mdec.dout_request};
  std::memcpy(s.flags, flags, 8);
  std::memcpy(s.luma, mdec.qt_luma, 64);
  std::memcpy(s.chroma, mdec.qt_chroma, 64);
  for (int i = 0; i < 64; ++i) s.idct[i] = static_cast<u16>(mdec.idct[i]);
  const u32 size = mdec_snapshot_bytes();
  SectionWriter w{{dst, dst + size, 0}};
  section_fields(w, s);
  for (u32 i = 0; i < mdec.param_count; ++i) pst_w_u16(&w.c, mdec.params[i]);
  if (mdec.out_len) pst_w_bytes(&w.c, mdec.out, mdec.out_len);
}

int mdec_snapshot_read(const u8* src, u32 size) {
  if (!src || size < kSectionFixed) return 0;
  MdecSection s{};
  SectionReader r{{const_cast<u8*>(src), const_cast<u8*>(src) + size, 0}};
  if (!section_fields(r, s) || !section_valid(s, size)) return 0;
  // Room for every parameter the command can still take, not only those
  // collected so far.
  if (!grow_params(std::max({s.n, s.capacity, 1u})) || !grow_output(std::max(s.l, 1u))) return 0;

  // Nothing below can reject the section, so a refused one leaves the decoder's state as it was;
  // growing the buffers above preserves their contents.
  mdec.command = s.command;
  mdec.param_capacity = s.capacity;
  mdec.last_status = s.last_status;
  mdec.units_decoded = s.units;
  mdec.rle_blocks = s.rle;
  mdec.decode_result = s.result;
  mdec.params_consumed = s.consumed;
  mdec.params_at_start = s.at_start;
  mdec.dma_in_words = s.dma_in;
  mdec.out_words_read = s.words_read;
  mdec.empty_reads = s.empty_reads;
  mdec.out_read = s.read_pos;
  mdec.set_bit15 = s.flags[0];
  mdec.signed_out = s.flags[1];
  mdec.depth = s.flags[2];
  mdec.current_block = s.flags[3];
  mdec.collecting = s.flags[4];
  mdec.reserved = s.flags[5];
  mdec.din_request = s.flags[6];
  mdec.dout_request = s.flags[7];
  std::memcpy(mdec.qt_luma, s.luma, 64);
  std::memcpy(mdec.qt_chroma, s.chroma, 64);
  for (int i = 0; i < 64; ++i) mdec.idct[i] = static_cast<s16>(s.idct[i]);
  // The reader's cursor stands just past the fixed part, so the parameters must be read before the
  // output bytes. section_valid has already shown that both are present.
  for (u32 i = 0; i < s.n; ++i) pst_r_u16(&r.c, &mdec.params[i]);
  pst_r_bytes(&r.c, mdec.out, s.l);
  mdec.param_count = s.n;
  mdec.out_len = s.l;
  const u64 age = std::min(u64{s.age_lo} | u64{s.age_hi} << 32, kMaxAge);
  const u64 now = psx_get_cycle_count();
  // The stamp is rebuilt against the current clock, so the guest cycle count has to be in place
  // before this call. An age beyond the clock's value becomes cycle 0 instead of wrapping.
  mdec_last_color_decode_cycle = age > now ? 0 : now - age;
  return 1;
}
