// Random drawing scenes for comparing rasterisers: a VRAM of noise (so
// textures hold transparent and semi-transparent texels) and many random
// primitives with random drawing state, all sent through a backend table so
// that the software and OpenGL renderers draw the very same calls.
//
// Every random draw goes into a named value (or a braced array) before the
// call that uses it: the order of a call's arguments is unspecified, and the
// scenes must be the same with every compiler.
#pragma once
#include "gpu/gpu_render.h"

namespace scenes {

struct Rng {
  u32 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<u32>(hi - lo + 1)); }
};

// Fills a 1024 x 512 VRAM array: one texel in eight is transparent.
inline void noise_vram(Rng& rng, u16* vram) {
  for (int i = 0; i < 1024 * 512; ++i) {
    const u32 r = rng.next();
    vram[i] = (r & 7) == 0 ? 0 : static_cast<u16>(r >> 8);
  }
}

// Random clip, blend, mask, window and modulation for the next primitive.
inline void random_state(const RendererBackend* b, Rng& rng, bool textured) {
  if (rng.in(0, 3) == 0) {
    const int a[] = {rng.in(0, 200), rng.in(0, 200), rng.in(300, 1023), rng.in(250, 511)};
    b->set_draw_area(a[0], a[1], a[2], a[3]);
  } else {
    b->set_draw_area(0, 0, 1023, 511);
  }
  const int blend[] = {rng.in(0, 2), rng.in(0, 3)};
  b->set_semi_transparency(blend[0] == 0, blend[1]);
  const int mask[] = {rng.in(0, 4), rng.in(0, 4)};
  b->set_mask_bits(mask[0] == 0, mask[1] == 0);
  if (textured) {
    b->set_texture_window(rng.in(0, 2) == 0 ? rng.next() & 0xFFFFF : 0);
    const int m[] = {rng.in(0, 255), rng.in(0, 255), rng.in(0, 255), rng.in(0, 5)};
    b->set_color_modulation(m[0], m[1], m[2], m[3] == 0);
  }
}

inline u16 random_texpage(Rng& rng) {
  const int f[] = {rng.in(0, 15), rng.in(0, 1), rng.in(0, 2)};
  return static_cast<u16>(f[0] | f[1] << 4 | f[2] << 7);
}

// kind: 0 flat, 1 Gouraud, 2 textured, 3 shaded textured.
inline void random_triangle(const RendererBackend* b, Rng& rng, int kind) {
  int x[3], y[3], u[3], v[3];
  const int span = rng.in(0, 3) == 0 ? 700 : 120;
  const int cx = rng.in(-60, 1000);
  const int cy = rng.in(-60, 520);
  for (int i = 0; i < 3; ++i) {
    x[i] = cx + rng.in(-span, span);
    y[i] = cy + rng.in(-span / 2, span / 2);
    u[i] = rng.in(0, 255);
    v[i] = rng.in(0, 255);
  }
  random_state(b, rng, kind >= 2);
  const u16 clut_x = static_cast<u16>(rng.in(0, 63) * 16);
  const u16 clut_y = static_cast<u16>(rng.in(0, 511));
  switch (kind) {
    case 0: b->draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2], static_cast<u16>(rng.next())); break;
    case 1: {
      const u32 c[] = {rng.next(), rng.next(), rng.next()};
      b->draw_gouraud_triangle(x[0], y[0], static_cast<u16>(c[0] & 0x7FFF), x[1], y[1],
                               static_cast<u16>(c[1] & 0x7FFF), x[2], y[2], static_cast<u16>(c[2] & 0x7FFF));
      break;
    }
    case 2: {
      const u16 page = random_texpage(rng);
      b->draw_textured_triangle(x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2], u[2], v[2], clut_x,
                                clut_y, page);
      break;
    }
    default: {
      const u32 c[] = {rng.next(), rng.next(), rng.next()};
      const u16 page = random_texpage(rng);
      const bool raw = rng.in(0, 3) == 0;
      b->draw_shaded_textured_triangle(x[0], y[0], u[0], v[0], c[0] & 0xFFFFFF, x[1], y[1], u[1], v[1],
                                       c[1] & 0xFFFFFF, x[2], y[2], u[2], v[2], c[2] & 0xFFFFFF, clut_x, clut_y,
                                       page, raw);
      break;
    }
  }
}

// kind: 0 flat rectangle, 1 sprite, 2 scaled sprite; -1 picks one at random.
inline void random_rect(const RendererBackend* b, Rng& rng, int kind = -1) {
  random_state(b, rng, true);
  const int r[] = {rng.in(-40, 1000), rng.in(-40, 500), rng.in(0, 300), rng.in(0, 200)};
  const int x = r[0], y = r[1], w = r[2], h = r[3];
  const u16 clut_x = static_cast<u16>(rng.in(0, 63) * 16);
  const u16 clut_y = static_cast<u16>(rng.in(0, 511));
  const int pick = rng.in(0, 2);
  switch (kind < 0 ? pick : kind) {
    case 0: b->draw_flat_rect(x, y, w, h, static_cast<u16>(rng.next())); break;
    case 1: {
      const int uv[] = {rng.in(0, 255), rng.in(0, 255)};
      const u16 page = random_texpage(rng);
      b->draw_textured_rect(x, y, w, h, uv[0], uv[1], clut_x, clut_y, page);
      break;
    }
    default: {
      const int uv[] = {rng.in(0, 255), rng.in(0, 255), rng.in(0, 255), rng.in(0, 255)};
      const u16 page = random_texpage(rng);
      b->draw_textured_rect_scaled(x, y, w, h, uv[0], uv[1], uv[2], uv[3], clut_x, clut_y, page);
      break;
    }
  }
}

// The one-shot data a primitive may carry: perspective weights and, where
// asked, sub-pixel vertices.
inline void random_one_shot(const RendererBackend* b, Rng& rng, bool perspective, bool precise) {
  if (perspective && rng.in(0, 1)) {
    const int w[] = {rng.in(1, 400), rng.in(1, 400), rng.in(1, 400)};
    b->set_perspective_triangle(1, w[0] / 100.0f, w[1] / 100.0f, w[2] / 100.0f);
  }
  if (precise && rng.in(0, 1)) {
    const int p[] = {rng.in(-60, 1000), rng.in(0, 0xFFFF), rng.in(-60, 520), rng.in(-60, 1000),
                     rng.in(-60, 520),  rng.in(0, 0xFFFF), rng.in(-60, 1000), rng.in(-60, 520)};
    b->set_precise_triangle(1, p[0] << 16 | p[1], p[2] << 16, p[3] << 16, p[4] << 16 | p[5],
                            p[6] << 16 | 0x8000, p[7] << 16 | 0x7FFF);
  }
}

}  // namespace scenes
