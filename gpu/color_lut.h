// Display colour model: the 15-bit colours baked once through a model of a
// period television into a 32768-entry RGB table.
#pragma once
#include "platform/types.h"

struct ScreenLutParams {
  int kind;         // 0 raw, 1 crt, 2 composite, 3 trinitron
  double strength;  // negative: the kind's default
  int target;       // 1 Display-P3, otherwise sRGB
};

// 98,305 bytes: RGB triples for colours 0..32767, then the passthrough flag.
struct ScreenLut {
  u8 bytes[3 * 32768 + 1];
};

using Mat3 = double[3][3];

bool screen_kind_from_name(const char* name, int* kind);
ScreenLut* color_lut_create(const ScreenLutParams* params);
void color_lut_destroy(ScreenLut* lut);
int color_lut_is_passthrough(const ScreenLut* lut);
void color_lut_map555(const ScreenLut* lut, u16 colour, u8* r, u8* g, u8* b);
// Chromaticities: {x, y} of red, green, blue and white.
void rgb_to_xyz(const double primaries[4][2], Mat3 out);
void mat_inverse(const Mat3 m, Mat3 out);
