// At scale 1 the GL target, read back into VRAM, equals what the software
// rasteriser draws for the same calls. Where the GL pipeline is built
// differently on purpose, the difference is bounded and named per scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl_support.h"
#include "gpu/gpu_internal.h"

namespace {

using Backend = const RendererBackend*;

// Packs red into bits 0-4, green into 5-9 and blue into 10-14 with bit 15 clear: rgb(12, 16, 20)
// is 0x520C. Nothing is masked, so a channel above 31 would spill into the next.
u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

// Uploads a w x h block filled by f(x, y) through the backend's transfer.
template <class F>
void upload(Backend b, int x0, int y0, int w, int h, F f) {
  std::vector<u16> block(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) block[static_cast<size_t>(y) * w + x] = f(x, y);
  b->vram_transfer_in(x0, y0, w, h, block.data());
}

// A 16-entry CLUT at (0, 480) and a 256-entry one at (0, 481).
void upload_cluts(Backend b) {
  // Entry 0 is the transparent colour; the odd green value keeps the other fifteen entries
  // non-zero.
  upload(b, 0, 480, 16, 1, [](int x, int) { return x == 0 ? u16{0} : rgb(2 * x, 31 - 2 * x, x); });
  upload(b, 0, 481, 256, 1, [](int x, int) { return x == 0 ? u16{0} : rgb(x & 31, (x >> 3) & 31, (x * 7) & 31); });
}

// Texture pages at x = 512, y = 256 (page word 8 | 1 << 4 plus the depth).
constexpr int kPage = 8 | 1 << 4;
// Bits 7-8 select the texel depth, giving page words 0x18, 0x98 and 0x118.
constexpr int kPage4 = kPage, kPage8 = kPage | 1 << 7, kPage15 = kPage | 2 << 7;

void texture_4bit(Backend b) {
  upload(b, 512, 256, 16, 64, [](int x, int y) {
    u16 w = 0;
    // The leftmost texel sits in the lowest nibble, so at x = 1, y = 2 the indices 6, 7, 8, 9 pack
    // to 0x9876.
    for (int n = 0; n < 4; ++n) w |= static_cast<u16>(((x * 4 + n + y) % 16) << (4 * n));
    return w;
  });
}
void texture_8bit(Backend b) {
  upload(b, 512, 256, 32, 64, [](int x, int y) {
    // The low byte is the left texel. Odd columns shift three times as fast per row as even ones:
    // x = 3, y = 10 gives 16 and 37, stored as 0x2510.
    return static_cast<u16>(((x * 2 + y) & 255) | (((x * 2 + 1 + 3 * y) & 255) << 8));
  });
}
void texture_15bit(Backend b, bool stp) {
  upload(b, 512, 256, 64, 64, [stp](int x, int y) {
    if ((x + y) % 7 == 0) return u16{0};  // transparent texels
    const u16 c = rgb(x & 31, y & 31, (x ^ y) & 31);
    // Bit 15 goes on in alternate groups of four columns, so one sprite holds both blending and
    // opaque texels. Texel (4, 0) becomes 0x9004 instead of 0x1004.
    return static_cast<u16>(stp && (x & 4) ? c | 0x8000 : c);
  });
}

void gray_backdrop(Backend b) { b->fill_rect(0, 0, 400, 300, rgb(12, 16, 20)); }

// What may differ between the two pictures.
enum class Allow {
  kNothing,
  // At most `limit` pixels, each explained by a pixel next to it (GL's value
  // beside it in the software picture or the other way round): an edge
  // sampled on GL's pixel-centre grid, or a texel one step away.
  kNeighbour,
  // Any pixel, by at most `limit` 5-bit levels per channel.
  kLevels,
};

// The same draw function runs once per backend, so it must be a captureless lambda. It may rely on
// zeroed VRAM and on the state from reset_state, not on an earlier scene.
struct Scene {
  const char* what;
  void (*draw)(Backend b);
  Allow allow = Allow::kNothing;
  int limit = 0;
  const char* why = "";
  bool ignore_mask_bit = false;  // GL keeps a texel's STP bit, software drops it
};

constexpr const char* kLineSteps = "GL's diamond rule leaves out a line's last point and steps slanted lines its own way";
const Scene kScenes[] = {
    {"fill wrapping at both VRAM edges", [](Backend b) { b->fill_rect(1000, 500, 100, 40, rgb(5, 10, 15)); }},
    {"fill of 2048 x 1024 covers VRAM once", [](Backend b) { b->fill_rect(0, 0, 2048, 1024, rgb(31, 0, 7)); }},
    {"fill clears the mask bit and ignores the drawing area and check bit",
     [](Backend b) {
       // Marks the square, then enables the check and shrinks the drawing area, so a fill obeying
       // either would leave gaps inside x 16..79, y 16..47.
       b->set_mask_bits(1, 0);
       b->draw_flat_rect(10, 10, 50, 50, rgb(31, 31, 31));
       b->set_mask_bits(0, 1);
       b->set_draw_area(0, 0, 20, 20);
       b->fill_rect(16, 16, 64, 32, rgb(1, 2, 3));
     }},
    {"flat right triangle", [](Backend b) { b->draw_flat_triangle(0, 0, 64, 0, 0, 64, rgb(31, 31, 0)); }},
    {"flat rectangles and clipping to the drawing area",
     [](Backend b) {
       b->draw_flat_rect(5, 5, 30, 20, rgb(3, 20, 9));
       // Set after the first rectangle, which must stay unclipped; the second shrinks to x 40..99,
       // y 40..79.
       b->set_draw_area(40, 40, 99, 79);
       b->draw_flat_rect(20, 20, 200, 200, rgb(9, 3, 20));
     }},
    {"flat slanted triangles", [](Backend b) {
       // The two triangles wind in opposite directions, so face culling would lose one of them.
       b->draw_flat_triangle(10, 10, 90, 30, 40, 80, rgb(20, 5, 9));
       b->draw_flat_triangle(200, 10, 150, 120, 260, 60, rgb(1, 30, 9));
     }},
    {"Gouraud triangle red to green to blue",
     [](Backend b) { b->draw_gouraud_triangle(0, 0, rgb(31, 0, 0), 64, 0, rgb(0, 31, 0), 0, 64, rgb(0, 0, 31)); }},
    {"the four blend modes over flat colour",
     [](Backend b) {
       const u16 bg[4] = {rgb(12, 16, 20), rgb(30, 2, 16), rgb(3, 31, 8), rgb(31, 31, 31)};
       const u16 fg[4] = {rgb(7, 20, 31), rgb(31, 31, 0), rgb(16, 5, 2), rgb(1, 2, 31)};
       for (int i = 0; i < 4; ++i) {
         // Each background has to be opaque, and the previous row left blending on in mode 3.
         b->set_semi_transparency(0, 0);
         b->draw_flat_rect(0, 40 * i, 160, 30, bg[i]);
         for (int mode = 0; mode < 4; ++mode) {
           b->set_semi_transparency(1, mode);
           b->draw_flat_rect(40 * mode, 40 * i + 5, 30, 20, fg[i]);
         }
       }
     }},
    {"mode 2 subtracts to black, not below",
     [](Backend b) {
       // Red 2 - 31 must clamp to 0; a wrapped result would change the colour.
       b->draw_flat_rect(0, 0, 20, 20, rgb(2, 3, 4));
       b->set_semi_transparency(1, 2);
       b->draw_flat_rect(0, 0, 20, 20, rgb(31, 31, 31));
     }},
    {"mask set then check: marked pixels keep their colour",
     [](Backend b) {
       b->set_mask_bits(1, 0);
       b->draw_flat_rect(10, 10, 40, 40, rgb(31, 0, 0));
       b->set_mask_bits(0, 1);
       b->draw_flat_rect(0, 0, 80, 80, rgb(0, 31, 0));
       // With both bits on, blue marks what it draws, so the white rectangle shows only where it
       // lies outside blue.
       b->set_mask_bits(1, 1);
       b->draw_flat_rect(60, 60, 40, 40, rgb(0, 0, 31));
       b->draw_flat_rect(70, 70, 40, 40, rgb(31, 31, 31));
       b->set_mask_bits(0, 0);
       b->draw_flat_rect(90, 90, 40, 40, rgb(9, 9, 9));
     }},
    {"a check bit turned off later does not reach primitives drawn before",
     [](Backend b) {
       b->set_mask_bits(1, 0);
       b->draw_flat_rect(0, 0, 32, 32, rgb(31, 0, 0));
       b->set_mask_bits(0, 1);
       b->draw_flat_triangle(0, 0, 64, 0, 0, 64, rgb(0, 31, 0));
       // The red square lies wholly inside the triangle and must survive. If the triangle were
       // still queued and drawn with this later state, green would cover it.
       b->set_mask_bits(0, 0);
       b->draw_flat_rect(100, 0, 8, 8, rgb(0, 0, 31));
     }},
    {"4-bit texture through a CLUT",
     [](Backend b) {
       upload_cluts(b);
       texture_4bit(b);
       b->draw_textured_rect(10, 10, 64, 64, 0, 0, 0, 480, kPage4);
     }},
    {"8-bit texture through a CLUT",
     [](Backend b) {
       upload_cluts(b);
       texture_8bit(b);
       b->draw_textured_rect(10, 10, 64, 64, 0, 0, 0, 481, kPage8);
     }},
    {"15-bit texture with a texture window",
     [](Backend b) {
       texture_15bit(b, false);
       // Window fields count in steps of 8 texels: bits 3-4 of u are replaced by 8 and those of v
       // by 16, so u = 50 reads column 42.
       b->set_texture_window(3 | 3 << 5 | 1 << 10 | 2 << 15);
       b->draw_textured_rect(0, 0, 100, 100, 0, 0, 0, 0, kPage15);
     }},
    {"4-bit texture window and a raw sprite",
     [](Backend b) {
       upload_cluts(b);
       texture_4bit(b);
       // Offset bits outside the mask have no effect: u = 20 reads column 28, while v = 20 reads
       // row 4.
       b->set_texture_window(1 | 2 << 5 | 3 << 10 | 1 << 15);
       b->draw_textured_rect(0, 0, 64, 64, 0, 0, 0, 480, kPage4);
       b->set_texture_window(0);
       b->set_color_modulation(128, 128, 128, 1);
       b->draw_textured_rect(100, 0, 32, 32, 8, 8, 0, 480, kPage4);
     }},
    {"textured triangle over a 15-bit gradient",
     [](Backend b) {
       // Each texel encodes its own coordinates, so a wrong sample tells which texel was read.
       // Blue 1 keeps texel (0, 0) from being transparent.
       upload(b, 0, 256, 32, 32, [](int x, int y) { return rgb(x, y, 1); });
       b->draw_textured_triangle(100, 0, 0, 0, 132, 0, 32, 0, 100, 32, 0, 32, 0, 0, 2 << 7 | 1 << 4);
     }},
    {"shaded textured triangle with neutral colour",
     [](Backend b) {
       upload(b, 512, 256, 64, 64, [](int x, int y) { return rgb(x / 2, y / 2, 5); });
       // These colours are 24-bit, unlike rgb() values; 0x80 per channel leaves the texel
       // unchanged.
       b->draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 60, 0, 60, 0, 0x808080, 0, 60, 0, 60, 0x808080, 0,
                                        0, kPage15, 0);
     }},
    {"semi-transparent textured sprites in the four modes",
     [](Backend b) {
       gray_backdrop(b);
       texture_15bit(b, true);
       for (int mode = 0; mode < 4; ++mode) {
         b->set_semi_transparency(1, mode);
         b->draw_textured_rect(70 * mode, 10, 64, 64, 0, 0, 0, 0, kPage15);
       }
     }, Allow::kNothing, 0, "", true},
    {"semi-transparent textured sprites with the check bit (two passes)",
     [](Backend b) {
       gray_backdrop(b);
       texture_15bit(b, true);
       // Sprites are 64 wide and 70 apart, so mask bits written by one can't block the next.
       b->set_mask_bits(0, 1);
       for (int mode = 0; mode < 4; ++mode) {
         b->set_semi_transparency(1, mode);
         b->draw_textured_rect(70 * mode, 100, 64, 64, 0, 0, 0, 0, kPage15);
       }
     }, Allow::kNothing, 0, "", true},
    {"a sprite reads a texture GL has just drawn",
     [](Backend b) {
       b->draw_flat_rect(512, 256, 16, 16, rgb(30, 1, 9));
       // This patch is texels 8..11 of the page, so it must reappear at x 108..111, y 108..111.
       b->draw_flat_rect(520, 264, 4, 4, rgb(2, 29, 15));
       b->draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 0, kPage15);
     }},
    {"VRAM copy of drawn and uploaded pixels, with the mask set bit",
     [](Backend b) {
       // Odd columns carry bit 15. These 16 uploaded rows and the 8 drawn below them make up the
       // 24 rows copied.
       upload(b, 300, 300, 32, 16, [](int x, int y) { return static_cast<u16>(rgb(x, y, 3) | (x & 1) << 15); });
       b->draw_flat_rect(300, 316, 32, 8, rgb(9, 9, 9));
       b->copy_rect(300, 300, 400, 350, 32, 24);
       b->set_mask_bits(1, 0);
       b->copy_rect(300, 300, 500, 350, 32, 24);
     }},
    {"VRAM copy onto masked pixels with the check bit",
     [](Backend b) {
       b->fill_rect(0, 0, 32, 32, rgb(7, 8, 9));
       b->set_mask_bits(1, 0);
       b->draw_flat_rect(50, 0, 16, 16, rgb(31, 0, 0));
       b->set_mask_bits(0, 1);
       // The destination spans x 40..71, so the marked square at x 50..65 lies inside it and must
       // stay red.
       b->copy_rect(0, 0, 40, 0, 32, 32);
     }},
    {"additive flat rectangle over a Gouraud background",
     [](Backend b) {
       // Equal corners should interpolate to a constant 10; the addition then gives rgb(31, 15,
       // 10), red clamped from 35.
       b->draw_gouraud_triangle(0, 100, rgb(10, 10, 10), 50, 100, rgb(10, 10, 10), 0, 150, rgb(10, 10, 10));
       b->set_semi_transparency(1, 1);
       b->draw_flat_rect(0, 100, 20, 10, rgb(25, 5, 0));
     }},
    {"lines and a shaded line",
     [](Backend b) {
       b->draw_line(200, 200, 260, 230, 0x7FFF);
       // Green climbs 31 levels over 31 steps, one per pixel.
       b->draw_shaded_line(200, 240, rgb(0, 0, 0), 231, 240, rgb(0, 31, 0));
     }, Allow::kNeighbour, 80, kLineSteps},
};

