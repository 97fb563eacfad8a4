/*
 * Draws triangles, rectangles, lines, fills and copies in software into 1024 x 512 words of 15-bit
 * VRAM, and on request into an enlarged shadow copy and a widened surface. The setters store
 * drawing state in globals; a draw call then maps its coordinates into each target and runs the
 * same rasteriser on each. Triangles are cut into clipped row spans, and for each run of a span
 * the texels and colours are worked out before one masked, blended write. Textures are read from
 * native VRAM whichever target is being drawn. VRAM has to be set by the init call before anything
 * draws, and state has to be set before the primitive that uses it. Changing the scale discards
 * the shadow and the wide surfaces, so it comes before choosing a wide target.
 */
#include "gpu/gpu_sw_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "gpu/gpu_vram_dirty.h"
#include "render_gl/gpu_gl_renderer.h"
#include "gpu/gpu_ws.h"

namespace {
// Both sizes are powers of two, and the code relies on it: coordinates wrap with & 1023 and & 511,
// and a row number becomes a word offset with a shift by 10.
constexpr int kVramW = 1024;
constexpr int kVramH = 512;
// Bit 15 has two roles. In a target pixel it marks a word the mask check must not overwrite; in a
// texel it marks the sample as semi-transparent.
constexpr u16 kMaskBit = 0x8000;
}  // namespace

// Borrowed from the caller and not freed here. The pointer also identifies the native target: rows
// are noted as dirty only when a target's pixels equal it, so the shadow and wide surfaces stay
// out of the dirty tracking.
u16* g_vram = nullptr;
// Both corners are inclusive and in native pixels. The shadow and wide targets derive their own
// clip from these four values.
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int g_mask_set_bit = 0, g_mask_check_bit = 0;
// Masks and offsets are 5-bit values in steps of 8 texels, which is why they are multiplied by 8
// wherever they are applied. When both masks are 0 the window changes nothing.
u8 g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
// Five-bit factors in sixteenths, so 16 leaves a texel as it is, 8 halves it and 31 nearly doubles
// it before the clamp.
u8 g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int g_raw_texture = 0, g_texture_filter = 0;
// Vertex positions in 16.16 fixed point, indexed in the order the triangle's vertices are passed.
// The flag covers a single triangle.
int g_precise_valid = 0, g_precise_x16[3], g_precise_y16[3];
int g_perspective_valid = 0;
float g_perspective_q[3];
int g_perspective_triangles = 0;
// Ordered as lowest u, lowest v, highest u, highest v. Bilinear sampling clamps to this box so
// that a neighbour texel cannot come from the next picture in the texture page.
int g_uv_lim[4] = {0, 0, 255, 255};
int g_scale = 1;
// The shadow copy of VRAM at g_scale times its size, owned here. It is null at scale 1, and the
// code asks shadow_exists() before it touches it.
u16* g_hr = nullptr;
int g_hr_w = kVramW, g_hr_h = kVramH;
// Native pixels: the full widened width, and the margin to the left of the picture. A width of 0
// means the wide surfaces are off.
int g_wide_w = 0, g_wide_off = 0;
// Up to four owned surfaces, each tied to the VRAM column in g_wide_base at the same index. An
// index counts as free when its pointer is null, whatever its base says.
u16* g_wide_surf[4] = {nullptr, nullptr, nullptr, nullptr};
int g_wide_base[4] = {0, 0, 0, 0};
// Points at one of g_wide_surf and is not owned separately, so freeing the surfaces must clear it
// too. Non-null means that primitives are drawn a third time, into this surface.
u16* g_wide_cur = nullptr;
int g_wide_cur_base = 0;
static int s_simd_forced = -1;  // tests: 0 SSE2 span loops, otherwise the host's widest

// ---------------------------------------------------------------------------
// State setters

void sw_renderer_init(u16* vram) {
  // Resets the clip, blend, mask, window, modulation and filter state. The scale, the shadow copy,
  // the wide surfaces and any pending precise or perspective data are left as they were.
  g_vram = vram;
  g_clip_x1 = 0;
  g_clip_y1 = 0;
  g_clip_x2 = 1023;
  g_clip_y2 = 511;
  g_semi_trans_enabled = 0;
  g_semi_trans_mode = 0;
  g_mask_set_bit = 0;
  g_mask_check_bit = 0;
  g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
  g_mod_r = g_mod_g = g_mod_b = 16;
  g_raw_texture = 0;
  g_texture_filter = 0;
}

// Clamping keeps the clip inside VRAM, so a bottom edge of 1023 becomes 511. A left edge beyond
// the right one is kept as given and gives an empty area: the span limits then cross and nothing
// is drawn.
void sw_set_draw_area(int x1, int y1, int x2, int y2) {
  g_clip_x1 = std::clamp(x1, 0, 1023);
  g_clip_y1 = std::clamp(y1, 0, 511);
  g_clip_x2 = std::clamp(x2, 0, 1023);
  g_clip_y2 = std::clamp(y2, 0, 511);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2) {
  if (x1) *x1 = g_clip_x1;
  if (y1) *y1 = g_clip_y1;
  if (x2) *x2 = g_clip_x2;
  if (y2) *y2 = g_clip_y2;
}

// The offset has no effect here: coordinates passed to the draw calls are used as they are.
void sw_set_draw_offset(int, int) {}

void sw_set_semi_transparency(int enabled, int mode) {
  g_semi_trans_enabled = enabled;
  g_semi_trans_mode = mode & 3;
}

// set forces bit 15 on for pixels that are drawn; check protects target pixels that already have
// it. Used together, the first primitive to reach a pixel keeps it.
void sw_set_mask_bits(int set, int check) {
  g_mask_set_bit = set;
  g_mask_check_bit = check;
}

// Four 5-bit fields from the low end: mask u, mask v, offset u, offset v. For example 0x802 gives
// a u mask of 2 and a u offset of 2, with both v fields 0.
void sw_set_texture_window(u32 value) {
  g_tw_mask_x = value & 31;
  g_tw_mask_y = (value >> 5) & 31;
  g_tw_off_x = (value >> 10) & 31;
  g_tw_off_y = (value >> 15) & 31;
}

// Eight-bit channels lose their low three bits, so 128 becomes 16, the neutral factor, and 255
// becomes 31.
void sw_set_color_modulation(int r, int g, int b, int raw) {
  g_mod_r = static_cast<u8>(r >> 3);
  g_mod_g = static_cast<u8>(g >> 3);
  g_mod_b = static_cast<u8>(b >> 3);
  g_raw_texture = raw;
}

void sw_set_texture_filter(int on) { g_texture_filter = on != 0; }
int sw_texture_filter() { return g_texture_filter; }

// The positions are stored even when valid is 0, but they count only while the flag is set. The
// next triangle call clears the flag, so this has to be called again for each triangle that needs
// it.
void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  g_precise_x16[0] = x0;
  g_precise_y16[0] = y0;
  g_precise_x16[1] = x1;
  g_precise_y16[1] = y1;
  g_precise_x16[2] = x2;
  g_precise_y16[2] = y2;
  g_precise_valid = valid != 0;
}

// All three weights must be above zero, which keeps the interpolated weight positive between the
// vertices before it is used as a divisor. Otherwise the triangle is drawn with plain linear
// texture coordinates and is not counted.
void sw_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  g_perspective_q[0] = q0;
  g_perspective_q[1] = q1;
  g_perspective_q[2] = q2;
  g_perspective_valid = valid != 0 && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
  if (g_perspective_valid) ++g_perspective_triangles;
}

int sw_perspective_triangle_count() { return g_perspective_triangles; }

void sw_renderer_force_simd_for_tests(int level) { s_simd_forced = level; }

// ---------------------------------------------------------------------------
// Pixel pipeline

static inline u16 blend_pixel(u16 b, u16 f, int mode) {
  // Works on one 5-bit channel at a time, with b the pixel already there and f the new one. For b
  // = 20 and f = 8 the modes give 14, 28, 12 and 22. Bit 15 of the result is clear, so the mask
  // bit has to be added afterwards.
  int out = 0;
  for (int sh = 0; sh <= 10; sh += 5) {
    int bc = (b >> sh) & 31, fc = (f >> sh) & 31, c;
    switch (mode) {
      case 0: c = (bc + fc) >> 1; break;
      case 1: c = std::min(bc + fc, 31); break;
      case 2: c = std::max(bc - fc, 0); break;
      default: c = std::min(bc + (fc >> 2), 31); break;
    }
    out |= c << sh;
  }
  return static_cast<u16>(out);
}

// The pixel write for a position already known to be inside the target
// and its clip rectangle (the triangle walker clips whole spans).
static inline void pixel_store(const RasterTarget* t, int x, int y, u16 f, bool blend) {
  // The order matters: the old pixel is read first, because both the mask check and the blend
  // depend on it, and the mask bit is added last because blending clears it.
  u16* p = t->pixels + static_cast<size_t>(y) * t->width + x;
  u16 b = *p;
  if (g_mask_check_bit && (b & kMaskBit)) return;
  u16 out = blend ? blend_pixel(b, f, g_semi_trans_mode) : f;
  if (g_mask_set_bit) out |= kMaskBit;
  *p = out;
  if (t->pixels == g_vram) gpu_vram_dirty_note_row(static_cast<unsigned>(y));
}

static inline void pixel_write(const RasterTarget* t, int x, int y, u16 f, bool blend) {
  // The target's bounds are tested as well as its clip, since the clip rectangle on its own does
  // not promise to lie inside the surface.
  if (x < 0 || y < 0 || x >= t->width || y >= t->height) return;
  if (x < t->clip_x1 || x > t->clip_x2 || y < t->clip_y1 || y > t->clip_y2) return;
  pixel_store(t, x, y, f, blend);
}

// Without blending or the mask check every pixel of a clipped span is the
// same word: write the span at once.
static inline bool plain_span_ok(bool blend) { return !blend && !g_mask_check_bit; }

// x_end is inclusive and must not be below x_begin. The caller has already clipped the span and
// made sure that neither blending nor the mask check is active, as the old pixels are not read.
static inline void fill_span(const RasterTarget* t, int y, int x_begin, int x_end, u16 colour) {
  const u16 word = g_mask_set_bit ? static_cast<u16>(colour | kMaskBit) : colour;
  u16* row = t->pixels + static_cast<size_t>(y) * t->width;
  std::fill(row + x_begin, row + x_end + 1, word);
  if (t->pixels == g_vram) gpu_vram_dirty_note_row(static_cast<unsigned>(y));
}

// ---------------------------------------------------------------------------
// Span writer: the pixel write of a run of pixels in one row, eight at a
// time. The drawing state it needs is read once per primitive (SpanInk);
// the loop itself is plain SSE2 with no call per pixel.

namespace {

// Lets single functions use AVX2 while the rest of the file builds for plain x86-64. Anything
// marked with it may run only after use_avx2() has said yes, otherwise the processor stops on an
// unknown instruction.
#define KORVALITH_AVX2 __attribute__((target("avx2")))

struct SpanInk {
  bool blend_all;    // untextured and semi-transparent: every pixel blends
  bool blend_texel;  // textured and semi-transparent: texels with bit 15 blend
  int mode;
  bool mask_check, mask_set;
};

// At most one of the two blend flags is set. Untextured primitives blend as a whole; textured ones
// decide texel by texel through bit 15.
SpanInk span_ink(bool textured) {
  const bool semi = g_semi_trans_enabled != 0;
  return SpanInk{semi && !textured, semi && textured, g_semi_trans_mode, g_mask_check_bit != 0,
                 g_mask_set_bit != 0};
}

// The pixel write for one pixel already inside the target and its clip
// rectangle; texel 0 is transparent (untextured runs pass a non-zero texel
// with bit 15 clear). True when the pixel was stored.
inline bool ink_pixel(u16* p, u16 colour, u16 texel, const SpanInk& ink) {
  // This one-pixel form has to match a lane of the vector loops exactly, because a short run is
  // finished here and a long one there. The result says whether the row must be noted as dirty.
  if (texel == 0) return false;
  const u16 b = *p;
  if (ink.mask_check && (b & kMaskBit)) return false;
  const bool blend = ink.blend_all || (ink.blend_texel && (texel & kMaskBit));
  u16 out = blend ? blend_pixel(b, colour, ink.mode) : colour;
  if (ink.mask_set) out |= kMaskBit;
  *p = out;
  return true;
}

// One 5-bit channel of eight pixels blended in 16-bit lanes.
inline __m128i blend_channel(__m128i b, __m128i f, int mode) {
  // Channels are 0..31, so a sum reaches 62 at most and a difference -31 at least. Both fit a
  // signed 16-bit lane, and the signed max turns the negative differences into 0.
  const __m128i k31 = _mm_set1_epi16(31);
  switch (mode) {
    case 0: return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
    case 1: return _mm_min_epi16(_mm_add_epi16(b, f), k31);
    case 2: return _mm_max_epi16(_mm_sub_epi16(b, f), _mm_setzero_si128());
    default: return _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), k31);
  }
}

// Splits each word into its three channels, blends them separately and packs them again. Bit 15 is
// not carried over, as in blend_pixel.
inline __m128i blend8(__m128i b, __m128i f, int mode) {
  const __m128i k31 = _mm_set1_epi16(31);
  const __m128i r = blend_channel(_mm_and_si128(b, k31), _mm_and_si128(f, k31), mode);
  const __m128i g = blend_channel(_mm_and_si128(_mm_srli_epi16(b, 5), k31),
                                  _mm_and_si128(_mm_srli_epi16(f, 5), k31), mode);
  const __m128i bl = blend_channel(_mm_and_si128(_mm_srli_epi16(b, 10), k31),
                                   _mm_and_si128(_mm_srli_epi16(f, 10), k31), mode);
  return _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(bl, 10)));
}

