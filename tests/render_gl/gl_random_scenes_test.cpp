// Random scenes drawn by the software rasteriser and by the OpenGL renderer
// at scale 1, compared primitive by primitive: after each primitive GL's
// VRAM is read back, compared with the software picture and then set to it,
// so that one difference never spreads into later primitives.
//
// Besides the tolerances per scene, two rules of the GL path are counted
// apart and allowed everywhere: a texel's STP bit becomes the pixel's mask
// bit (bit 15), and a primitive whose page or CLUT lies under itself reads
// the texels as they were before it (the software reads each texel after
// the pixels before it were written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl_support.h"
#include "gpu/gpu_internal.h"
#include "tests/support/random_scenes.h"

namespace {

using scenes::Rng;
using Backend = const RendererBackend*;

// The GPU core hands the renderers 15-bit colours (bit 15 clear); the
// generator's random words are cut to that, and every primitive call is
// noted so that a failure names the first primitive that differs.
Backend g_inner = nullptr;
std::string g_last;
RendererBackend g_gpu15{};
// The textured primitive's page or CLUT lies under the primitive itself.
bool g_reads_itself = false;

// Does the box (x1, y1)-(x2, y2) reach the texels or CLUT entries of page tp?
bool reads_box(int x1, int y1, int x2, int y2, int tp, int clut_x, int clut_y) {
  const int depth = std::min((tp >> 7) & 3, 2);
  const int px = (tp & 15) * 64, py = ((tp >> 4) & 1) * 256;
  const int width = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
  auto meets = [&](int ax1, int ay1, int ax2, int ay2) {
    // Pages past column 1023 wrap to the left edge.
    for (const int shift : {0, -1024})
      if (ax1 + shift <= x2 && ax2 + shift >= x1 && ay1 <= y2 && ay2 >= y1) return true;
    return false;
  };
  if (meets(px, py, px + width - 1, py + 255)) return true;
  return depth < 2 && meets(clut_x, clut_y, clut_x + (depth == 0 ? 15 : 255), clut_y);
}

void note_textured(const int* xs, const int* ys, int n, int tp, int clut_x, int clut_y) {
  const int x1 = *std::min_element(xs, xs + n), x2 = *std::max_element(xs, xs + n);
  const int y1 = *std::min_element(ys, ys + n), y2 = *std::max_element(ys, ys + n);
  g_reads_itself = reads_box(x1, y1, x2, y2, tp, clut_x, clut_y);
}

template <class... A>
void note(const char* name, A... a) {
  g_last = name;
  for (const long v : {static_cast<long>(a)...}) g_last += " " + std::to_string(v);
}

Backend gpu15(Backend inner) {
  g_inner = inner;
  g_gpu15 = *inner;
  g_gpu15.draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2, u16 c) {
    note("flat_triangle", x0, y0, x1, y1, x2, y2, c & 0x7FFF);
    g_reads_itself = false;
    g_inner->draw_flat_triangle(x0, y0, x1, y1, x2, y2, c & 0x7FFF);
  };
  g_gpu15.draw_gouraud_triangle = [](int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2) {
    note("gouraud_triangle", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    g_reads_itself = false;
    g_inner->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  };
  g_gpu15.draw_flat_rect = [](int x, int y, int w, int h, u16 c) {
    note("flat_rect", x, y, w, h, c & 0x7FFF);
    g_reads_itself = false;
    g_inner->draw_flat_rect(x, y, w, h, c & 0x7FFF);
  };
  g_gpu15.draw_textured_triangle = [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                      int y2, int u2, int v2, u16 cx, u16 cy, u16 tp) {
    note("textured_triangle", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
    const int xs[] = {x0, x1, x2}, ys[] = {y0, y1, y2};
    note_textured(xs, ys, 3, tp, cx, cy);
    g_inner->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
  };
  g_gpu15.draw_shaded_textured_triangle = [](int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1,
                                             int v1, u32 c1, int x2, int y2, int u2, int v2, u32 c2, u16 cx,
                                             u16 cy, u16 tp, int raw) {
    note("shaded_textured_triangle", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
    const int xs[] = {x0, x1, x2}, ys[] = {y0, y1, y2};
    note_textured(xs, ys, 3, tp, cx, cy);
    g_inner->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp,
                                           raw);
  };
  g_gpu15.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, u16 cx, u16 cy, u16 tp) {
    note("textured_rect", x, y, w, h, u, v, cx, cy, tp);
    const int xs[] = {x, x + w}, ys[] = {y, y + h};
    note_textured(xs, ys, 2, tp, cx, cy);
    g_inner->draw_textured_rect(x, y, w, h, u, v, cx, cy, tp);
  };
  g_gpu15.draw_textured_rect_scaled = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, u16 cx,
                                         u16 cy, u16 tp) {
    note("textured_rect_scaled", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
    const int xs[] = {x, x + w}, ys[] = {y, y + h};
    note_textured(xs, ys, 2, tp, cx, cy);
    g_inner->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
  };
  return &g_gpu15;
}

struct Counts {
  long drawn = 0;      // pixels the software rasteriser changed
  long differing = 0;  // pixels that differ beyond the rule below
  long stp_mask = 0;   // only bit 15 differs, set by GL from the texel's STP bit
  long own_texels = 0; // differ where the primitive reads texels it draws itself
  long over2 = 0;      // of those, pixels off by more than 2 levels in a channel (or in bit 15)
  int max_level = 0;   // largest 5-bit channel difference among `differing`
  std::string first;
};

// Why GL may differ, where it is built differently on purpose.
constexpr const char* kExact = "";
constexpr const char* kBilinear =
    "bilinear weights: GL takes them in floats, the software in 1/256 steps (same coordinate, same shift)";

struct RandomScene {
  const char* what;
  bool filter, perspective, textured;
  void (*draw)(Backend, Rng&);
  // Pixels allowed to differ, and to differ by more than 2 levels (or in
  // bit 15), per million drawn; 0, 0 means the pictures must be equal.
  int any_ppm, over2_ppm;
  const char* why;
};

const RandomScene kScenes[] = {
    {"flat triangles", false, false, false, [](Backend b, Rng& r) { scenes::random_triangle(b, r, 0); }, 0, 0,
     kExact},
    {"Gouraud triangles", false, false, false, [](Backend b, Rng& r) { scenes::random_triangle(b, r, 1); }, 0, 0,
     kExact},
    {"textured triangles", false, false, true, [](Backend b, Rng& r) { scenes::random_triangle(b, r, 2); }, 0, 0,
     kExact},
    {"shaded textured triangles", false, false, true, [](Backend b, Rng& r) { scenes::random_triangle(b, r, 3); },
     0, 0, kExact},
    {"perspective-corrected textured triangles", false, true, true,
     [](Backend b, Rng& r) { scenes::random_triangle(b, r, r.in(2, 3)); }, 0, 0, kExact},
    {"bilinear textured triangles", true, false, true,
     [](Backend b, Rng& r) { scenes::random_triangle(b, r, r.in(2, 3)); }, 8000, 1500, kBilinear},
    {"flat rectangles", false, false, false, [](Backend b, Rng& r) { scenes::random_rect(b, r, 0); }, 0, 0,
     kExact},
    {"sprites", false, false, true, [](Backend b, Rng& r) { scenes::random_rect(b, r, 1); }, 0, 0, kExact},
    {"scaled sprites", false, false, true, [](Backend b, Rng& r) { scenes::random_rect(b, r, 2); }, 0, 0,
     kExact},
    {"bilinear sprites", true, false, true, [](Backend b, Rng& r) { scenes::random_rect(b, r, r.in(1, 2)); }, 14000,
     4500, kBilinear},
};

constexpr int kPrims = 150;

void compare(const std::vector<u16>& before, const std::vector<u16>& sw, const std::vector<u16>& gl, bool textured,
             Counts& c) {
  for (size_t i = 0; i < sw.size(); ++i) {
    if (sw[i] != before[i]) ++c.drawn;
    if (sw[i] == gl[i]) continue;
    if (textured && gl[i] == (sw[i] | 0x8000)) {
      ++c.stp_mask;
      continue;
    }
    if (g_reads_itself) {
      ++c.own_texels;
      continue;
    }
    ++c.differing;
    int level = (sw[i] ^ gl[i]) & 0x8000 ? 32 : 0;
    for (int sh = 0; sh <= 10; sh += 5) level = std::max(level, std::abs(((sw[i] >> sh) & 31) - ((gl[i] >> sh) & 31)));
    c.max_level = std::max(c.max_level, level);
    if (level > 2) ++c.over2;
    if (c.first.empty()) c.first = "first differing primitive: " + g_last + ";";
    if (c.first.size() < 400) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " (%d,%d) sw %04X gl %04X;", static_cast<int>(i % 1024),
                    static_cast<int>(i / 1024), sw[i], gl[i]);
      c.first += buf;
    }
  }
}