// The box starts inverted so that min and max need no special case for the first differing pixel.
struct Diff {
  int pixels = 0, max_level = 0, unexplained = 0;
  int x1 = 1024, y1 = 512, x2 = -1, y2 = -1;
  std::string first;
};

u16 at(const std::vector<u16>& v, int x, int y, bool ignore_mask) {
  // Coordinates wrap as VRAM does, which also keeps neighbour lookups at the borders inside the
  // vector: x = -1 reads column 1023.
  const u16 p = v[static_cast<size_t>(y & 511) * 1024 + (x & 1023)];
  return ignore_mask ? static_cast<u16>(p & 0x7FFF) : p;
}

// The centre is searched too, but can't match: compare calls this only where the two pictures
// differ there.
bool neighbour_has(const std::vector<u16>& v, int x, int y, u16 value, bool ignore_mask) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (at(v, x + dx, y + dy, ignore_mask) == value) return true;
  return false;
}

Diff compare(const std::vector<u16>& want, const std::vector<u16>& got, bool ignore_mask) {
  Diff d;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const u16 a = at(want, x, y, ignore_mask), b = at(got, x, y, ignore_mask);
      if (a == b) continue;
      ++d.pixels;
      for (int sh = 0; sh <= 10; sh += 5)
        d.max_level = std::max(d.max_level, std::abs(((a >> sh) & 31) - ((b >> sh) & 31)));
      // A mask bit mismatch counts as 32, above any colour difference, so a level limit below 32
      // can't hide it.
      if ((a ^ b) & 0x8000) d.max_level = std::max(d.max_level, 32);
      // Looking both ways accepts an edge that moved in either direction; a pixel counts as
      // unexplained only if both searches fail.
      if (!neighbour_has(want, x, y, b, ignore_mask) && !neighbour_has(got, x, y, a, ignore_mask)) ++d.unexplained;
      d.x1 = std::min(d.x1, x), d.y1 = std::min(d.y1, y), d.x2 = std::max(d.x2, x), d.y2 = std::max(d.y2, y);
      // Tested before appending, so the text stops growing soon after 200 characters however many
      // pixels differ.
      if (d.first.size() < 200) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " (%d,%d) sw %04X gl %04X;", x, y, a, b);
        d.first += buf;
      }
    }
  return d;
}