// Writes n pixels from dst on. The source word of pixel i comes from
// `source`: source.at8(i, texels) for eight pixels, source.at1(i, texel)
// for one; texel[i] is the pixel's texel (null for an untextured run).
// True when any pixel was stored.
template <class Source>
bool write_run(u16* dst, const u16* texel, int n, const SpanInk& ink, const Source& source) {
  // Each drawing flag becomes a mask of all ones or all zeros, so the block below applies it with
  // AND and OR instead of a branch per pixel.
  const __m128i mask_bit = _mm_set1_epi16(static_cast<short>(kMaskBit));
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi16(-1);
  const __m128i blend_all = ink.blend_all ? all : zero;
  const __m128i blend_texel = ink.blend_texel ? all : zero;
  const __m128i check = ink.mask_check ? all : zero;
  const __m128i set = ink.mask_set ? mask_bit : zero;
  const bool any_blend = ink.blend_all || ink.blend_texel;
  __m128i stored = zero;
  // Eight pixels from i on; the lanes in `done` were written already.
  auto block = [&](int i, __m128i done) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    // An untextured run uses all-ones texels, which are never zero and so never transparent. Their
    // bit 15 is set too, but that has no effect because blend_texel is off for untextured ink.
    const __m128i t = texel ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(texel + i)) : all;
    const __m128i c = source.at8(i, t);
    __m128i out = c;
    if (any_blend) {
      const __m128i semi_texel = _mm_cmpeq_epi16(_mm_and_si128(t, mask_bit), mask_bit);
      const __m128i blend = _mm_or_si128(blend_all, _mm_and_si128(blend_texel, semi_texel));
      out = _mm_or_si128(_mm_and_si128(blend, blend8(b, c, ink.mode)), _mm_andnot_si128(blend, c));
    }
    out = _mm_or_si128(out, set);
    const __m128i locked = _mm_and_si128(check, _mm_cmpeq_epi16(_mm_and_si128(b, mask_bit), mask_bit));
    // Lanes in keep get their old value back: transparent texels, mask-protected pixels and pixels
    // done by an earlier block. The store covers all eight lanes, so a lane that must not change
    // has to be rewritten with b.
    const __m128i keep = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(t, zero), locked), done);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_or_si128(_mm_and_si128(keep, b), _mm_andnot_si128(keep, out)));
    stored = _mm_or_si128(stored, _mm_andnot_si128(keep, all));
  };
  int i = 0;
  for (; i + 8 <= n; i += 8) block(i, zero);
  // A remainder is handled by stepping back so that the last block ends exactly at n. For n = 13
  // the loop writes 0..7, then j = 5 and i - j = 3, so lanes 0..2 (pixels 5..7) are kept and 8..12
  // are written. Without the done mask those three pixels would be blended twice.
  if (i < n && n >= 8) {
    // The last eight pixels, keeping the lanes written by the loop.
    const int j = n - 8;
    block(j, _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(i - j)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    i = n;
  }
  bool any = _mm_movemask_epi8(stored) != 0;
  // Reached with pixels left only when n is below 8. An untextured pixel passes texel 1: not
  // transparent, and with bit 15 clear.
  for (; i < n; ++i) {
    const u16 tx = texel ? texel[i] : 1;
    if (tx != 0) any |= ink_pixel(dst + i, source.at1(i, tx), tx, ink);
  }
  return any;
}

// Source words from an array.
struct Colours {
  // Borrowed array indexed from the start of the run. A block asks for 8 or 16 entries at once but
  // stays within the first n, so the array needs no padding for this use.
  const u16* colour;
  __m128i at8(int i, __m128i) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + i)); }
  KORVALITH_AVX2 __m256i at16(int i, __m256i) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour + i));
  }
  u16 at1(int i, u16) const { return colour[i]; }
};

// Longest run a span is cut into: the per-pixel buffers live on the stack.
constexpr int kRun = 256;

// The span loops come in two widths: SSE2 (every x86-64 host) and AVX2,
// chosen per run when the host has it. Both compute every value with the
// same single-precision operations (no fused multiply-add), so they draw
// the same pixels.
bool use_avx2() {
  // The processor is asked once, on the first call, and the answer is kept. The test override is
  // read on each call, so a test can switch widths between primitives.
  static const bool host = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return host && s_simd_forced != 0;
}

// Has to stay operation for operation the same as blend_channel, so that a picture does not depend
// on the host's vector width.
KORVALITH_AVX2 inline __m256i blend_channel16(__m256i b, __m256i f, int mode) {
  const __m256i k31 = _mm256_set1_epi16(31);
  switch (mode) {
    case 0: return _mm256_srli_epi16(_mm256_add_epi16(b, f), 1);
    case 1: return _mm256_min_epi16(_mm256_add_epi16(b, f), k31);
    case 2: return _mm256_max_epi16(_mm256_sub_epi16(b, f), _mm256_setzero_si256());
    default: return _mm256_min_epi16(_mm256_add_epi16(b, _mm256_srli_epi16(f, 2)), k31);
  }
}

KORVALITH_AVX2 inline __m256i blend16(__m256i b, __m256i f, int mode) {
  const __m256i k31 = _mm256_set1_epi16(31);
  const __m256i r = blend_channel16(_mm256_and_si256(b, k31), _mm256_and_si256(f, k31), mode);
  const __m256i g = blend_channel16(_mm256_and_si256(_mm256_srli_epi16(b, 5), k31),
                                    _mm256_and_si256(_mm256_srli_epi16(f, 5), k31), mode);
  const __m256i bl = blend_channel16(_mm256_and_si256(_mm256_srli_epi16(b, 10), k31),
                                     _mm256_and_si256(_mm256_srli_epi16(f, 10), k31), mode);
  return _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi16(g, 5), _mm256_slli_epi16(bl, 10)));
}

// write_run, sixteen pixels at a time (runs shorter than that go through
// write_run). Sources give source.at16(i, texels) as well.
template <class Source>
KORVALITH_AVX2 bool write_run_avx2(u16* dst, const u16* texel, int n, const SpanInk& ink, const Source& source) {
  // The tail step below goes back to n - 16, which would land before dst for a shorter run. Those
  // runs take the eight-pixel version, which has a scalar path of its own.
  if (n < 16) return write_run(dst, texel, n, ink, source);
  const __m256i mask_bit = _mm256_set1_epi16(static_cast<short>(kMaskBit));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all = _mm256_set1_epi16(-1);
  const __m256i blend_all = ink.blend_all ? all : zero;
  const __m256i blend_texel = ink.blend_texel ? all : zero;
  const __m256i check = ink.mask_check ? all : zero;
  const __m256i set = ink.mask_set ? mask_bit : zero;
  const bool any_blend = ink.blend_all || ink.blend_texel;
  __m256i stored = zero;
  // Sixteen pixels from i on; the lanes in `done` were written already.
  auto block = [&](int i, __m256i done) KORVALITH_AVX2 {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    const __m256i t = texel ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texel + i)) : all;
    const __m256i c = source.at16(i, t);
    __m256i out = c;
    if (any_blend) {
      const __m256i semi_texel = _mm256_cmpeq_epi16(_mm256_and_si256(t, mask_bit), mask_bit);
      const __m256i blend = _mm256_or_si256(blend_all, _mm256_and_si256(blend_texel, semi_texel));
      // The byte select looks at the top bit of each byte. It is correct for 16-bit pixels because
      // the mask lanes are all ones or all zeros, so both bytes of a pixel choose alike.
      out = _mm256_blendv_epi8(c, blend16(b, c, ink.mode), blend);
    }
    out = _mm256_or_si256(out, set);
    const __m256i locked = _mm256_and_si256(check, _mm256_cmpeq_epi16(_mm256_and_si256(b, mask_bit), mask_bit));
    const __m256i keep = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(t, zero), locked), done);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_blendv_epi8(out, b, keep));
    stored = _mm256_or_si256(stored, _mm256_andnot_si256(keep, all));
  };
  int i = 0;
  for (; i + 16 <= n; i += 16) block(i, zero);
  // For n = 40 the loop covers 0..31, then j = 24 and i - j = 8: lanes 0..7 hold pixels 24..31 and
  // are kept, lanes 8..15 write 32..39.
  if (i < n) {
    // The last sixteen pixels, keeping the lanes written by the loop.
    const int j = n - 16;
    block(j, _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(i - j)),
                                _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
  }
  return _mm256_movemask_epi8(stored) != 0;
}

// The run writer of the host's width.
template <class Source>
inline bool write_span_run(u16* dst, const u16* texel, int n, const SpanInk& ink, const Source& source) {
  return use_avx2() ? write_run_avx2(dst, texel, n, ink, source) : write_run(dst, texel, n, ink, source);
}

}  // namespace

// Each product is taken in sixteenths and clamped. A channel of 20 becomes 10 with factor 8, stays
// 20 with 16, and with 31 reaches 620 >> 4 = 38, cut to 31. Bit 15 of the texel is dropped.
static inline u16 modulate(u16 texel, int mr, int mg, int mb) {
  int r = std::min((mr * (texel & 31)) >> 4, 31);
  int g = std::min((mg * ((texel >> 5) & 31)) >> 4, 31);
  int b = std::min((mb * ((texel >> 10) & 31)) >> 4, 31);
  return static_cast<u16>(r | g << 5 | b << 10);
}

// Writes one textured sample: transparent texels leave the pixel alone,
// and only the texel's own bit 15 makes it semi-transparent.
template <bool kInside = false>
static inline void textured_write(const RasterTarget* t, int x, int y, u16 texel, bool raw, int mr, int mg,
                                  int mb) {
  if (texel == 0) return;
  // Neither branch keeps the texel's bit 15: it selects blending on the next line but is not
  // stored with the colour. A written pixel gets bit 15 only from the mask-set state.
  u16 c = raw ? static_cast<u16>(texel & 0x7FFF) : modulate(texel, mr, mg, mb);
  const bool blend = g_semi_trans_enabled && (texel & kMaskBit);
  if constexpr (kInside)
    pixel_store(t, x, y, c, blend);
  else
    pixel_write(t, x, y, c, blend);
}

// Expects u and v of 0..255 and returns the raw 16-bit texel, where 0 means transparent. TexPage
// repeats this address arithmetic in vector form, so a change to one has to be made in the other.
u16 texel_fetch(int u, int v, int texpage, int clut_x, int clut_y) {
  // The window replaces the masked bits of a coordinate with those of the offset. With mask 2 and
  // offset 2, bit 4 is forced on: u = 5 becomes 21, while u = 20 stays 20.
  if (g_tw_mask_x || g_tw_mask_y) {
    u = (u & ~(g_tw_mask_x * 8)) | ((g_tw_off_x & g_tw_mask_x) * 8);
    v = (v & ~(g_tw_mask_y * 8)) | ((g_tw_off_y & g_tw_mask_y) * 8);
  }
  // Bits 0..3 of texpage choose the page column in steps of 64 words, bit 4 chooses the upper or
  // lower 256 rows, and bits 7..8 give the colour depth.
  const int x_base = (texpage & 15) * 64;
  const int row = (v + ((texpage >> 4) & 1) * 256) & 511;
  const u16* vr = g_vram + static_cast<size_t>(row) * kVramW;
  const u16* clut = g_vram + static_cast<size_t>(clut_y & 511) * kVramW;
  switch ((texpage >> 7) & 3) {
    case 0: {
      // Four texels share a word, lowest bits first. For u = 6 the word is x_base + 1 and the
      // shift is 8, so the index is bits 8..11.
      u16 word = vr[(x_base + u / 4) & 1023];
      int index = (word >> ((u & 3) * 4)) & 15;
      return clut[(clut_x + index) & 1023];
    }
    case 1: {
      // Two texels share a word. For u = 7 the word is x_base + 3 and the index is its high byte.
      u16 word = vr[(x_base + u / 2) & 1023];
      int index = (word >> ((u & 1) * 8)) & 255;
      return clut[(clut_x + index) & 1023];
    }
    // Depth values 2 and 3 are both read as direct 15-bit colour, one word per texel, without the
    // CLUT.
    default:
      return vr[(x_base + u) & 1023];
  }
}

static inline int clamp_uv(int c, int lo, int hi) { return c < lo ? lo : std::min(c, hi); }

u16 texel_fetch_bilinear(float u, float v, int texpage, int clut_x, int clut_y) {
  const float fiu = std::floor(u), fiv = std::floor(v);
  const int iu = static_cast<int>(fiu), iv = static_cast<int>(fiv);
  // The position inside the texel, in 1/256 steps, with the centre at 128. The second sample is
  // the neighbour on the nearer side: u = 10.75 gives 192, a distance of 64 and neighbour 11; u =
  // 10.25 gives 64, the same distance and neighbour 9.
  const int fu = static_cast<int>((u - fiu) * 256.0f), fv = static_cast<int>((v - fiv) * 256.0f);
  int du = fu - 128, nu = iu + 1;
  if (du < 0) {
    du = 128 - fu;
    nu = iu - 1;
  }
  int dv = fv - 128, nv = iv + 1;
  if (dv < 0) {
    dv = 128 - fv;
    nv = iv - 1;
  }
  int u0 = iu & 255, v0 = iv & 255, u1 = nu & 255, v1 = nv & 255;
  // The clamp box is skipped when a texture window is active, because the window then wraps the
  // neighbour back into its own tile.
  if (!(g_tw_mask_x || g_tw_mask_y)) {
    u0 = clamp_uv(u0, g_uv_lim[0], g_uv_lim[2]);
    u1 = clamp_uv(u1, g_uv_lim[0], g_uv_lim[2]);
    v0 = clamp_uv(v0, g_uv_lim[1], g_uv_lim[3]);
    v1 = clamp_uv(v1, g_uv_lim[1], g_uv_lim[3]);
  }
  const u16 t00 = texel_fetch(u0, v0, texpage, clut_x, clut_y);
  // The texel the point lies in decides transparency on its own, so filtering does not widen or
  // shrink the outline of a picture with holes.
  if (t00 == 0) return 0;
  const u16 t10 = texel_fetch(u1, v0, texpage, clut_x, clut_y);
  const u16 t01 = texel_fetch(u0, v1, texpage, clut_x, clut_y);
  const u16 t11 = texel_fetch(u1, v1, texpage, clut_x, clut_y);
  const int a = std::min(du, 128), b = std::min(dv, 128);
  const u16 tex[4] = {t00, t10, t01, t11};
  // The four weights add up to 65536, and a and b are at most 128, so the texel the point lies in
  // never weighs less than a neighbour.
  int w[4] = {(256 - a) * (256 - b), a * (256 - b), (256 - a) * b, a * b};
  int total = 0, masked = 0;
  int sum[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    // Transparent neighbours lose their weight and the sums are divided by what remains. Counting
    // them as black would put a dark rim around cut-out shapes.
    if (tex[i] == 0) w[i] = 0;
    total += w[i];
    if (tex[i] & kMaskBit) masked += w[i];
    sum[0] += w[i] * (tex[i] & 31);
    sum[1] += w[i] * ((tex[i] >> 5) & 31);
    sum[2] += w[i] * ((tex[i] >> 10) & 31);
  }
  // total > 0: t00 is opaque, and its weight is at least 128 * 128.
  u16 out = static_cast<u16>((sum[0] / total) | (sum[1] / total) << 5 | (sum[2] / total) << 10);
  // Bit 15 cannot be averaged, so it is set when texels carrying it make up at least half of the
  // weight. It decides later whether the sample blends.
  if (2 * masked >= total) out |= kMaskBit;
  return out;
}

