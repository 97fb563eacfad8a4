/*
 * Bakes a table of RGB bytes indexed by a 15-bit colour with red in the low five bits. Kind 0 or
 * an unusable request gets a plain bit expansion and a set flag byte; the other kinds run each
 * colour through gamma, a primaries conversion, a black lift and sRGB encoding. Lookups afterwards
 * are plain byte reads. The caller owns the table and releases it with color_lut_destroy.
 */
#include "gpu/color_lut.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFlagByte = 3 * 32768;

constexpr double kSrgb[4][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.329}};
constexpr double kDisplayP3[4][2] = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}, {0.3127, 0.329}};

struct ScreenKindRow {
  const char* name;
  double primaries[4][2];
  double base_gamma, gamma_per_strength, default_strength;
  double peak_gain, black_lift;
};

// Index = kind; row 0 (raw) is never modelled.
constexpr ScreenKindRow kKinds[4] = {
    {"raw", {}, 0, 0, 0, 0, 0},
    {"crt", {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.4, 0.4, 0.0, 0.92, 0.004},
    {"composite", {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.4, 0.4, 0.25, 0.9, 0.012},
    {"trinitron", {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.35, 0.0, 0.0, 0.95, 0.002},
};

// The output must not be one of the inputs, since cells are cleared and summed in place.
void mat_mul(const Mat3 a, const Mat3 b, Mat3 out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      out[i][j] = 0;
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    }
}

// Repeating the top bits at the bottom reaches full range: 31 gives 255, 16 gives 132.
u8 expand5(int c) { return static_cast<u8>((c << 3) | (c >> 2)); }

double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

u8 to_byte(double v) {
  if (v < 0) return 0;
  return static_cast<u8>(std::trunc(std::fmin(v, 1.0) * 255.0 + 0.5));
}

}  // namespace

bool screen_kind_from_name(const char* name, int* kind) {
  if (!name || !kind) return false;
  for (int k = 0; k < 4; ++k)
    if (std::strcmp(name, kKinds[k].name) == 0) {
      *kind = k;
      return true;
    }
  return false;
}

// Cofactors over the determinant; a singular matrix divides by zero, and out must not be m.
void mat_inverse(const Mat3 m, Mat3 out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

// Scales the primaries' columns so that RGB (1, 1, 1) lands on the white point with Y = 1. Each y
// must be non-zero.
void rgb_to_xyz(const double pr[4][2], Mat3 out) {
  Mat3 p;
  for (int c = 0; c < 3; ++c) {
    const double x = pr[c][0], y = pr[c][1];
    p[0][c] = x / y;
    p[1][c] = 1.0;
    p[2][c] = (1.0 - x - y) / y;
  }
  const double w[3] = {pr[3][0] / pr[3][1], 1.0, (1.0 - pr[3][0] - pr[3][1]) / pr[3][1]};
  Mat3 inv;
  mat_inverse(p, inv);
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = p[r][c] * s[c];
}

ScreenLut* color_lut_create(const ScreenLutParams* params) {
  auto* lut = static_cast<ScreenLut*>(std::calloc(1, sizeof(ScreenLut)));
  if (!lut) return nullptr;
  if (!params || params->kind <= 0 || params->kind > 3) {
    lut->bytes[kFlagByte] = 1;
    for (int c = 0; c < 32768; ++c) {
      lut->bytes[3 * c] = expand5(c & 31);
      lut->bytes[3 * c + 1] = expand5((c >> 5) & 31);
      lut->bytes[3 * c + 2] = expand5((c >> 10) & 31);
    }
    return lut;
  }
  const ScreenKindRow& k = kKinds[params->kind];
  // A negative strength picks the default, and values above 1 count as 1 for gamma: composite by
  // default gets 2.4 + 0.4 * 0.25 = 2.5.
  const double strength = params->strength < 0 ? k.default_strength : params->strength;
  const double gamma = k.base_gamma + k.gamma_per_strength * std::fmin(strength, 1.0);
  Mat3 m_src, m_dst, m_dst_inv, conv;
  rgb_to_xyz(k.primaries, m_src);
  rgb_to_xyz(params->target == 1 ? kDisplayP3 : kSrgb, m_dst);
  mat_inverse(m_dst, m_dst_inv);
  // Linear source RGB goes to XYZ, then to the target's RGB.
  mat_mul(m_dst_inv, m_src, conv);
  for (int c = 0; c < 32768; ++c) {
    double in[3] = {(c & 31) / 31.0, ((c >> 5) & 31) / 31.0, ((c >> 10) & 31) / 31.0};
    for (double& v : in) v = std::fmin(std::pow(v, gamma) * k.peak_gain, 1.0);
    for (int i = 0; i < 3; ++i) {
      double v = conv[i][0] * in[0] + conv[i][1] * in[1] + conv[i][2] * in[2];
      // A source colour outside the target gamut can leave 0..1, so it is clamped before encoding.
      v = std::fmin(std::fmax(v, 0.0), 1.0);
      // Black rises to black_lift while full white stays at 1.
      v = v * (1.0 - k.black_lift) + k.black_lift;
      lut->bytes[3 * c + i] = to_byte(srgb_encode(v));
    }
  }
  return lut;
}

void color_lut_destroy(ScreenLut* lut) { std::free(lut); }

int color_lut_is_passthrough(const ScreenLut* lut) { return lut ? lut->bytes[kFlagByte] : 0; }

void color_lut_map555(const ScreenLut* lut, u16 colour, u8* r, u8* g, u8* b) {
  // Bit 15 is masked off, which keeps the index inside the triples.
  const size_t i = 3u * (colour & 0x7FFFu);
  *r = lut->bytes[i];
  *g = lut->bytes[i + 1];
  *b = lut->bytes[i + 2];
}