std::vector<u16> software_run(void (*draw)(Backend)) {
  std::vector<u16> vram(1024 * 512, 0);
  sw_renderer_set_scale(1);
  // Binds the backend to the buffer before any state or drawing call. It draws straight into it,
  // so no read-back follows.
  SW_BACKEND.init(vram.data());
  gltest::reset_state(&SW_BACKEND);
  draw(&SW_BACKEND);
  return vram;
}

std::vector<u16> gl_run(void (*draw)(Backend)) {
  // Static because the GL backend holds on to this pointer after the function returns; it is
  // cleared for each scene instead.
  static std::vector<u16> vram(1024 * 512);
  std::fill(vram.begin(), vram.end(), 0);
  Backend gl = gl_backend_get();
  gl->init(vram.data());
  gltest::reset_state(gl);
  g_gpu.display_depth = 0;  // no 24-bit movie policy in these scenes
  gl_renderer_restage_vram_after_savestate();
  draw(gl);
  std::vector<u16> out(1024 * 512);
  // Reads into a separate vector, so the result doesn't share storage with the buffer the next
  // scene clears.
  gl->vram_transfer_out(0, 0, 1024, 512, out.data());
  return out;
}

TEST(GlScenes, ReadBackEqualsTheSoftwareRasteriserAtScaleOne) {
  // Needed before gl_run can draw, and at scale 1 so that pictures compare pixel for pixel.
  // Without a pipeline the test ends here with the host's error.
  ASSERT_TRUE(gltest::start_pipeline(1)) << gltest::host().error;
  for (const Scene& s : kScenes) {
    SCOPED_TRACE(s.what);
    const std::vector<u16> want = software_run(s.draw);
    const std::vector<u16> got = gl_run(s.draw);
    const Diff d = compare(want, got, s.ignore_mask_bit);
    const std::string where = std::string(s.why) + " box (" + std::to_string(d.x1) + "," + std::to_string(d.y1) +
                              ")-(" + std::to_string(d.x2) + "," + std::to_string(d.y2) + ")" + d.first;
    switch (s.allow) {
      case Allow::kNothing:
        // EXPECT rather than ASSERT lets the remaining scenes run after a failure.
        EXPECT_EQ(d.pixels, 0) << where;
        break;
      case Allow::kNeighbour:
        EXPECT_LE(d.pixels, s.limit) << where;
        EXPECT_EQ(d.unexplained, 0) << where;
        break;
      case Allow::kLevels:
        EXPECT_LE(d.max_level, s.limit) << where;
        break;
    }
    // Printed for passing scenes too, which shows how close each one comes to its limit.
    std::printf("[ scene    ] %-70s differing %d, max level %d, unexplained %d\n", s.what, d.pixels, d.max_level,
                d.unexplained);
  }
}

}  // namespace