// ---------------------------------------------------------------------------
// Triangle set-up and edge walk

namespace {

struct TriVert {
  int x, y;
  float a[8];  // interpolated attributes, meaning fixed by the caller
};

// Change of x per row in 32.32 fixed point, rounded away from zero; yb must be greater than ya.
// For dx = 1 and dy = 3 it gives (2^32 + 2) / 3 = 1431655766, just above a third.
inline s64 edge_step(int xa, int ya, int xb, int yb) {
  const s64 dy = yb - ya, dx = xb - xa;
  const s64 r = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
  return ((dx << 32) + r) / dy;
}

// Adding a little less than one whole pixel rounds x up to the next whole column, while an exact
// value stays put. With the step of a third, row 1 gives xa + 1 and row 3 gives xa + 1 as well:
// the surplus of 2 left by the rounded step is absorbed by the 0x800 held back from the bias.
inline int edge_x(int xa, int ya, s64 step, int y) {
  return xa + static_cast<int>((step * (y - ya) + static_cast<s64>(0xFFFFF800u)) >> 32);
}

// Walks the rows of a triangle and hands each covered pixel to `px` with
// the interpolated attributes of the span's unclipped ends and the span
// parameter s. kIntEdges truncates edge attributes to integers (Gouraud).
template <int NA, bool kIntEdges, class SpanFn>
void walk_triangle_spans(const RasterTarget* t, TriVert v0, TriVert v1, TriVert v2, SpanFn&& span_fn) {
  // Three compare-and-swap steps order the vertices from top to bottom. Whole vertices move, so
  // the attributes stay with their positions; anything that depends on the caller's vertex order
  // must be stored in them before this point.
  if (v1.y < v0.y) std::swap(v0, v1);
  if (v2.y < v1.y) std::swap(v1, v2);
  if (v1.y < v0.y) std::swap(v0, v1);
  const TriVert &top = v0, &mid = v1, &bot = v2;
  // A triangle without height covers no row, and the division in edge_step would be by zero. The
  // same reason gives a flat upper or lower half a step of 0, which no row then uses.
  if (top.y == bot.y) return;

  const s64 long_step = edge_step(top.x, top.y, bot.x, bot.y);
  const s64 upper_step = mid.y > top.y ? edge_step(top.x, top.y, mid.x, mid.y) : 0;
  const s64 lower_step = bot.y > mid.y ? edge_step(mid.x, mid.y, bot.x, bot.y) : 0;

  const int y_begin = std::max({top.y, t->clip_y1, 0});
  // The row of the lowest vertex is left out. Two triangles sharing a horizontal edge therefore do
  // not both draw that row, which would show when they are semi-transparent.
  const int y_end = std::min({bot.y - 1, t->clip_y2, t->height - 1});
  const float long_dy = static_cast<float>(bot.y - top.y);
  for (int y = y_begin; y <= y_end; ++y) {
    const bool upper = y < mid.y;
    const TriVert& sa = upper ? top : mid;
    const TriVert& sb = upper ? mid : bot;
    const int x_long = edge_x(top.x, top.y, long_step, y);
    // The long edge runs from top to bottom, and the other side of the span changes from the upper
    // to the lower short edge at mid.y. A row exactly at mid.y already belongs to the lower edge,
    // so the divisor for ts is not 0.
    const int x_short = edge_x(sa.x, sa.y, upper ? upper_step : lower_step, y);
    const float tl = static_cast<float>(y - top.y) / long_dy;
    const float ts = static_cast<float>(y - sa.y) / static_cast<float>(sb.y - sa.y);
    float al[NA], as[NA];
    for (int k = 0; k < NA; ++k) {
      if constexpr (kIntEdges) {
        al[k] = top.a[k] + std::trunc((bot.a[k] - top.a[k]) * tl);
        as[k] = sa.a[k] + std::trunc((sb.a[k] - sa.a[k]) * ts);
      } else {
        al[k] = top.a[k] + (bot.a[k] - top.a[k]) * tl;
        as[k] = sa.a[k] + (sb.a[k] - sa.a[k]) * ts;
      }
    }
    // Which side the long edge is on is decided per row from the two positions, and the attributes
    // are swapped along with them.
    const bool long_left = x_long <= x_short;
    const int left = long_left ? x_long : x_short;
    const int right = long_left ? x_short : x_long;
    const float* aL = long_left ? al : as;
    const float* aR = long_left ? as : al;
    const int x_begin = std::max({left, t->clip_x1, 0});
    // right is exclusive, so the pixel there is left to the neighbour that shares the edge. The
    // callback still receives the unclipped left and right, so clipping removes pixels without
    // shifting the colours or texels of the rest.
    const int x_end = std::min({right - 1, t->clip_x2, t->width - 1});
    if (x_begin <= x_end) span_fn(y, x_begin, x_end, left, right, aL, aR);
  }
}

inline int clamp31(int c) { return c < 0 ? 0 : (c > 31 ? 31 : c); }

// The empty braces clear all attributes, so slots a caller does not fill are 0 rather than
// undefined.
inline TriVert tv(int x, int y) {
  TriVert v{};
  v.x = x;
  v.y = y;
  return v;
}

}  // namespace

void raster_flat_triangle(const RasterTarget* t, int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
  const SpanInk ink = span_ink(false);
  // Without blending and the mask check the old pixels do not matter and fill_span can write the
  // row directly. Otherwise a run-sized array of the one colour is prepared once and reused for
  // each run.
  const bool plain = !ink.blend_all && !ink.mask_check;
  u16 colours[kRun];
  if (!plain) std::fill(colours, colours + kRun, colour);
  walk_triangle_spans<0, false>(
      t, tv(x0, y0), tv(x1, y1), tv(x2, y2),
      [&](int y, int x_begin, int x_end, int, int, const float*, const float*) {
        if (plain) return fill_span(t, y, x_begin, x_end, colour);
        u16* row = t->pixels + static_cast<size_t>(y) * t->width;
        bool any = false;
        for (int x = x_begin; x <= x_end; x += kRun)
          any |= write_span_run(row + x, nullptr, std::min(kRun, x_end - x + 1), ink, Colours{colours});
        if (any && t->pixels == g_vram) gpu_vram_dirty_note_row(static_cast<unsigned>(y));
      });
}

namespace {

// The span parameter s = (x - left) / span of four pixels from x on, in
// single precision exactly as the per-pixel form computes it.
inline __m128 span_s4(int x, int left, __m128 span) {
  // The distance from the left end is built as an integer for each pixel instead of adding a
  // fraction repeatedly, so a long span gathers no rounding error and cutting it into runs changes
  // nothing. span must not be 0.
  const __m128i k = _mm_add_epi32(_mm_set1_epi32(x - left), _mm_setr_epi32(0, 1, 2, 3));
  return _mm_div_ps(_mm_cvtepi32_ps(k), span);
}

// An attribute of four pixels: left + (right - left) * s, rounded as the
// per-pixel form rounds (a multiply, then an add; never fused).
struct Lerp4 {
  __m128 left, delta;
  Lerp4(float l, float r) : left(_mm_set1_ps(l)), delta(_mm_set1_ps(r - l)) {}
  __m128 at(__m128 s) const { return _mm_add_ps(left, _mm_mul_ps(delta, s)); }
};

// Eight 32-bit lanes (two halves) packed into eight 16-bit lanes; every
// value fits.
inline __m128i pack8(__m128i lo, __m128i hi) { return _mm_packs_epi32(lo, hi); }

// The signed max comes first, so negative lanes become 0 before the upper limit is applied.
inline __m128i clamp31_16(__m128i v) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(31));
}

inline __m128i rgb16(__m128i r, __m128i g, __m128i b) {
  return _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
}

// Modulation of eight texels by eight channel factors (0..31 each):
// min((m * texel channel) >> 4, 31) per channel, bit 15 clear.
inline __m128i modulate8(__m128i t, __m128i mr, __m128i mg, __m128i mb) {
  // A product is at most 31 * 31 = 961, so the low half of the 16-bit multiplication is the whole
  // result. It must give the same words as modulate does for a single texel.
  const __m128i k31 = _mm_set1_epi16(31);
  const __m128i r = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(mr, _mm_and_si128(t, k31)), 4), k31);
  const __m128i g =
      _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(mg, _mm_and_si128(_mm_srli_epi16(t, 5), k31)), 4), k31);
  const __m128i b =
      _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(mb, _mm_and_si128(_mm_srli_epi16(t, 10), k31)), 4), k31);
  return rgb16(r, g, b);
}

inline void note_row(const RasterTarget* t, int y, bool any) {
  if (any && t->pixels == g_vram) gpu_vram_dirty_note_row(static_cast<unsigned>(y));
}

}  // namespace

// Stores the channels as whole numbers from 0 to 31. The Gouraud walk truncates the change along
// an edge, so they are still whole at the span ends.
static TriVert gouraud_vert(int x, int y, u16 c) {
  TriVert v = tv(x, y);
  v.a[0] = static_cast<float>(c & 31);
  v.a[1] = static_cast<float>((c >> 5) & 31);
  v.a[2] = static_cast<float>((c >> 10) & 31);
  return v;
}

// Each channel at a pixel is the left end's whole value plus the truncated
// product of the ends' difference and s, clamped to 0..31: colours of n
// pixels from x on, eight at a time (the buffer is padded to that).
void gouraud_colours(const float* aL, const float* aR, int x, int left, int right, int n, u16* colours) {
  // The lower limit of 1 keeps the division for s defined. colours must be 16-byte aligned and
  // have room up to the next multiple of 8; a run of kRun pixels meets this exactly.
  const __m128 span = _mm_set1_ps(static_cast<float>(std::max(right - left, 1)));
  __m128i base[3];
  __m128 delta[3];
  for (int k = 0; k < 3; ++k) {
    base[k] = _mm_set1_epi32(static_cast<int>(aL[k]));
    delta[k] = _mm_set1_ps(aR[k] - aL[k]);
  }
  for (int i = 0; i < n; i += 8) {
    const __m128 s0 = span_s4(x + i, left, span), s1 = span_s4(x + i + 4, left, span);
    __m128i ch[3];
    for (int k = 0; k < 3; ++k) {
      // The product is cut towards zero, so a channel leans towards its left-end value. From 10 to
      // 5 at s = 0.5 the change is -2.5, cut to -2, and the pixel gets 8.
      const __m128i lo = _mm_add_epi32(base[k], _mm_cvttps_epi32(_mm_mul_ps(delta[k], s0)));
      const __m128i hi = _mm_add_epi32(base[k], _mm_cvttps_epi32(_mm_mul_ps(delta[k], s1)));
      ch[k] = clamp31_16(pack8(lo, hi));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(colours + i), rgb16(ch[0], ch[1], ch[2]));
  }
}