Counts run_scene(const RandomScene& s) {
  static std::vector<u16> sw(1024 * 512), gl(1024 * 512), before(1024 * 512);
  Backend glb = gl_backend_get();
  Rng rng{0x2545F491u};
  scenes::noise_vram(rng, sw.data());
  gl = sw;
  glb->init(gl.data());
  g_gpu.display_depth = 0;  // no 24-bit movie policy here
  gl_renderer_restage_vram_after_savestate();
  Counts c;
  for (int i = 0; i < kPrims; ++i) {
    before = sw;
    Rng twin = rng;
    SW_BACKEND.init(sw.data());
    gltest::reset_state(&SW_BACKEND);
    SW_BACKEND.set_texture_filter(s.filter);
    scenes::random_one_shot(&SW_BACKEND, twin, s.perspective, false);
    s.draw(gpu15(&SW_BACKEND), twin);

    glb->init(gl.data());
    gltest::reset_state(glb);
    glb->set_texture_filter(s.filter);
    scenes::random_one_shot(glb, rng, s.perspective, false);
    s.draw(gpu15(glb), rng);
    gl_renderer_sync_cpu();

    compare(before, sw, gl, s.textured, c);
    // Always, not only after a difference: GL's target keeps 8-bit colours,
    // and a mode 0 blend leaves half a level there that packs to the same
    // 5-bit word but can carry a later blend one level higher.
    gl = sw;
    gl_renderer_restage_vram_after_savestate();
  }
  // Later tests start from the default drawing state, not the last random one.
  gltest::reset_state(glb);
  gltest::unbind_vram();
  return c;
}

TEST(GlRandomScenes, EachPrimitiveMatchesTheSoftwareRasteriserAtScaleOne) {
  ASSERT_TRUE(gltest::start_pipeline(1)) << gltest::host().error;
  const GpuCore saved = g_gpu;
  for (const RandomScene& s : kScenes) {
    SCOPED_TRACE(s.what);
    const Counts c = run_scene(s);
    std::printf("[ scene    ] %-42s drawn %7ld, differing %6ld (over 2 levels %6ld, max %2d); named rules: "
                "texel STP in bit 15 %6ld, texels drawn by the primitive itself %6ld\n",
                s.what, c.drawn, c.differing, c.over2, c.max_level, c.stp_mask, c.own_texels);
    EXPECT_GT(c.drawn, 100000);
    EXPECT_LE(c.differing * 1000000, c.drawn * s.any_ppm) << s.why << "\n" << c.first;
    EXPECT_LE(c.over2 * 1000000, c.drawn * s.over2_ppm) << s.why << "\n" << c.first;
  }
  g_gpu = saved;
}

}  // namespace