// The same, sixteen at a time.
KORVALITH_AVX2 void gouraud_colours_avx2(const float* aL, const float* aR, int x, int left, int right, int n,
                                         u16* colours) {
  const __m256 span = _mm256_set1_ps(static_cast<float>(std::max(right - left, 1)));
  __m256i base[3];
  __m256 delta[3];
  for (int k = 0; k < 3; ++k) {
    base[k] = _mm256_set1_epi32(static_cast<int>(aL[k]));
    delta[k] = _mm256_set1_ps(aR[k] - aL[k]);
  }
  const __m256i k31 = _mm256_set1_epi16(31), zero = _mm256_setzero_si256();
  // Eight integer distances, moved on by 8 twice per loop. They are converted and divided afresh
  // each time, which gives the same s values as span_s4.
  __m256i k = _mm256_add_epi32(_mm256_set1_epi32(x - left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  for (int i = 0; i < n; i += 16) {
    const __m256 s0 = _mm256_div_ps(_mm256_cvtepi32_ps(k), span);
    k = _mm256_add_epi32(k, eight);
    const __m256 s1 = _mm256_div_ps(_mm256_cvtepi32_ps(k), span);
    k = _mm256_add_epi32(k, eight);
    __m256i ch[3];
    for (int c = 0; c < 3; ++c) {
      const __m256i lo = _mm256_add_epi32(base[c], _mm256_cvttps_epi32(_mm256_mul_ps(delta[c], s0)));
      const __m256i hi = _mm256_add_epi32(base[c], _mm256_cvttps_epi32(_mm256_mul_ps(delta[c], s1)));
      // packs works within 128-bit halves: put the pixels back in order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
      ch[c] = _mm256_min_epi16(_mm256_max_epi16(packed, zero), k31);
    }
    const __m256i rgb =
        _mm256_or_si256(ch[0], _mm256_or_si256(_mm256_slli_epi16(ch[1], 5), _mm256_slli_epi16(ch[2], 10)));
    // An aligned store, so the buffer has to sit on a 32-byte boundary and hold a multiple of 16
    // entries. The caller's alignas(32) array of kRun entries meets both.
    _mm256_store_si256(reinterpret_cast<__m256i*>(colours + i), rgb);
  }
}
void raster_gouraud_triangle(const RasterTarget* t, int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2,
                             int y2, u16 c2) {
  // The ink is read once for the whole triangle, untextured, so semi-transparency applies to all
  // of its pixels. The span callback then alternates between computing a run of colours and
  // writing it.
  const SpanInk ink = span_ink(false);
  walk_triangle_spans<3, true>(
      t, gouraud_vert(x0, y0, c0), gouraud_vert(x1, y1, c1), gouraud_vert(x2, y2, c2),
      [&](int y, int x_begin, int x_end, int left, int right, const float* aL, const float* aR) {
        u16* row = t->pixels + static_cast<size_t>(y) * t->width;
        alignas(32) u16 colours[kRun];
        bool any = false;
        for (int x = x_begin; x <= x_end; x += kRun) {
          const int n = std::min(kRun, x_end - x + 1);
          if (use_avx2())
            gouraud_colours_avx2(aL, aR, x, left, right, n, colours);
          else
            gouraud_colours(aL, aR, x, left, right, n, colours);
          any |= write_span_run(row + x, nullptr, n, ink, Colours{colours});
        }
        note_row(t, y, any);
      });
}

namespace {

// Attribute slots of textured triangles.
enum : int { kU = 0, kV, kQ, kUQ, kVQ, kR, kG, kB };

// Half a target pixel measured in texels, less 1/64, so that filtering samples near the pixel's
// middle. Scale 1 gives about 0.484 and scale 4 about 0.109.
inline float bilinear_bias(const RasterTarget* t) { return 0.5f / static_cast<float>(std::max(t->scale, 1)) - 1.0f / 64.0f; }

struct TexSetup {
  int clut_x, clut_y, texpage;
  bool persp, filter;
  float k;
};

inline u16 sample_triangle_texel(const TexSetup& ts, const float* aL, const float* aR, float s) {
  float u = aL[kU] + (aR[kU] - aL[kU]) * s;
  float v = aL[kV] + (aR[kV] - aL[kV]) * s;
  // u * q, v * q and q change evenly across the screen while u alone does not, so the division is
  // made at each pixel. Between u = 0 with q = 1 and u = 100 with q = 0.5, the middle gives 25 /
  // 0.75 = 33.3 instead of 50.
  if (ts.persp) {
    const float q = aL[kQ] + (aR[kQ] - aL[kQ]) * s;
    // With a weight this close to zero the quotient would be useless, so the linearly interpolated
    // u and v from above are kept.
    if (q > 1e-12f) {
      u = (aL[kUQ] + (aR[kUQ] - aL[kUQ]) * s) / q;
      v = (aL[kVQ] + (aR[kVQ] - aL[kVQ]) * s) / q;
    }
  }
  if (ts.filter) return texel_fetch_bilinear(u + ts.k, v + ts.k, ts.texpage, ts.clut_x, ts.clut_y);
  return texel_fetch(static_cast<int>(u) & 255, static_cast<int>(v) & 255, ts.texpage, ts.clut_x, ts.clut_y);
}

// A texture page read as texel_fetch reads it, with everything that does
// not change from texel to texel worked out once per primitive: the page
// base, the colour depth, the CLUT row and the texture window (an identity
// when both masks are 0).
struct TexPage {
  // Both pointers refer to native VRAM and are taken when the object is built. It describes one
  // primitive and must not be kept beyond it, as the window or VRAM may have changed by then.
  const u16* vram;
  const u16* clut;
  int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
  int x_base, y_base, clut_x, clut_y;
  __m128i keep_u255, win_set_u, keep_v255, win_set_v;
  int keep_u, set_u, keep_v, set_v;

  TexPage(int texpage, int cx, int cy) {
    vram = g_vram;
    clut = g_vram + static_cast<size_t>(cy & 511) * kVramW;
    // Depth 3 is folded into 2, since texel_fetch treats both as direct colour.
    depth = std::min((texpage >> 7) & 3, 2);
    x_base = (texpage & 15) * 64;
    y_base = ((texpage >> 4) & 1) * 256;
    clut_x = cx;
    // Stored wrapped, because reads_vram_run compares it directly with a VRAM row number.
    clut_y = cy & 511;
    // An unused window gives -1 and 0 here, and rect_texels tests for exactly these values to
    // recognise it. The vector copies below also include the wrap to 0..255, so one AND does both
    // jobs.
    keep_u = ~(g_tw_mask_x * 8);
    set_u = (g_tw_off_x & g_tw_mask_x) * 8;
    keep_v = ~(g_tw_mask_y * 8);
    set_v = (g_tw_off_y & g_tw_mask_y) * 8;
    keep_u255 = _mm_set1_epi32(keep_u & 255);
    win_set_u = _mm_set1_epi32(set_u);
    keep_v255 = _mm_set1_epi32(keep_v & 255);
    win_set_v = _mm_set1_epi32(set_v);
  }

  // The VRAM word of texel (u, v) (0..255 each, window applied) and the
  // shift of its index in that word.
  u32 word_of(int u, int v, int* shift) const {
    const int row = (v + y_base) & 511;
    const int col = depth == 2 ? u : (depth == 1 ? u >> 1 : u >> 2);
    *shift = depth == 2 ? 0 : (depth == 1 ? (u & 1) * 8 : (u & 3) * 4);
    return static_cast<u32>(row * kVramW + ((x_base + col) & 1023));
  }

  // Four texels' words and shifts from their coordinates (0..255 after the
  // truncation, before the window).
  // Four texels' words and shifts from their coordinates (before the wrap
  // to 0..255 and the window). Depth as a template argument: the run loops
  // that call it are chosen once per primitive.
  template <int kDepth>
  void words4(__m128i u, __m128i v, u32* word, u32* shift) const {
    // Clears the bits above 255 and those covered by the window, then puts the window offset in.
    // Negative or large coordinates wrap in this step as well.
    u = _mm_or_si128(_mm_and_si128(u, keep_u255), win_set_u);
    v = _mm_or_si128(_mm_and_si128(v, keep_v255), win_set_v);
    // v < 256 and the page's base row is 0 or 256: no wrap.
    const __m128i row = _mm_or_si128(v, _mm_set1_epi32(y_base));
    __m128i col = u;
    // The number of texels per word sets the column and the bit position of the index. Direct
    // colour has no index, so shift stays unwritten at depth 2 and gather does not read it there.
    if (kDepth == 1) {
      col = _mm_srli_epi32(u, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3));
    } else if (kDepth == 0) {
      col = _mm_srli_epi32(u, 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2));
    }
    // The column wraps inside its own VRAM row before the row offset is added, so a page at the
    // right edge continues at column 0 of the same row.
    col = _mm_and_si128(_mm_add_epi32(col, _mm_set1_epi32(x_base)), _mm_set1_epi32(1023));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(word), _mm_add_epi32(_mm_slli_epi32(row, 10), col));
  }

  // words4, eight at a time.
  template <int kDepth>
  KORVALITH_AVX2 void words8(__m256i u, __m256i v, u32* word, u32* shift) const {
    // Builds its constants on each call instead of storing 256-bit members, which keeps the class
    // usable in functions that are not marked for AVX2.
    u = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi32(keep_u & 255)), _mm256_set1_epi32(set_u));
    v = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(keep_v & 255)), _mm256_set1_epi32(set_v));
    const __m256i row = _mm256_or_si256(v, _mm256_set1_epi32(y_base));
    __m256i col = u;
    if (kDepth == 1) {
      col = _mm256_srli_epi32(u, 1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(shift),
                          _mm256_slli_epi32(_mm256_and_si256(u, _mm256_set1_epi32(1)), 3));
    } else if (kDepth == 0) {
      col = _mm256_srli_epi32(u, 2);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(shift),
                          _mm256_slli_epi32(_mm256_and_si256(u, _mm256_set1_epi32(3)), 2));
    }
    col = _mm256_and_si256(_mm256_add_epi32(col, _mm256_set1_epi32(x_base)), _mm256_set1_epi32(1023));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(word), _mm256_add_epi32(_mm256_slli_epi32(row, 10), col));
  }

  // Reads the words found by words4 or words8 and turns them into texels. At depth 2 it writes up
  // to the next multiple of 4, so out needs that much room; at the indexed depths it writes
  // exactly n.
  template <int kDepth>
  void gather(const u32* word, const u32* shift, int n, u16* out) const {
    if (kDepth == 2) {
      // The word lists are padded to a multiple of 4 (words4 writes four).
      for (int i = 0; i < n; i += 4) {
        out[i] = vram[word[i]];
        out[i + 1] = vram[word[i + 1]];
        out[i + 2] = vram[word[i + 2]];
        out[i + 3] = vram[word[i + 3]];
      }
      return;
    }
    constexpr u32 kIndexMask = kDepth == 1 ? 255u : 15u;
    for (int i = 0; i < n; ++i) {
      const u32 index = (static_cast<u32>(vram[word[i]]) >> shift[i]) & kIndexMask;
      out[i] = clut[(clut_x + index) & 1023];
    }
  }

  // May texels of this page (or its CLUT) be read from row y, columns x to
  // x + n - 1 of VRAM? A run that draws there must go pixel by pixel: each
  // pixel may change a texel the next one reads.
  bool reads_vram_run(int y, int x, int n) const {
    // Tests two stretches of columns on a ring of 1024: they meet when one starts inside the
    // other. A stretch of 64 from column 1000 and one from column 10 meet, because (10 - 1000) &
    // 1023 = 34 is below 64.
    auto cross = [](int a, int la, int b, int lb) {
      return ((b - a) & 1023) < la || ((a - b) & 1023) < lb;
    };
    // Width of a 256-texel page in VRAM words: 64 for 4-bit, 128 for 8-bit, 256 for direct colour.
    // The whole page counts, not just the part the primitive uses, so the answer may be yes
    // without a real overlap; that costs speed and not correctness.
    const int words = depth == 2 ? 256 : (depth == 1 ? 128 : 64);
    if (((y - y_base) & 511) < 256 && cross(x_base, words, x, n)) return true;
    const int entries = depth == 2 ? 0 : (depth == 1 ? 256 : 16);
    return entries != 0 && y == clut_y && cross(clut_x & 1023, entries, x, n);
  }

  // The texels of columns k0 .. k0 + n - 1 of a textured rectangle's row
  // whose texture row is v (before wrapping), s target pixels per texel.
  void rect_texels(int u, int v, int k0, int s, int n, u16* out) const {
    const bool window = keep_u != -1 || set_u != 0 || keep_v != -1 || set_v != 0;
    // With one pixel per texel, direct colour and no window, the texels already lie side by side
    // in VRAM and can be copied without address arithmetic.
    if (depth == 2 && s == 1 && !window) {
      // Whole stretches of a VRAM row.
      const u16* src_row = vram + static_cast<size_t>(((v & 255) + y_base) & 511) * kVramW;
      for (int j = 0; j < n;) {
        const int tu = (u + k0 + j) & 255, col = (x_base + tu) & 1023;
        // A copied stretch ends at the run's end, at the wrap of u after 255 or at the end of the
        // VRAM row, whichever comes first. From tu = 250 it takes at most 6 words, and the next
        // pass continues at u = 0.
        const int len = std::min({n - j, 256 - tu, kVramW - col});
        std::memcpy(out + j, src_row + col, static_cast<size_t>(len) * sizeof(u16));
        j += len;
      }
      return;
    }
    switch (depth) {
      case 0: return rect_texels_at<0>(u, v, k0, s, n, out);
      case 1: return rect_texels_at<1>(u, v, k0, s, n, out);
      default: return rect_texels_at<2>(u, v, k0, s, n, out);
    }
  }

  template <int kDepth>
  void rect_texels_at(int u, int v, int k0, int s, int n, u16* out) const {
    alignas(16) u32 word[kRun], shift[kRun];
    const __m128i v4 = _mm_set1_epi32(v);
    if (s == 1) {
      const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
      for (int j = 0; j < n; j += 4)
        words4<kDepth>(_mm_add_epi32(_mm_set1_epi32(u + k0 + j), step), v4, word + j, shift + j);
    } else {
      alignas(16) int us[kRun + 4];
      // Each texel is repeated s times, counted from the rectangle's own left edge through k0.
      // With s = 2 and k0 = 3 the columns are u + 1, u + 2, u + 2, u + 3, so a run that starts
      // inside a texel continues it correctly.
      for (int j = 0; j < n; ++j) us[j] = u + (k0 + j) / s;
      for (int j = 0; j < n; j += 4)
        words4<kDepth>(_mm_load_si128(reinterpret_cast<const __m128i*>(us + j)), v4, word + j, shift + j);
    }
    gather<kDepth>(word, shift, n, out);
  }

};

// The texels of one run of a textured triangle's span: coordinates of four
// pixels at a time, then one gather.
template <int kDepth>
void triangle_texels_at(const TexPage& page, const float* aL, const float* aR, int x, int left, float span,
                        int n, u16* texel) {
  // First all word addresses of the run are worked out, then the texels are read in one pass. The
  // second step sees VRAM as it was before the run is drawn, which is why runs over their own
  // texture must not come here.
  const Lerp4 u(aL[kU], aR[kU]), v(aL[kV], aR[kV]);
  const __m128 span4 = _mm_set1_ps(span);
  alignas(16) u32 word[kRun], shift[kRun];
  __m128i k = _mm_add_epi32(_mm_set1_epi32(x - left), _mm_setr_epi32(0, 1, 2, 3));
  const __m128i four = _mm_set1_epi32(4);
  for (int i = 0; i < n; i += 4, k = _mm_add_epi32(k, four)) {
    const __m128 s = _mm_div_ps(_mm_cvtepi32_ps(k), span4);
    page.words4<kDepth>(_mm_cvttps_epi32(u.at(s)), _mm_cvttps_epi32(v.at(s)), word + i, shift + i);
  }
  page.gather<kDepth>(word, shift, n, texel);
}

template <int kDepth>
KORVALITH_AVX2 void triangle_texels_at_avx2(const TexPage& page, const float* aL, const float* aR, int x,
                                            int left, float span, int n, u16* texel) {
  const __m256 ul = _mm256_set1_ps(aL[kU]), ud = _mm256_set1_ps(aR[kU] - aL[kU]);
  const __m256 vl = _mm256_set1_ps(aL[kV]), vd = _mm256_set1_ps(aR[kV] - aL[kV]);
  const __m256 span8 = _mm256_set1_ps(span);
  alignas(32) u32 word[kRun], shift[kRun];
  __m256i k = _mm256_add_epi32(_mm256_set1_epi32(x - left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  for (int i = 0; i < n; i += 8, k = _mm256_add_epi32(k, eight)) {
    const __m256 s = _mm256_div_ps(_mm256_cvtepi32_ps(k), span8);
    // The multiply and the add are separate, as in Lerp4. A fused form would round differently and
    // could pick another texel than the SSE2 path.
    const __m256i u = _mm256_cvttps_epi32(_mm256_add_ps(ul, _mm256_mul_ps(ud, s)));
    const __m256i v = _mm256_cvttps_epi32(_mm256_add_ps(vl, _mm256_mul_ps(vd, s)));
    page.words8<kDepth>(u, v, word + i, shift + i);
  }
  page.gather<kDepth>(word, shift, n, texel);
}

void triangle_texels(const TexSetup& ts, const TexPage& page, const float* aL, const float* aR, int x, int left,
                     float span, int n, u16* texel) {
  // Perspective needs a division per pixel and filtering reads four texels, so both use the
  // one-pixel sampler, with s computed by the same formula as in the vector paths.
  if (ts.persp || ts.filter) {
    for (int i = 0; i < n; ++i)
      texel[i] = sample_triangle_texel(ts, aL, aR, static_cast<float>(x + i - left) / span);
    return;
  }
  const bool wide = use_avx2();
  switch (page.depth) {
    case 0:
      return wide ? triangle_texels_at_avx2<0>(page, aL, aR, x, left, span, n, texel)
                  : triangle_texels_at<0>(page, aL, aR, x, left, span, n, texel);
    case 1:
      return wide ? triangle_texels_at_avx2<1>(page, aL, aR, x, left, span, n, texel)
                  : triangle_texels_at<1>(page, aL, aR, x, left, span, n, texel);
    default:
      return wide ? triangle_texels_at_avx2<2>(page, aL, aR, x, left, span, n, texel)
                  : triangle_texels_at<2>(page, aL, aR, x, left, span, n, texel);
  }
}

// Eight-pixel steps read up to the next multiple of 8: those texels are
// transparent.
inline void pad_run(u16* texel, int n) {
  // For n = 13 this clears entries 13, 14 and 15. As n is at most kRun, buffers of kRun + 8
  // entries have room for it.
  for (int i = n; i < ((n + 7) & ~7); ++i) texel[i] = 0;
}

// A run of a textured triangle's span where the texture lies under the run
// itself: pixel by pixel, each texel read after the pixels before it were
// written. mods(s, &r, &g, &b) gives the modulation at span parameter s.
template <class ModFn>
bool textured_run_in_order(u16* dst, const TexSetup& ts, const float* aL, const float* aR, int x, int left,
                           float span, int n, bool raw, const SpanInk& ink, ModFn&& mods) {
  bool any = false;
  for (int i = 0; i < n; ++i) {
    // Uses the same s as the fast path, so a triangle that meets its texture in some runs only
    // shows no seam where the two paths change over.
    const float s = static_cast<float>(x + i - left) / span;
    const u16 texel = sample_triangle_texel(ts, aL, aR, s);
    if (texel == 0) continue;
    int mr, mg, mb;
    mods(s, &mr, &mg, &mb);
    const u16 c = raw ? static_cast<u16>(texel & 0x7FFF) : modulate(texel, mr, mg, mb);
    any |= ink_pixel(dst + i, c, texel, ink);
  }
  return any;
}


// Source words of texels: raw (bit 15 dropped) or modulated by one factor
// per channel for the whole primitive.
struct Modulated {
  // Holds each factor both as a number and as a filled vector. at1, at8 and at16 must give the
  // same word for the same texel, since the run length decides which of them is used.
  bool raw;
  int mr, mg, mb;
  __m128i r, g, b;
  Modulated(bool raw_texture, int red, int green, int blue)
      : raw(raw_texture), mr(red), mg(green), mb(blue), r(_mm_set1_epi16(static_cast<short>(red))),
        g(_mm_set1_epi16(static_cast<short>(green))), b(_mm_set1_epi16(static_cast<short>(blue))) {}
  __m128i at8(int, __m128i t) const {
    return raw ? _mm_and_si128(t, _mm_set1_epi16(0x7FFF)) : modulate8(t, r, g, b);
  }
  KORVALITH_AVX2 __m256i at16(int, __m256i t) const {
    if (raw) return _mm256_and_si256(t, _mm256_set1_epi16(0x7FFF));
    const __m256i k31 = _mm256_set1_epi16(31);
    const __m256i r16 = _mm256_set1_epi16(static_cast<short>(mr)), g16 = _mm256_set1_epi16(static_cast<short>(mg)),
                  b16 = _mm256_set1_epi16(static_cast<short>(mb));
    const __m256i rr = _mm256_min_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(r16, _mm256_and_si256(t, k31)), 4), k31);
    const __m256i gg = _mm256_min_epi16(
        _mm256_srli_epi16(_mm256_mullo_epi16(g16, _mm256_and_si256(_mm256_srli_epi16(t, 5), k31)), 4), k31);
    const __m256i bb = _mm256_min_epi16(
        _mm256_srli_epi16(_mm256_mullo_epi16(b16, _mm256_and_si256(_mm256_srli_epi16(t, 10), k31)), 4), k31);
    return _mm256_or_si256(rr, _mm256_or_si256(_mm256_slli_epi16(gg, 5), _mm256_slli_epi16(bb, 10)));
  }
  u16 at1(int, u16 t) const { return raw ? static_cast<u16>(t & 0x7FFF) : modulate(t, mr, mg, mb); }
};

// i selects the perspective weight and must match the vertex order of the draw call, so vertices
// are built before the walk sorts them. Without perspective q is 1 and the products equal u and v.
TriVert tex_vert(int x, int y, int u, int v, int i) {
  TriVert tvx = tv(x, y);
  tvx.a[kU] = static_cast<float>(u);
  tvx.a[kV] = static_cast<float>(v);
  const float q = g_perspective_valid ? g_perspective_q[i] : 1.0f;
  tvx.a[kQ] = q;
  tvx.a[kUQ] = static_cast<float>(u) * q;
  tvx.a[kVQ] = static_cast<float>(v) * q;
  return tvx;
}

// Compares the two halves of the cross product in 64 bits. Equal means no area, which includes two
// or three identical points.
bool collinear(int x0, int y0, int x1, int y1, int x2, int y2) {
  return static_cast<s64>(x1 - x0) * (y2 - y0) == static_cast<s64>(x2 - x0) * (y1 - y0);
}

}  // namespace

void raster_textured_triangle(const RasterTarget* t, int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                              int v1, int x2, int y2, int u2, int v2, int clut_x, int clut_y, int texpage) {
  // The draw call has already tested the native corners, but the enlarged targets may get
  // sub-pixel positions that are in line although the native ones are not, so each target tests
  // its own.
  if (collinear(x0, y0, x1, y1, x2, y2)) return;
  const TexSetup ts{clut_x, clut_y, texpage, g_perspective_valid != 0, g_texture_filter != 0, bilinear_bias(t)};
  const TexPage page(texpage, clut_x, clut_y);
  const SpanInk ink = span_ink(true);
  const bool raw = g_raw_texture != 0;
  const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
  const Modulated mod(raw, mr, mg, mb);
  walk_triangle_spans<5, false>(
      t, tex_vert(x0, y0, u0, v0, 0), tex_vert(x1, y1, u1, v1, 1), tex_vert(x2, y2, u2, v2, 2),
      [&](int y, int x_begin, int x_end, int left, int right, const float* aL, const float* aR) {
        u16* row = t->pixels + static_cast<size_t>(y) * t->width;
        const float span = static_cast<float>(std::max(right - left, 1));
        alignas(16) u16 texel[kRun + 8];
        bool any = false;
        for (int x = x_begin; x <= x_end; x += kRun) {
          const int n = std::min(kRun, x_end - x + 1);
          // Textures are always read from native VRAM, so drawing to the shadow or the wide
          // surface cannot alter them and needs no such test.
          if (t->pixels == g_vram && page.reads_vram_run(y, x, n)) {
            any |= textured_run_in_order(row + x, ts, aL, aR, x, left, span, n, raw, ink,
                                         [&](float, int* r, int* g, int* b) { *r = mr, *g = mg, *b = mb; });
            continue;
          }
          // The fast order for a run: read all texels, clear the padding after them, then write
          // with modulation, blending and mask in one go.
          triangle_texels(ts, page, aL, aR, x, left, span, n, texel);
          pad_run(texel, n);
          any |= write_span_run(row + x, texel, n, ink, mod);
        }
        note_row(t, y, any);
      });
}

// As the textured triangle, with the modulation of each pixel interpolated
// from the vertex colours (truncated and clamped only at the pixel).
void raster_shaded_textured_triangle(const RasterTarget* t, int x0, int y0, int u0, int v0, u32 c0, int x1,
                                     int y1, int u1, int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2,
                                     int clut_x, int clut_y, int texpage, int raw) {
  if (collinear(x0, y0, x1, y1, x2, y2)) return;
  const TexSetup ts{clut_x, clut_y, texpage, g_perspective_valid != 0, g_texture_filter != 0, bilinear_bias(t)};
  const TexPage page(texpage, clut_x, clut_y);
  const SpanInk ink = span_ink(true);
  // The vertex colour has eight bits per channel with red lowest. The top five bits of each are
  // kept, so 0x80 becomes 16 and leaves a texel unchanged.
  auto vert = [](int x, int y, int u, int v, u32 c, int i) {
    TriVert r = tex_vert(x, y, u, v, i);
    r.a[kR] = static_cast<float>((c >> 3) & 31);
    r.a[kG] = static_cast<float>((c >> 11) & 31);
    r.a[kB] = static_cast<float>((c >> 19) & 31);
    return r;
  };
  const bool is_raw = raw != 0;
  const __m128i low15 = _mm_set1_epi16(0x7FFF);
  walk_triangle_spans<8, false>(
      t, vert(x0, y0, u0, v0, c0, 0), vert(x1, y1, u1, v1, c1, 1), vert(x2, y2, u2, v2, c2, 2),
      [&](int y, int x_begin, int x_end, int left, int right, const float* aL, const float* aR) {
        u16* row = t->pixels + static_cast<size_t>(y) * t->width;
        const float span = static_cast<float>(std::max(right - left, 1));
        const __m128 span4 = _mm_set1_ps(span);
        const Lerp4 cr(aL[kR], aR[kR]), cg(aL[kG], aR[kG]), cb(aL[kB], aR[kB]);
        alignas(16) u16 texel[kRun + 8], colour[kRun + 8];
        bool any = false;
        for (int x = x_begin; x <= x_end; x += kRun) {
          const int n = std::min(kRun, x_end - x + 1);
          if (t->pixels == g_vram && page.reads_vram_run(y, x, n)) {
            any |= textured_run_in_order(row + x, ts, aL, aR, x, left, span, n, is_raw, ink,
                                         [&](float s, int* r, int* g, int* b) {
                                           *r = clamp31(static_cast<int>(aL[kR] + (aR[kR] - aL[kR]) * s));
                                           *g = clamp31(static_cast<int>(aL[kG] + (aR[kG] - aL[kG]) * s));
                                           *b = clamp31(static_cast<int>(aL[kB] + (aR[kB] - aL[kB]) * s));
                                         });
            continue;
          }
          triangle_texels(ts, page, aL, aR, x, left, span, n, texel);
          pad_run(texel, n);
          for (int i = 0; i < n; i += 8) {
            const __m128i tx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texel + i));
            __m128i out;
            if (is_raw) {
              out = _mm_and_si128(tx, low15);
            } else {
              // The colours change along the span, so the three factors are recomputed for eight
              // pixels at a time, in two halves of four, and cut to whole numbers just before the
              // multiplication.
              const __m128 s0 = span_s4(x + i, left, span4), s1 = span_s4(x + i + 4, left, span4);
              const __m128i mr = clamp31_16(pack8(_mm_cvttps_epi32(cr.at(s0)), _mm_cvttps_epi32(cr.at(s1))));
              const __m128i mg = clamp31_16(pack8(_mm_cvttps_epi32(cg.at(s0)), _mm_cvttps_epi32(cg.at(s1))));
              const __m128i mb = clamp31_16(pack8(_mm_cvttps_epi32(cb.at(s0)), _mm_cvttps_epi32(cb.at(s1))));
              out = modulate8(tx, mr, mg, mb);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + i), out);
          }
          // The finished colours are passed as the source, and the texels go along because
          // transparency and blending are still decided by them.
          any |= write_span_run(row + x, texel, n, ink, Colours{colour});
        }
        note_row(t, y, any);
      });
}

// ---------------------------------------------------------------------------
// Targets of one drawing call

namespace {

// Built afresh for each draw call from the current globals, so a change of the clip applies from
// the next primitive.
RasterTarget vram_target() {
  return RasterTarget{g_vram, kVramW, kVramH, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
}

bool shadow_exists() { return g_hr != nullptr && g_scale > 1; }

RasterTarget shadow_target() {
  const int s = g_scale;
  // The inclusive right edge becomes the last column of its enlarged pixel: at scale 2 a clip of
  // 10..19 turns into 20..39. Multiplying 19 by 2 alone would lose column 39.
  return RasterTarget{g_hr, g_hr_w, g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * (g_clip_x2 + 1) - 1,
                      s * (g_clip_y2 + 1) - 1};
}

// The wide surfaces use the same enlargement as the shadow, or 1 when there is none.
int surface_scale() { return shadow_exists() ? g_scale : 1; }

RasterTarget wide_target() {
  const int s = surface_scale();
  // The columns are open over the full width, because the margins lie outside the native clip. The
  // rows still follow the clip.
  return RasterTarget{g_wide_cur, s * g_wide_w, s * kVramH, s, 0, s * g_clip_y1, s * g_wide_w - 1,
                      s * (g_clip_y2 + 1) - 1};
}

// Sub-pixel value times s, rounded half away from zero.
int scale_precise(int v16, int s) {
  // Negative values are negated before the shift, since shifting them directly would round
  // downwards. At scale 1, 1.5 becomes 2 and -1.5 becomes -2.
  const s64 p = static_cast<s64>(s) * v16;
  return p >= 0 ? static_cast<int>((p + 0x8000) >> 16) : -static_cast<int>((0x8000 - p) >> 16);
}

int round_away(float x) { return static_cast<int>(x < 0 ? std::trunc(x - 0.5f) : std::trunc(x + 0.5f)); }

// Backdrop stretch of the current primitive into the wide surface.
struct Stretch {
  bool on;
  float k, c;
};

Stretch backdrop_stretch() {
  Stretch st{false, 1.0f, 0.0f};
  // Stretching needs the switch on, a configured width and a primitive that counts as backdrop;
  // otherwise the neutral factors are returned with on set to false.
  if (!g_ws_bd_stretch_on || g_wide_w <= 0 || !psx_ws_prim_in_backdrop()) return st;
  const int inner = g_wide_w - 2 * g_wide_off;
  if (inner <= 0) return st;
  st.on = true;
  // Without a set percentage the factor makes the inner picture fill the whole surface. For a
  // width of 426 and an offset of 53 the inner width is 320 and the factor 1.33125, applied around
  // the middle of the picture.
  st.k = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                 : static_cast<float>(g_wide_w) / static_cast<float>(inner);
  st.c = static_cast<float>(g_wide_cur_base) + static_cast<float>(inner) * 0.5f;
  return st;
}

int stretch_x(const Stretch& st, int x) {
  // With those numbers and base 0, x = 0 becomes -160 * 1.33125 + 160 = -53. Adding wide_d(),
  // which is 53, puts it in column 0 of the surface.
  return round_away((static_cast<float>(x) - st.c) * st.k + st.c);
}

// Added to a native x to give a column of the wide surface, so the base column of the picture
// lands just after the left margin.
int wide_d() { return g_wide_off - g_wide_cur_base; }

void clear_one_shot() {
  // Triangle calls end here, including those rejected early, so data meant for one triangle cannot
  // reach the next. Rectangles and lines neither use nor clear it.
  g_precise_valid = 0;
  g_perspective_valid = 0;
}

// Runs `draw` on VRAM, the shadow and the wide surface with the
// triangle's coordinates mapped into each.
template <class DrawFn>
void triangle_targets(const int xs[3], const int ys[3], DrawFn&& draw) {
  // VRAM comes first and gets the whole-pixel corners, so its contents do not depend on sub-pixel
  // data, the scale or the widening.
  const RasterTarget vt = vram_target();
  draw(&vt, xs, ys);
  if (shadow_exists()) {
    const int s = g_scale;
    int sx[3], sy[3];
    for (int i = 0; i < 3; ++i) {
      // Precise positions are scaled before they are rounded, which keeps fractions that whole
      // native corners would have lost: 10.5 at scale 2 becomes 21 and not 20 or 22.
      sx[i] = g_precise_valid ? scale_precise(g_precise_x16[i], s) : s * xs[i];
      sy[i] = g_precise_valid ? scale_precise(g_precise_y16[i], s) : s * ys[i];
    }
    const RasterTarget st = shadow_target();
    draw(&st, sx, sy);
  }
  if (g_wide_cur) {
    const int s = surface_scale();
    const int d = wide_d();
    // Precise triangles are shifted but not stretched: the neutral Stretch turns the backdrop
    // handling off for them.
    const Stretch str = g_precise_valid ? Stretch{false, 1.0f, 0.0f} : backdrop_stretch();
    int wx[3], wy[3];
    for (int i = 0; i < 3; ++i) {
      wy[i] = g_precise_valid ? scale_precise(g_precise_y16[i], s) : s * ys[i];
      if (g_precise_valid)
        wx[i] = scale_precise(g_precise_x16[i], s) + s * d;
      else if (str.on)
        wx[i] = s * (stretch_x(str, xs[i]) + d);
      else
        wx[i] = s * (xs[i] + d);
    }
    const RasterTarget wt = wide_target();
    draw(&wt, wx, wy);
  }
  // Cleared after the last target, because the shadow, the wide surface and the texture set-up of
  // all targets still read the flags.
  clear_one_shot();
}

// Bilinear clamp box of a textured triangle.
void triangle_uv_box(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                     int v2) {
  // D is twice the signed area. nx and ny are the changes of the texture coordinate along x and y,
  // each multiplied by D, so their signs are turned round when D is negative.
  const s64 D = static_cast<s64>(x0) * (y1 - y2) + static_cast<s64>(x1) * (y2 - y0) + static_cast<s64>(x2) * (y0 - y1);
  auto axis = [&](int a0, int a1, int a2, int* lo_out, int* hi_out) {
    int lo = std::min({a0, a1, a2}), hi = std::max({a0, a1, a2});
    const s64 nx = static_cast<s64>(a0) * (y1 - y2) + static_cast<s64>(a1) * (y2 - y0) + static_cast<s64>(a2) * (y0 - y1);
    const s64 ny = static_cast<s64>(a0) * (x2 - x1) + static_cast<s64>(a1) * (x0 - x2) + static_cast<s64>(a2) * (x1 - x0);
    // A direction is taken only when the coordinate changes along exactly one screen axis. For
    // rotated or skewed mappings m is 0 and the box is not trimmed.
    const s64 m = nx == 0 ? ny : (ny == 0 ? nx : 0);
    const s64 g = D > 0 ? m : -m;
    // The last column and row are not drawn, so the coordinate at that end is never reached. A
    // range 0..16 growing to the right is cut to 0..15; mirrored it becomes 1..16.
    if (hi > lo) {
      if (g > 0)
        --hi;
      else if (g < 0)
        ++lo;
    }
    // A range that passes a multiple of 256 wraps round the page, and its ends no longer bound it
    // after the & 255. 240..271 therefore opens the box to 0..255.
    if ((lo >> 8) == (hi >> 8)) {
      *lo_out = lo & 255;
      *hi_out = hi & 255;
    } else {
      *lo_out = 0;
      *hi_out = 255;
    }
  };
  axis(u0, u1, u2, &g_uv_lim[0], &g_uv_lim[2]);
  axis(v0, v1, v2, &g_uv_lim[1], &g_uv_lim[3]);
}

}  // namespace

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
  // Even a rejected triangle uses up its precise and perspective data, otherwise they would be
  // applied to the next one.
  if (!g_vram) return clear_one_shot();
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  triangle_targets(xs, ys, [&](const RasterTarget* t, const int* x, const int* y) {
    raster_flat_triangle(t, x[0], y[0], x[1], y[1], x[2], y[2], colour);
  });
}

void sw_draw_gouraud_triangle(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2) {
  if (!g_vram) return clear_one_shot();
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  triangle_targets(xs, ys, [&](const RasterTarget* t, const int* x, const int* y) {
    raster_gouraud_triangle(t, x[0], y[0], c0, x[1], y[1], c1, x[2], y[2], c2);
  });
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                               int y2, int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage) {
  if (!g_vram || collinear(x0, y0, x1, y1, x2, y2)) return clear_one_shot();
  // Worked out once from the native corners and then shared by all targets. It has to come before
  // drawing, because the filter reads the box for each sample.
  if (g_texture_filter) triangle_uv_box(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  triangle_targets(xs, ys, [&](const RasterTarget* t, const int* x, const int* y) {
    raster_textured_triangle(t, x[0], y[0], u0, v0, x[1], y[1], u1, v1, x[2], y[2], u2, v2, clut_x, clut_y,
                             texpage);
  });
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                      int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2, u16 clut_x,
                                      u16 clut_y, u16 texpage, int raw) {
  if (!g_vram || collinear(x0, y0, x1, y1, x2, y2)) return clear_one_shot();
  if (g_texture_filter) triangle_uv_box(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  triangle_targets(xs, ys, [&](const RasterTarget* t, const int* x, const int* y) {
    raster_shaded_textured_triangle(t, x[0], y[0], u0, v0, c0, x[1], y[1], u1, v1, c1, x[2], y[2], u2, v2, c2,
                                    clut_x, clut_y, texpage, raw);
  });
}

// ---------------------------------------------------------------------------
// Rectangles

void raster_flat_rect(const RasterTarget* t, int x, int y, int w, int h, u16 colour) {
  const bool blend = g_semi_trans_enabled != 0;
  const int x_begin = std::max({x, t->clip_x1, 0});
  // x_end is inclusive. A width of 0 or less puts it before x_begin and the function returns, and
  // such a height skips the row loop.
  const int x_end = std::min({x + w - 1, t->clip_x2, t->width - 1});
  if (x_begin > x_end) return;
  for (int i = 0; i < h; ++i) {
    const int yy = y + i;
    if (yy < t->clip_y1 || yy > t->clip_y2 || yy < 0 || yy >= t->height) continue;
    if (plain_span_ok(blend)) {
      fill_span(t, yy, x_begin, x_end, colour);
      continue;
    }
    for (int xx = x_begin; xx <= x_end; ++xx) pixel_write(t, xx, yy, colour, blend);
  }
}

// Walks the clipped pixels of a textured rectangle; `texel_at(k, i)` gives
// the texel of column k, row i.
template <class TexelFn>
static void walk_textured_rect(const RasterTarget* t, int x, int y, int w, int h, TexelFn&& texel_at) {
  const bool raw = g_raw_texture != 0;
  const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
  for (int i = 0; i < h; ++i) {
    const int yy = y + i;
    if (yy < t->clip_y1 || yy > t->clip_y2) continue;
    for (int k = 0; k < w; ++k) {
      // k and i count from the rectangle's unclipped corner, so cutting off its left or top part
      // leaves the texture where it was.
      const int xx = x + k;
      if (xx < t->clip_x1 || xx > t->clip_x2) continue;
      textured_write(t, xx, yy, texel_at(k, i), raw, mr, mg, mb);
    }
  }
}

// The texture advances one texel per s target pixels, in +u and +v. Rows
// are drawn in runs: texels, then colours, then the pixel write, unless
// the texture lies under the run (then pixel by pixel, as each pixel may
// change a texel the next one reads).
void raster_textured_rect(const RasterTarget* t, int x, int y, int w, int h, int u, int v, int clut_x,
                          int clut_y, int texpage) {
  const int s = std::max(t->scale, 1);
  const float b = bilinear_bias(t);
  const bool filter = g_texture_filter != 0;
  auto texel_at = [&](int k, int i) {
    if (filter)
      return texel_fetch_bilinear(static_cast<float>(k / s + u) + b, static_cast<float>(i / s + v) + b, texpage,
                                  clut_x, clut_y);
    return texel_fetch((u + k / s) & 255, (v + i / s) & 255, texpage, clut_x, clut_y);
  };
  const int x_begin = std::max({x, t->clip_x1, 0});
  // The sums are formed in 64 bits, so a large position plus a large size does not overflow before
  // it is limited to the target.
  const int x_end = static_cast<int>(std::min<s64>({s64{x} + w - 1, t->clip_x2, t->width - 1}));
  const int y_begin = std::max({y, t->clip_y1, 0});
  const int y_end = static_cast<int>(std::min<s64>({s64{y} + h - 1, t->clip_y2, t->height - 1}));
  if (x_begin > x_end) return;
  const TexPage page(texpage, clut_x, clut_y);
  const SpanInk ink = span_ink(true);
  const bool raw = g_raw_texture != 0;
  const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
  const Modulated mod(raw, mr, mg, mb);
  alignas(16) u16 texel[kRun + 8];
  for (int yy = y_begin; yy <= y_end; ++yy) {
    const int i = yy - y;
    u16* row = t->pixels + static_cast<size_t>(yy) * t->width;
    bool any = false;
    for (int xx = x_begin; xx <= x_end; xx += kRun) {
      const int n = std::min(kRun, x_end - xx + 1);
      // Column within the rectangle at which this run starts. It carries the texture position
      // across run borders and past a clipped left edge.
      const int k0 = xx - x;
      if (t->pixels == g_vram && page.reads_vram_run(yy, xx, n)) {
        for (int j = 0; j < n; ++j) {
          const u16 tx = texel_at(k0 + j, i);
          if (tx == 0) continue;
          any |= ink_pixel(row + xx + j, raw ? static_cast<u16>(tx & 0x7FFF) : modulate(tx, mr, mg, mb), tx, ink);
        }
        continue;
      }
      if (filter) {
        for (int j = 0; j < n; ++j) texel[j] = texel_at(k0 + j, i);
      } else {
        // The texture row repeats for s target rows, just as columns repeat inside rect_texels. v
        // is not wrapped here; that happens when the addresses are formed.
        page.rect_texels(u, v + i / s, k0, s, n, texel);
      }
      pad_run(texel, n);
      any |= write_span_run(row + xx, texel, n, ink, mod);
    }
    note_row(t, yy, any);
  }
}

void raster_textured_rect_scaled(const RasterTarget* t, int x, int y, int w, int h, int u0, int v0, int u1,
                                 int v1, int clut_x, int clut_y, int texpage) {
  // Both sizes are divisors in the mappings below.
  if (h == 0 || w == 0) return;
  const float b = bilinear_bias(t);
  if (g_texture_filter)
    walk_textured_rect(t, x, y, w, h, [&](int k, int i) {
      const float fu = static_cast<float>(u1 - u0) * static_cast<float>(k) / static_cast<float>(w) +
                       static_cast<float>(u0) + b;
      const float fv = static_cast<float>(v1 - v0) * static_cast<float>(i) / static_cast<float>(h) +
                       static_cast<float>(v0) + b;
      return texel_fetch_bilinear(fu, fv, texpage, clut_x, clut_y);
    });
  else
    walk_textured_rect(t, x, y, w, h, [&](int k, int i) {
      // Spreads the texel range over the width: 0..16 over 32 pixels gives texel 1 for k = 3. The
      // product is formed in 64 bits so that it cannot overflow before the division.
      const int tu = u0 + static_cast<int>(static_cast<s64>(k) * (u1 - u0) / w);
      const int tv = v0 + static_cast<int>(static_cast<s64>(i) * (v1 - v0) / h);
      return texel_fetch(tu & 255, tv & 255, texpage, clut_x, clut_y);
    });
}

namespace {

// Width of the native picture inside the surface. It can be 0 or less when the margins take up the
// whole width, so callers test it before using it.
int wide_inner() { return g_wide_w - 2 * g_wide_off; }

// Clamp box of a sprite axis: texel range a..b of a sprite of size n.
void rect_uv_axis(int a, int b, bool lower, bool raise, int* lo_out, int* hi_out) {
  // Sorts the ends, then drops the one that is not drawn: a sprite 16 wide from u = 32 gives
  // 32..48 and is cut to 32..47. As with triangles, a range crossing a multiple of 256 opens the
  // box to the full page.
  int lo = std::min(a, b), hi = std::max(a, b);
  if (lower && lo < hi)
    --hi;
  else if (raise && lo < hi)
    ++lo;
  if ((lo >> 8) == (hi >> 8)) {
    *lo_out = lo & 255;
    *hi_out = hi & 255;
  } else {
    *lo_out = 0;
    *hi_out = 255;
  }
}

}  // namespace

void sw_draw_flat_rect(int x, int y, int w, int h, u16 colour) {
  if (!g_vram) return;
  const RasterTarget vt = vram_target();
  raster_flat_rect(&vt, x, y, w, h, colour);
  const int s = surface_scale();
  if (shadow_exists()) {
    const RasterTarget st = shadow_target();
    raster_flat_rect(&st, s * x, s * y, s * w, s * h, colour);
  }
  if (g_wide_cur) {
    const RasterTarget wt = wide_target();
    const int inner = wide_inner();
    // A rectangle spanning the whole native picture is usually a background or a fade, so it is
    // widened to the full surface; otherwise the margins would keep their old contents. With base
    // 0 and an inner width of 320, x = 0 and w = 320 qualify.
    if (x <= g_wide_cur_base && inner >= 1 && x + w - g_wide_cur_base >= inner) {
      raster_flat_rect(&wt, 0, s * y, s * g_wide_w, s * h, colour);
      return;
    }
    const Stretch str = backdrop_stretch();
    if (str.on) {
      // Both edges are stretched and the width is their difference. Rectangles that touch in VRAM
      // share an edge value and so still touch afterwards, which stretching the width alone would
      // not ensure.
      const int xl = stretch_x(str, x), xr = stretch_x(str, x + w);
      raster_flat_rect(&wt, s * (xl + wide_d()), s * y, s * (xr - xl), s * h, colour);
    } else {
      raster_flat_rect(&wt, s * (x + wide_d()), s * y, s * w, s * h, colour);
    }
  }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage) {
  if (!g_vram) return;
  if (g_texture_filter) {
    // Set before any target is drawn, as the filter uses the box for each of them. The range end u
    // + w lies one past the last texel, hence the trimming by the sign of w.
    rect_uv_axis(u, u + w, w > 0, w < 0, &g_uv_lim[0], &g_uv_lim[2]);
    rect_uv_axis(v, v + h, h > 0, h < 0, &g_uv_lim[1], &g_uv_lim[3]);
  }
  const RasterTarget vt = vram_target();
  raster_textured_rect(&vt, x, y, w, h, u, v, clut_x, clut_y, texpage);
  const int s = surface_scale();
  if (shadow_exists()) {
    const RasterTarget st = shadow_target();
    raster_textured_rect(&st, s * x, s * y, s * w, s * h, u, v, clut_x, clut_y, texpage);
  }
  if (g_wide_cur) {
    const RasterTarget wt = wide_target();
    const Stretch str = backdrop_stretch();
    if (str.on) {
      const int xl = stretch_x(str, x), xr = stretch_x(str, x + w);
      const int len = s * (xr - xl);
      // The original texel range is spread over the stretched length. Rounding can leave a narrow
      // sprite with no width, and then nothing is drawn here.
      if (len > 0 && s * h > 0)
        raster_textured_rect_scaled(&wt, s * (xl + wide_d()), s * y, len, s * h, u, v, u + w, v + h, clut_x,
                                    clut_y, texpage);
    } else {
      raster_textured_rect(&wt, s * (x + wide_d()), s * y, s * w, s * h, u, v, clut_x, clut_y, texpage);
    }
  }
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 clut_x,
                                  u16 clut_y, u16 texpage) {
  // Unlike the unscaled call, the size is independent of the texel range, so mirroring is
  // expressed by u1 < u0 or v1 < v0 and not by a negative size.
  if (!g_vram || w < 1 || h < 1) return;
  if (g_texture_filter) {
    rect_uv_axis(u0, u1, u1 - u0 >= 1, u1 - u0 < 0, &g_uv_lim[0], &g_uv_lim[2]);
    rect_uv_axis(v0, v1, v1 - v0 >= 1, v1 - v0 < 0, &g_uv_lim[1], &g_uv_lim[3]);
  }
  const RasterTarget vt = vram_target();
  raster_textured_rect_scaled(&vt, x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  const int s = surface_scale();
  if (shadow_exists()) {
    const RasterTarget st = shadow_target();
    raster_textured_rect_scaled(&st, s * x, s * y, s * w, s * h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  }
  if (g_wide_cur) {
    const RasterTarget wt = wide_target();
    int xp = x, wp = w;
    if (wide_inner() >= 1) {
      const Stretch str = backdrop_stretch();
      if (str.on) {
        // Only the horizontal position and width change. The texel range stays the same, so the
        // picture is stretched and not cropped.
        xp = stretch_x(str, x);
        wp = stretch_x(str, x + w) - xp;
      }
    }
    if (s * wp >= 1 && s * h >= 1)
      raster_textured_rect_scaled(&wt, s * (xp + wide_d()), s * y, s * wp, s * h, u0, v0, u1, v1, clut_x, clut_y,
                                  texpage);
  }
}

// ---------------------------------------------------------------------------
// Lines

static void plot_block(const RasterTarget* t, int bx, int by, int s, u16 colour, bool blend) {
  // One native point becomes a block of s x s pixels. Each pixel is clipped, mask-checked and
  // blended on its own against what the enlarged surface holds there.
  for (int j = 0; j < s; ++j)
    for (int m = 0; m < s; ++m) pixel_write(t, bx + m, by + j, colour, blend);
}

static void plot_line_point(int x, int y, u16 colour) {
  const bool blend = g_semi_trans_enabled != 0;
  // This test is for the VRAM pixel alone. A point outside the native clip may still fall in a
  // margin of the wide surface, so the function goes on instead of returning.
  if (x >= g_clip_x1 && x <= g_clip_x2 && y >= g_clip_y1 && y <= g_clip_y2 && x >= 0 && x < kVramW && y >= 0 &&
      y < kVramH) {
    const RasterTarget vt = vram_target();
    pixel_write(&vt, x, y, colour, blend);
  }
  const int s = surface_scale();
  if (shadow_exists()) {
    const RasterTarget st = shadow_target();
    plot_block(&st, s * x, s * y, s, colour, blend);
  }
  if (g_wide_cur) {
    const RasterTarget wt = wide_target();  // clip columns cover the whole surface
    plot_block(&wt, s * (x + wide_d()), s * y, s, colour, blend);
  }
}

// Bresenham walk that plots both end points; `colour_at(j)` gives the
// colour of the j-th point.
template <class ColourFn>
static void walk_line(int x0, int y0, int x1, int y1, ColourFn&& colour_at) {
  // dy is kept negative so that one error value serves both directions. From (0,0) to (3,1) the
  // walk plots (0,0), (1,0), (2,1) and (3,1).
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx + dy, x = x0, y = y0;
  for (int j = 0;; ++j) {
    plot_line_point(x, y, colour_at(j));
    // Tested after plotting, so the end point is drawn and a line whose ends coincide still gives
    // one pixel.
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void sw_draw_line(int x0, int y0, int x1, int y1, u16 colour) {
  if (!g_vram) return;
  walk_line(x0, y0, x1, y1, [colour](int) { return colour; });
}

void sw_draw_shaded_line(int x0, int y0, u16 c0, int x1, int y1, u16 c1) {
  if (!g_vram) return;
  // The number of steps the walk takes, since it moves along the longer direction each time; j
  // therefore runs from 0 to n and ends on c1. The minimum of 1 avoids a division by zero for a
  // single point.
  const int n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
  walk_line(x0, y0, x1, y1, [=](int j) {
    int out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
      const int a = (c0 >> sh) & 31, b = (c1 >> sh) & 31;
      // Each channel moves from its own start and is cut to a whole number: from 0 to 31 in 4
      // steps, the point j = 2 gets 62 / 4 = 15.
      out |= (a + j * (b - a) / n) << sh;
    }
    return static_cast<u16>(out);
  });
}

// ---------------------------------------------------------------------------
// Fills and copies

void sw_fill_rect(int x, int y, int w, int h, u16 colour) {
  // Fills pay no attention to the clip, the mask bits or semi-transparency. They reach VRAM and
  // the shadow but not the wide surface, which has clear functions of its own.
  if (!g_vram || w <= 0 || h <= 0) return;
  const int x0 = x & 1023, y0 = y & 511;
  const int ww = std::min(w, kVramW), hh = std::min(h, kVramH);
  for (int i = 0; i < hh; ++i) {
    u16* row = g_vram + static_cast<size_t>((y0 + i) & 511) * kVramW;
    // A row that passes the right edge continues at column 0. With x0 = 1000 and 64 pixels, 24 go
    // to the end of the row and 40 to its start.
    const int first = std::min(ww, kVramW - x0);
    std::fill_n(row + x0, first, colour);
    std::fill_n(row, ww - first, colour);
  }
  gpu_vram_dirty_mark_rows(static_cast<unsigned>(y0), static_cast<unsigned>(h));
  if (shadow_exists()) {
    const int s = g_scale;
    for (int r = s * y0; r < s * (y0 + hh); ++r) {
      u16* row = g_hr + static_cast<size_t>(r % g_hr_h) * g_hr_w;
      for (int c = s * x0; c < s * (x0 + ww); ++c) row[c % g_hr_w] = colour;
    }
  }
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (!g_vram || h < 1 || w < 1) return;
  // The row buffer holds one VRAM row; wider requests cannot be more than a
  // whole row anyway.
  w = std::min(w, kVramW);
  const bool shadow = shadow_exists();
  const int s = g_scale;
  u16 row[kVramW];
  // Sized for the largest scale: 4 rows of 4 * 1024 pixels. It is static to keep it off the stack,
  // so two copies must not run at the same time.
  static u16 shadow_rows[4 * 4 * kVramW];  // s rows of s * w pixels, s <= 4
  for (int n = 0; n < h; ++n) {
    const int srow = (sy + n) & 511, drow = (dy + n) & 511;
    const u16* src = g_vram + static_cast<size_t>(srow) * kVramW;
    // The source row is read completely before any of it is written, so a sideways overlap within
    // a row does no harm. Rows go from top to bottom, and a later row does see what earlier ones
    // wrote.
    for (int i = 0; i < w; ++i) row[i] = src[(sx + i) & 1023];
    if (shadow) {
      for (int j = 0; j < s; ++j) {
        const u16* hr = g_hr + static_cast<size_t>((s * srow + j) % g_hr_h) * g_hr_w;
        for (int i = 0; i < w; ++i)
          for (int m = 0; m < s; ++m)
            shadow_rows[(j * w + i) * s + m] = hr[(s * ((sx + i) & 1023) + m) % g_hr_w];
      }
    }
    u16* dst = g_vram + static_cast<size_t>(drow) * kVramW;
    for (int j = 0; j < w; ++j) {
      u16& d = dst[(dx + j) & 1023];
      // The native pixel decides for its whole enlarged block: when it is protected, the shadow
      // block stays unchanged too and the two copies keep matching.
      if (g_mask_check_bit && (d & kMaskBit)) continue;
      d = g_mask_set_bit ? static_cast<u16>(row[j] | kMaskBit) : row[j];
      if (shadow) {
        const int col = s * ((dx + j) & 1023);
        for (int jj = 0; jj < s; ++jj) {
          u16* hr = g_hr + static_cast<size_t>((s * drow + jj) % g_hr_h) * g_hr_w;
          for (int m = 0; m < s; ++m) {
            u16 p = shadow_rows[(jj * w + j) * s + m];
            hr[(col + m) % g_hr_w] = g_mask_set_bit ? static_cast<u16>(p | kMaskBit) : p;
          }
        }
      }
    }
    gpu_vram_dirty_note_row(static_cast<unsigned>(drow));
  }
}

// ---------------------------------------------------------------------------
// VRAM access, transfers and scan-out

static inline u32 argb_of(u16 p) {
  // The top bits of each 5-bit channel are repeated below it, so 31 becomes 255 and 0 stays 0; a
  // plain shift would stop at 248. Alpha is always full, and bit 15 is ignored.
  const u32 r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

static void shadow_fill_block(int x, int y, u16 value) {
  // Expects x and y already wrapped into VRAM and the shadow to exist, as it checks neither.
  const int s = g_scale;
  for (int j = 0; j < s; ++j) {
    u16* row = g_hr + static_cast<size_t>(s * y + j) * g_hr_w + s * x;
    for (int m = 0; m < s; ++m) row[m] = value;
  }
}

void sw_vram_write(int x, int y, u16 value) {
  if (!g_vram) return;
  // Positions wrap, and neither the clip nor the mask settings apply. The shadow block takes the
  // plain value, so any finer detail drawn there before is replaced.
  x &= 1023;
  y &= 511;
  g_vram[static_cast<size_t>(y) * kVramW + x] = value;
  gpu_vram_dirty_note_row(static_cast<unsigned>(y));
  if (shadow_exists()) shadow_fill_block(x, y, value);
}

u16 sw_vram_read(int x, int y) {
  if (!g_vram) return 0;
  return g_vram[static_cast<size_t>(y & 511) * kVramW + (x & 1023)];
}

void sw_vram_transfer_in(int x, int y, int w, int h, const u16* src) {
  if (!src || !g_vram || w <= 0 || h <= 0) return;
  const bool shadow = shadow_exists();
  // A transfer of all of VRAM is one copy, after which the shadow is rebuilt from it pixel by
  // pixel and all rows count as dirty.
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(g_vram, src, kVramW * kVramH * sizeof(u16));
    gpu_vram_dirty_mark_all();
    if (shadow)
      for (int yy = 0; yy < kVramH; ++yy)
        for (int xx = 0; xx < kVramW; ++xx) shadow_fill_block(xx, yy, g_vram[yy * kVramW + xx]);
    return;
  }
  const int x0 = x & 1023, y0 = y & 511;
  // Whole rows can be copied only when the rectangle does not wrap and there is no shadow to
  // update. All other cases use the loop below, which wraps each position and fills the matching
  // shadow block.
  if (x0 + w <= kVramW && y0 + h <= kVramH && !shadow) {
    for (int i = 0; i < h; ++i)
      std::memcpy(g_vram + static_cast<size_t>(y0 + i) * kVramW + x0, src + static_cast<size_t>(i) * w,
                  static_cast<size_t>(w) * sizeof(u16));
    gpu_vram_dirty_mark_rows(static_cast<unsigned>(y0), static_cast<unsigned>(h));
    return;
  }
  for (int i = 0; i < h; ++i) {
    const int yy = (y + i) & 511;
    for (int j = 0; j < w; ++j) {
      const int xx = (x + j) & 1023;
      const u16 v = src[static_cast<size_t>(i) * w + j];
      g_vram[static_cast<size_t>(yy) * kVramW + xx] = v;
      if (shadow) shadow_fill_block(xx, yy, v);
    }
    gpu_vram_dirty_note_row(static_cast<unsigned>(yy));
  }
}

void sw_vram_transfer_out(int x, int y, int w, int h, u16* dst) {
  if (!dst || !g_vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(dst, g_vram, kVramW * kVramH * sizeof(u16));
    return;
  }
  const int x0 = x & 1023, y0 = y & 511;
  // A rectangle inside VRAM is copied row by row; one that passes an edge is read word by word
  // with wrapped positions. dst is packed, with w words per row in both cases.
  if (x0 + w <= kVramW && y0 + h <= kVramH) {
    for (int i = 0; i < h; ++i)
      std::memcpy(dst + static_cast<size_t>(i) * w, g_vram + static_cast<size_t>(y0 + i) * kVramW + x0,
                  static_cast<size_t>(w) * sizeof(u16));
    return;
  }
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      dst[static_cast<size_t>(i) * w + j] = g_vram[static_cast<size_t>((y + i) & 511) * kVramW + ((x + j) & 1023)];
}

int sw_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  if (h <= 0 || w <= 0 || !dst || !g_vram) return 0;
  for (int i = 0; i < h; ++i) {
    // The pitch is in bytes, so the row start is found through a byte pointer before it is used as
    // pixels.
    u32* out = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + static_cast<ptrdiff_t>(i) * pitch_bytes);
    const u16* row = g_vram + static_cast<size_t>((y + i) & 511) * kVramW;
    for (int j = 0; j < w; ++j) out[j] = argb_of(row[(x + j) & 1023]);
  }
  return w * h;
}

// ---------------------------------------------------------------------------
// Internal resolution

static void free_wide_surfaces() {
  // Ends the current target as well, because it points into one of the surfaces just freed.
  // Drawing then skips the wide surface until a target is set again.
  for (int i = 0; i < 4; ++i) {
    std::free(g_wide_surf[i]);
    g_wide_surf[i] = nullptr;
    g_wide_base[i] = -1;
  }
  g_wide_cur = nullptr;
}

void sw_renderer_set_scale(int factor) {
  std::free(g_hr);
  g_hr = nullptr;
  // The wide surfaces were allocated for the old scale and would be too small or laid out wrongly
  // for the new one. They are created again on demand.
  free_wide_surfaces();
  g_scale = std::clamp(factor, 1, 4);
  g_hr_w = kVramW;
  g_hr_h = kVramH;
  if (factor <= 1) return;
  const int s = g_scale;
  // The new shadow starts filled with zeros and not with the present VRAM contents; later drawing
  // and transfers fill it.
  g_hr = static_cast<u16*>(std::calloc(static_cast<size_t>(kVramW * s) * (kVramH * s), sizeof(u16)));
  // Without memory the renderer goes on at native size. Setting the scale back to 1 keeps all size
  // calculations in step with the missing shadow.
  if (!g_hr) {
    g_scale = 1;
    return;
  }
  g_hr_w = kVramW * s;
  g_hr_h = kVramH * s;
}

int sw_renderer_scale() { return g_scale; }

int sw_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h) {
  if (!shadow_exists()) return sw_render_display(dst, pitch_bytes, x, y, w, h);
  const int s = g_scale;
  if (h * s <= 0 || w * s <= 0 || !dst) return 0;
  for (int r = s * y; r < s * (y + h); ++r) {
    u32* out = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + static_cast<ptrdiff_t>(r - s * y) * pitch_bytes);
    // The remainder of a negative number is negative in C++, so the size is added and the
    // remainder taken again: row -1 of 1024 becomes 1023.
    const int rr = ((r % g_hr_h) + g_hr_h) % g_hr_h;
    const u16* row = g_hr + static_cast<size_t>(rr) * g_hr_w;
    for (int c = s * x; c < s * (x + w); ++c) out[c - s * x] = argb_of(row[((c % g_hr_w) + g_hr_w) % g_hr_w]);
  }
  return (w * s) * (h * s);
}

// ---------------------------------------------------------------------------
// Wide surfaces

static size_t wide_pixels() { return static_cast<size_t>(g_scale * g_wide_w) * (kVramH * g_scale); }

// Looks up a surface by its base column. The pointer is tested first, since the base of an empty
// entry means nothing.
static int wide_find(int base_x) {
  for (int i = 0; i < 4; ++i)
    if (g_wide_surf[i] && g_wide_base[i] == base_x) return i;
  return -1;
}

static u16* wide_surf_for(int base_x, bool allocate) {
  if (g_wide_w <= 0) return nullptr;
  const int found = wide_find(base_x);
  if (found >= 0) return g_wide_surf[found];
  if (!allocate) return nullptr;
  for (int i = 0; i < 4; ++i) {
    // Takes the first free entry and stores the base only when the allocation worked. When all
    // four are in use the result is null; no surface is pushed out for a new one.
    if (g_wide_surf[i]) continue;
    g_wide_surf[i] = static_cast<u16*>(std::calloc(wide_pixels(), sizeof(u16)));
    if (g_wide_surf[i]) g_wide_base[i] = base_x;
    return g_wide_surf[i];
  }
  return nullptr;
}

void sw_wide_configure(int width, int offset) {
  if (width <= 0) {
    free_wide_surfaces();
    g_wide_w = 0;
    g_wide_off = 0;
    return;
  }
  // Width fixes the row length of the surfaces, so a change discards them. A new offset moves only
  // where later drawing lands, and the existing surfaces are kept.
  if (width != g_wide_w) free_wide_surfaces();
  g_wide_w = width;
  g_wide_off = offset;
}

u16* sw_wide_set_target(int base_x) {
  // Creates the surface on first use. If that fails the target is null, and later primitives
  // simply skip the wide surface.
  g_wide_cur = wide_surf_for(base_x, true);
  g_wide_cur_base = base_x;
  return g_wide_cur;
}

void sw_wide_disable_target() { g_wide_cur = nullptr; }

static void wide_fill_rows(u16* surf, int y, int h, int c0, int c1, u16 colour) {
  // c0 and c1 are enlarged columns with c1 exclusive, while y and h are native rows. Rows outside
  // the surface are cut off and do not wrap round.
  const int s = g_scale, W = s * g_wide_w;
  const int r0 = std::max(s * y, 0), r1 = std::min(s * (y + h), kVramH * s);
  for (int r = r0; r < r1; ++r) std::fill(surf + static_cast<size_t>(r) * W + c0, surf + static_cast<size_t>(r) * W + c1, colour);
}

void sw_wide_clear(int base_x, int y, int h, u16 colour) {
  u16* surf = wide_surf_for(base_x, true);
  if (surf) wide_fill_rows(surf, y, h, 0, g_scale * g_wide_w, colour);
}

void sw_wide_clear_margins(int base_x, int y, int h, u16 colour, int flags) {
  u16* surf = wide_surf_for(base_x, true);
  if (!surf) return;
  const int m = g_scale * g_wide_off, W = g_scale * g_wide_w;
  // The margins are cleared only when they exist and leave a picture between them. At scale 2 with
  // width 426 and offset 53, columns 0..105 and 746..851 are margins; bit 0 of flags picks the
  // left one and bit 1 the right.
  if (!(m > 0 && 2 * m < W)) return;
  if (flags & 1) wide_fill_rows(surf, y, h, 0, m, colour);
  if (flags & 2) wide_fill_rows(surf, y, h, W - m, W, colour);
}

int sw_render_wide_display(u32* dst, int pitch_bytes, int base_x, int first_line, int line_count,
                           int capacity_pixels) {
  const u16* surf = wide_surf_for(base_x, false);
  const int s = g_scale;
  if (!surf || g_wide_w <= 0 || s * line_count <= 0 || !dst) return 0;
  const int W = s * g_wide_w, H = kVramH * s;
  // The caller's buffer must hold every row at its pitch: refuse rather
  // than write past it.
  const s64 rows = static_cast<s64>(s) * line_count;
  // The last row needs its W pixels but no full pitch. For W = 852, a pitch of 3408 bytes and 480
  // rows, the need is 479 * 852 + 852 = 408960 pixels; it is computed in 64 bits so that large
  // values cannot overflow.
  if (pitch_bytes < W * 4 || (rows - 1) * (pitch_bytes / 4) + W > capacity_pixels) return 0;
  for (int r = s * first_line; r < s * (first_line + line_count); ++r) {
    u32* out = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) +
                                      static_cast<ptrdiff_t>(r - s * first_line) * pitch_bytes);
    // Lines above or below the surface repeat its first or last row, unlike the native scan-out,
    // which wraps round VRAM.
    const u16* row = surf + static_cast<size_t>(std::clamp(r, 0, H - 1)) * W;
    for (int c = 0; c < W; ++c) out[c] = argb_of(row[c]);
  }
  return W * s * line_count;
}

int sw_wide_dump_full(u32* dst, int capacity_pixels, int* width, int* height, int base_x) {
  const u16* surf = wide_surf_for(base_x, false);
  if (!surf || g_wide_w <= 0 || !dst) return 0;
  const int W = g_scale * g_wide_w, H = kVramH * g_scale;
  // Compared in 64 bits before anything is written, so either the whole surface is copied or
  // nothing is.
  if (static_cast<s64>(capacity_pixels) < static_cast<s64>(W) * H) return 0;
  for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) dst[i] = argb_of(surf[i]);
  if (width) *width = W;
  if (height) *height = H;
  return W * H;
}

int sw_wide_width() { return g_wide_w; }

void sw_wide_emit_tile(int clip_top, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, u32 colour,
                       int semi, int mode, int raw) {
  if (!g_wide_cur) return;
  // Overwrites the shared modulation, raw and semi-transparency state and does not restore it, so
  // the next primitive has to set its own. The mask, window and filter settings stay in force.
  g_mod_r = (colour >> 3) & 31;
  g_mod_g = (colour >> 11) & 31;
  g_mod_b = (colour >> 19) & 31;
  g_raw_texture = raw != 0;
  g_semi_trans_enabled = semi != 0;
  g_semi_trans_mode = mode & 3;
  const int s = g_scale;
  // Draws a 16 x 16 tile into the wide surface alone, leaving VRAM and the shadow untouched. The
  // clip is the full width by 240 lines from clip_top and does not use the current draw area.
  RasterTarget wt{g_wide_cur, s * g_wide_w, s * kVramH, s, 0, s * clip_top, s * g_wide_w - 1,
                  s * (clip_top + 240) - 1};
  raster_textured_rect(&wt, s * (x + g_wide_off - g_wide_cur_base), s * y, 16 * s, 16 * s, u, v, clut_x, clut_y,
                       texpage);
}
