/*
 * Drives the software renderer through its drawing, copy, transfer and display calls and compares
 * the 16-bit VRAM that results with expected values. The fixture clears one shared array and hands
 * it to the renderer, so tests can plant pixels and read results back directly. The earlier tests
 * check single rules on a few pixels, while the golden tests at the end run whole scenes and
 * compare checksums. Drawing state such as mask bits, modulation and blending is global and has to
 * be set before the primitive that uses it. Precise vertices and perspective weights last for one
 * triangle.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "tests/support/random_scenes.h"

namespace {

// The renderer is given a pointer to this storage in SetUp, so the vector must not be resized
// while tests run.
std::vector<u16> g_mem(1024 * 512);

// Indexes row by row with no wrapping or bounds check: x must stay in 0-1023 and y in 0-511. The
// wrapping tests therefore name the wrapped position themselves.
u16& px(int x, int y) { return g_mem[static_cast<size_t>(y) * 1024 + x]; }

// Packs five bits per channel with red lowest and bit 15 clear. Nothing is masked, so a channel
// above 31 spills into the next one: r = 32 would read as green 1.
u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

class SwRenderer : public ::testing::Test {
 protected:
  // The golden tests also call this by hand between scenes, so it has to restore a full starting
  // state and not rely on a fresh fixture.
  void SetUp() override {
    std::fill(g_mem.begin(), g_mem.end(), 0);
    sw_renderer_set_scale(1);
    sw_wide_configure(0, 0);
    sw_renderer_init(g_mem.data());
  }
  // Scale and wide surfaces are global settings that outlive the fixture, so they are put back for
  // whatever test runs next.
  void TearDown() override {
    sw_renderer_set_scale(1);
    sw_wide_configure(0, 0);
  }
  // Columns of row y that hold `colour`.
  std::vector<int> row_cols(int y, u16 colour, int x_max = 40) {
    // Looks only at columns below x_max, 40 by default; a pixel drawn further right goes unnoticed
    // unless the caller widens the range.
    std::vector<int> xs;
    for (int x = 0; x < x_max; ++x)
      if (px(x, y) == colour) xs.push_back(x);
    return xs;
  }
};

// Left and top edges are drawn, right and bottom ones are not. Row 0 fills columns 0-9 and leaves
// 10 out, row 9 keeps only column 0, and row 10 is empty.
TEST_F(SwRenderer, TriangleFillRule) {
  sw_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7FFF);
  // Only row9 gets the initialiser: it starts with the single column 0, while row0 starts empty
  // and is filled below.
  std::vector<int> row0, row9 = {0};
  for (int x = 0; x < 10; ++x) row0.push_back(x);
  EXPECT_EQ(row_cols(0, 0x7FFF), row0);
  EXPECT_EQ(row_cols(9, 0x7FFF), row9);
  EXPECT_TRUE(row_cols(10, 0x7FFF).empty());
}

// Three vertices on one row enclose no area, so nothing is drawn. The one-shot vertices must still
// be used up, or they would be applied to the next triangle.
TEST_F(SwRenderer, DegenerateTriangleClearsOneShotVertices) {
  sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);
  EXPECT_TRUE(row_cols(5, 0x7FFF).empty());
  EXPECT_EQ(g_precise_valid, 0);
}

// Mode 0 averages, (10 + 20) / 2 = 15; mode 1 adds, 20 + 20 clamped to 31; mode 2 subtracts, 3 -
// 10 clamped to 0; mode 3 adds a quarter of the source, 10 + 8 / 4 = 12.
TEST_F(SwRenderer, BlendModes) {
  struct Row {
    int mode;
    int dst, src, want;
  };
  const Row rows[] = {
      {0, 10, 20, 15}, {1, 20, 20, 31}, {2, 3, 10, 0}, {2, 20, 5, 15}, {3, 30, 31, 31}, {3, 10, 8, 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // The old pixel has bit 15 set so that the comparison also shows the blended write does not
    // carry it over.
    px(0, 0) = rgb(r.dst, r.dst, r.dst) | 0x8000;
    sw_set_semi_transparency(1, r.mode);
    sw_draw_flat_rect(0, 0, 1, 1, rgb(r.src, r.src, r.src));
    EXPECT_EQ(px(0, 0), rgb(r.want, r.want, r.want));  // blended word has bit 15 clear
  }
}

TEST_F(SwRenderer, MaskCheckKeepsMarkedPixelsUnderEveryPrimitive) {
  // Bit 15 marks the pixels, and the low bit gives them a value that none of the colours drawn
  // below, nor the copied zeros, would leave behind.
  for (int x = 0; x < 20; ++x) px(x, 2) = 0x8001;
  // The second argument turns the mask check on; the first, used further down, makes drawing set
  // bit 15 in what it writes.
  sw_set_mask_bits(0, 1);
  sw_draw_flat_triangle(0, 0, 30, 0, 0, 30, 0x7C00);
  sw_draw_flat_rect(0, 0, 20, 5, 0x03E0);
  sw_draw_line(0, 2, 19, 2, 0x001F);
  // The source row is still zero, so a copy that skipped the check would wipe the marked pixels to
  // 0.
  sw_copy_rect(100, 100, 0, 2, 20, 1);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(px(x, 2), 0x8001) << x;
  sw_set_mask_bits(1, 0);
  sw_draw_flat_rect(0, 10, 1, 1, 0x001F);
  EXPECT_EQ(px(0, 10), 0x801F);
}

// A 4-bit texture at page (64, 0): texel u = index u & 15, CLUT at (0, 500).
void make_4bit_texture() {
  // Entry 0 is 0, the transparent value; entries 1-14 equal their index; entry 15 is 0x800F, so
  // one colour carries bit 15.
  for (int i = 0; i < 16; ++i) px(i, 500) = i == 0 ? 0 : static_cast<u16>(i | 0x8000 * (i == 15));
  // Four texels share a halfword with the leftmost in the lowest nibble: w = 1 packs texels 4, 5,
  // 6 and 7 as 0x7654.
  for (int v = 0; v < 16; ++v)
    for (int w = 0; w < 4; ++w) px(64 + w, v) = static_cast<u16>((4 * w) | (4 * w + 1) << 4 | (4 * w + 2) << 8 | (4 * w + 3) << 12);
}

TEST_F(SwRenderer, FourBitClutTexture) {
  make_4bit_texture();
  const u16 texpage = 1;  // page x 64, 4-bit
  // 128 is the neutral factor, so texel colours come through unchanged even though modulation is
  // active (last argument 0).
  sw_set_color_modulation(128, 128, 128, 0);
  px(200, 0) = 0x1234;  // under the transparent texel 0
  sw_draw_textured_rect(200, 0, 16, 2, 0, 0, 0, 500, texpage);
  EXPECT_EQ(px(200, 0), 0x1234);  // texel value 0 never written
  for (int u = 1; u < 15; ++u) EXPECT_EQ(px(200 + u, 0), u) << u;
  EXPECT_EQ(px(215, 0), 15);  // texel bit 15 is not copied
}

// The window replaces the masked bits of u with the offset bits, so u = 3 becomes 11 and the first
// eight columns show texels 8-15.
TEST_F(SwRenderer, TextureWindowRepeatsItsOffsetBlock) {
  make_4bit_texture();
  sw_set_color_modulation(128, 128, 128, 1);
  sw_set_texture_window(1 | 1 << 10);  // mask x 1 (8 texels), offset x 1
  // u & ~8 | 8: texels 0-7 come from 8-15.
  sw_draw_textured_rect(300, 0, 8, 1, 0, 0, 0, 500, 1);
  for (int u = 0; u < 8; ++u) EXPECT_EQ(px(300 + u, 0), (u + 8) & 0x7FFF) << u;
}

// Each channel is multiplied by the factor and divided by 128, dropping the fraction: 10 * 255 /
// 128 = 19.9 gives 19, and 10 * 64 / 128 gives 5.
TEST_F(SwRenderer, ModulationAndTexelMaskBit) {
  px(0, 0) = rgb(10, 10, 10);
  px(1, 0) = 0x8000;  // black, drawn
  const u16 texpage = 2 << 7;  // 15-bit, page 0
  struct Row {
    int mod;
    u16 want;
  };
  const Row rows[] = {{128, rgb(10, 10, 10)}, {255, rgb(19, 19, 19)}, {64, rgb(5, 5, 5)}};
  for (const Row& r : rows) {
    sw_set_color_modulation(r.mod, r.mod, r.mod, 0);
    sw_draw_textured_rect(100, 0, 2, 1, 0, 0, 0, 0, texpage);
    EXPECT_EQ(px(100, 0), r.want) << r.mod;
    EXPECT_EQ(px(101, 0), 0);
  }
  // 31 * 255 / 128 is 61, well past five bits; without the clamp the excess would run into the
  // neighbouring channel.
  px(0, 0) = rgb(31, 31, 31);
  sw_set_color_modulation(255, 255, 255, 0);
  sw_draw_textured_rect(100, 0, 1, 1, 0, 0, 0, 0, texpage);
  EXPECT_EQ(px(100, 0), rgb(31, 31, 31));  // clamped
}

// A sprite whose screen size differs from its texel size: texel k * (u1 -
// u0) / w, truncated toward zero, so a mirrored one runs backwards.
TEST_F(SwRenderer, ScaledAndMirroredTexturedRectangles) {
  const u16 page15 = 2 << 7;
  // Each texel gets its own nonzero value, so a wrong u or v shows up as a wrong number and no
  // texel is skipped as transparent.
  for (int u = 0; u < 64; ++u)
    for (int v = 0; v < 4; ++v) px(u, v) = static_cast<u16>(u + 1 + 64 * v);
  sw_set_color_modulation(128, 128, 128, 1);  // raw texels
  // u starts at 32 and falls by one per column, so column 0 reads texel 32 (value 33) and column
  // 31 reads texel 1 (value 2). Texel 0 is never reached.
  sw_draw_textured_rect_scaled(100, 10, 32, 2, 32, 0, 0, 2, 0, 0, page15);  // mirrored in U
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(px(100 + k, 10), 32 - k + 1) << "mirrored column " << k;
    EXPECT_EQ(px(100 + k, 11), 32 - k + 1 + 64) << "mirrored column " << k;
  }
  EXPECT_EQ(px(132, 10), 0) << "no column past the width";
  // Four texels across eight columns: column k reads u = k * 4 / 8, so columns 5 and 4 both read
  // texel 2. Rows double in the same way.
  sw_draw_textured_rect_scaled(200, 20, 8, 4, 0, 0, 4, 2, 0, 0, page15);  // doubled
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(px(200 + k, 20 + i), k / 2 + 1 + 64 * (i / 2)) << k << "," << i;
  sw_draw_textured_rect_scaled(300, 30, 4, 1, 0, 0, 8, 1, 0, 0, page15);  // halved
  for (int k = 0; k < 4; ++k) EXPECT_EQ(px(300 + k, 30), 2 * k + 1) << k;
}

TEST_F(SwRenderer, BilinearWeights) {
  const int page15 = 2 << 7;
  // The fetch is called directly with no primitive drawn, so the test sets the texel limits
  // itself, wide open from 0 to 255.
  g_uv_lim[0] = g_uv_lim[1] = 0;
  g_uv_lim[2] = g_uv_lim[3] = 255;
  struct Row {
    const char* what;
    u16 t00, t10;
    u16 want;
  };
  // u 0.75: a quarter of the way to the right neighbour; v 0.5: no vertical mix.
  const Row rows[] = {
      {"mix 3:1", rgb(10, 0, 0), rgb(20, 0, 0), rgb(12, 0, 0)},
      {"transparent neighbour adds no weight", rgb(10, 0, 0), 0, rgb(10, 0, 0)},
      {"transparent primary texel", 0, rgb(20, 0, 0), 0},
      {"bit 15 from the heavier side", static_cast<u16>(rgb(10, 0, 0) | 0x8000), rgb(10, 0, 0),
       static_cast<u16>(rgb(10, 0, 0) | 0x8000)},
  };
  // The first row works out as 0.75 * 10 + 0.25 * 20 = 12.5, cut to 12. In the second the
  // transparent neighbour is left out and the remaining weight rescaled; otherwise red would drop
  // to 7.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    px(0, 0) = r.t00;
    px(1, 0) = r.t10;
    EXPECT_EQ(texel_fetch_bilinear(0.75f, 0.5f, page15, 0, 0), r.want);
  }
}

TEST_F(SwRenderer, PerspectiveWeightsBendTheTexture) {
  for (int u = 0; u < 16; ++u) px(u, 0) = static_cast<u16>(u + 1);
  sw_set_color_modulation(128, 128, 128, 1);
  const u16 page15 = 2 << 7;
  // The middle vertex has weight 0.25. Halfway along the top edge u times weight is (0 + 8 * 0.25)
  // / 2 = 1 and the weight is 0.625, so u is 1.6, which picks texel 1 with value 2.
  sw_set_perspective_triangle(1, 1.0f, 0.25f, 1.0f);
  sw_draw_textured_triangle(100, 100, 0, 0, 108, 100, 8, 0, 100, 108, 0, 8, 0, 0, page15);
  EXPECT_EQ(px(104, 100), 2);  // u = (0.5 * 2) / 0.625 = 1.6
  EXPECT_EQ(g_perspective_valid, 0);  // one-shot
  // Drawn without setting weights again, so the same shape must come out affine: halfway along the
  // edge u is 4, and texel 4 holds 5.
  sw_draw_textured_triangle(100, 200, 0, 0, 108, 200, 8, 0, 100, 208, 0, 8, 0, 0, page15);
  EXPECT_EQ(px(104, 200), 5);  // affine: u = 4
}

// Each coordinate is clamped on its own and the pairs are not swapped. The top ends at 511 and the
// bottom at 0, an empty area, so the triangle leaves no pixel.
TEST_F(SwRenderer, DrawAreaIsClamped) {
  sw_set_draw_area(-5, 600, 2000, -1);
  int a, b, c, d;
  sw_get_draw_area(&a, &b, &c, &d);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 511);
  EXPECT_EQ(c, 1023);
  EXPECT_EQ(d, 0);
  sw_draw_flat_triangle(0, 0, 100, 0, 0, 100, 0x7FFF);
  EXPECT_TRUE(row_cols(0, 0x7FFF).empty());
}

TEST_F(SwRenderer, PerspectiveWeightsNeedAllPositive) {
  // Read first because the count runs on across tests; only the accepted set of weights may raise
  // it, not the one with a zero.
  const int before = sw_perspective_triangle_count();
  sw_set_perspective_triangle(1, 1.0f, 0.0f, 0.5f);
  EXPECT_EQ(g_perspective_valid, 0);
  sw_set_perspective_triangle(1, 1.0f, 0.25f, 0.5f);
  EXPECT_EQ(g_perspective_valid, 1);
  EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
}

// Both end points are drawn and y is rounded to the nearest row: on a slope of 1/3, x = 1 stays on
// row 0 and x = 2 moves to row 1.
TEST_F(SwRenderer, Lines) {
  sw_draw_line(0, 0, 3, 1, 0x7FFF);
  std::vector<std::pair<int, int>> got;
  // Scans row by row, which is the order in which the expected list is written; the vectors are
  // compared in order.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      if (px(x, y)) got.push_back({x, y});
  const std::vector<std::pair<int, int>> want = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
  EXPECT_EQ(got, want);
  // 32 columns make 31 steps, so red rises by exactly one per column and no rounding is involved.
  sw_draw_shaded_line(0, 20, rgb(0, 0, 0), 31, 20, rgb(31, 0, 0));
  for (int x = 0; x <= 31; ++x) EXPECT_EQ(px(x, 20), rgb(x, 0, 0)) << x;
}

TEST_F(SwRenderer, FillWrapsAndIgnoresClipAndMask) {
  // Both the drawing area and the mask check would stop an ordinary primitive here, yet the fill
  // must write all eight pixels, the marked one at 1021 included.
  sw_set_draw_area(0, 0, 10, 10);
  sw_set_mask_bits(0, 1);
  px(1021, 50) = 0x8000;
  // Starting at 1020, eight columns run to 1023 and go on at 0-3 of the same row; column 4 shows
  // that the width is kept exactly.
  sw_fill_rect(1020, 50, 8, 1, 0x1234);
  for (int x : {1020, 1021, 1022, 1023, 0, 1, 2, 3}) EXPECT_EQ(px(x, 50), 0x1234) << x;
  EXPECT_EQ(px(4, 50), 0);
}

TEST_F(SwRenderer, CopyWiderThanOneRowIsClamped) {
  for (int x = 0; x < 1024; ++x) px(x, 0) = static_cast<u16>(x);
  sw_copy_rect(0, 0, 0, 1, 5000, 1);  // would overrun the row buffer unclamped
  for (int x = 0; x < 1024; ++x) ASSERT_EQ(px(x, 1), x);
}

TEST_F(SwRenderer, TransfersWrap) {
  const u16 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 4 by 2 block covers columns 1022, 1023, 0 and 1 on rows 511 and 0. Its seventh value is
  // the third column of the second row, hence 7 at (0, 0).
  sw_vram_transfer_in(1022, 511, 4, 2, src);
  EXPECT_EQ(px(1022, 511), 1);
  EXPECT_EQ(px(1, 511), 4);
  EXPECT_EQ(px(0, 0), 7);
  u16 out[8] = {};
  sw_vram_transfer_out(1022, 511, 4, 2, out);
  EXPECT_EQ(0, std::memcmp(out, src, sizeof out));
  sw_vram_write(1024 + 5, 512 + 7, 0x4321);
  EXPECT_EQ(px(5, 7), 0x4321);
  u16 untouched = 0xBEEF;
  // A width of zero must transfer nothing, so the caller's buffer stays as it was.
  sw_vram_transfer_out(0, 0, 0, 1, &untouched);
  EXPECT_EQ(untouched, 0xBEEF);
  u32 argb[2];
  px(0, 100) = 0x7FFF;
  px(1, 100) = 0x8000;
  // The pitch is in bytes, 8 for two 32-bit pixels, and the result counts pixels. Five-bit 31
  // expands to 255, and bit 15 does not affect alpha, which is full for both.
  EXPECT_EQ(sw_render_display(argb, 8, 0, 100, 2, 1), 2);
  EXPECT_EQ(argb[0], 0xFFFFFFFFu);
  EXPECT_EQ(argb[1], 0xFF000000u);
}

TEST_F(SwRenderer, InternalResolution) {
  // Requests are held to 1-4. At scale 1 there is no shadow buffer, so g_hr is null and must not
  // be read.
  sw_renderer_set_scale(0);
  EXPECT_EQ(sw_renderer_scale(), 1);
  EXPECT_EQ(g_hr, nullptr);
  sw_renderer_set_scale(9);
  EXPECT_EQ(sw_renderer_scale(), 4);
  sw_renderer_set_scale(2);
  std::vector<u16> src(1024 * 512);
  // Multiplying the index by a large odd constant scatters the values, so a shifted or swapped row
  // would not match by chance.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u16>(i * 2654435761u >> 16);
  sw_vram_transfer_in(0, 0, 1024, 512, src.data());
  bool exact = true;
  // At scale 2 the shadow is 2048 by 1024, and each VRAM pixel must appear as a 2 by 2 block.
  for (int y = 0; y < 1024 && exact; ++y)
    for (int x = 0; x < 2048; ++x)
      if (g_hr[static_cast<size_t>(y) * 2048 + x] != src[static_cast<size_t>(y / 2) * 1024 + x / 2]) {
        exact = false;
        break;
      }
  EXPECT_TRUE(exact);
  // Triangles are re-rasterised at the shadow's own resolution.
  sw_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7FFF);
  // In shadow pixels the top edge ends at 20: column 19 is inside, and column 20 keeps the
  // transferred value of VRAM column 10.
  EXPECT_EQ(g_hr[19], 0x7FFF);
  EXPECT_EQ(g_hr[20], src[10]);

  sw_renderer_set_scale(1);
  std::vector<u32> a(64 * 8), b(64 * 8);
  // The 64 by 8 window at (1000, 508) crosses the right and bottom edges, so both display paths
  // have to wrap alike.
  EXPECT_EQ(sw_render_display_hires(a.data(), 64 * 4, 1000, 508, 64, 8), 64 * 8);
  EXPECT_EQ(sw_render_display(b.data(), 64 * 4, 1000, 508, 64, 8), 64 * 8);
  EXPECT_EQ(a, b);
}

TEST_F(SwRenderer, WideSurfaces) {
  // Width 0 switches the wide surfaces off, and the offset given with it is dropped as well.
  sw_wide_configure(0, 5);
  EXPECT_EQ(g_wide_w, 0);
  EXPECT_EQ(g_wide_off, 0);
  u32 out[400 * 3];
  EXPECT_EQ(sw_render_wide_display(out, 400 * 4, 0, 0, 1, 400 * 3), 0);

  sw_wide_configure(400, 40);
  // Four bases take all the slots. A fifth gets a null surface, though its base is still recorded
  // as the current one.
  for (int base : {0, 320, 640, 700}) EXPECT_NE(sw_wide_set_target(base), nullptr);
  EXPECT_EQ(sw_wide_set_target(900), nullptr);  // no slot is evicted
  EXPECT_EQ(g_wide_cur_base, 900);

  sw_wide_set_target(0);
  sw_draw_flat_rect(0, 0, 320, 240, 0x001F);  // spans the display: margins too
  EXPECT_EQ(g_wide_cur[0], 0x001F);
  EXPECT_EQ(g_wide_cur[399], 0x001F);
  sw_draw_flat_rect(10, 300, 1, 1, 0x03E0);  // lands at column 10 + offset
  EXPECT_EQ(g_wide_cur[300 * 400 + 50], 0x03E0);

  sw_wide_configure(400, 20);  // same width: contents stay
  EXPECT_EQ(sw_wide_set_target(0)[0], 0x001F);

  g_wide_cur[0] = 0x7FFF;
  // Rows -2 and -1 are clamped to row 0, so all three output rows repeat it. Too small a capacity
  // or pitch gives 0 instead of a partial picture.
  EXPECT_EQ(sw_render_wide_display(out, 400 * 4, 0, -2, 3, 400 * 3 - 1), 0);  // one pixel short
  EXPECT_EQ(sw_render_wide_display(out, 399 * 4, 0, -2, 3, 400 * 3), 0);      // pitch below a row
  EXPECT_EQ(sw_render_wide_display(out, 400 * 4, 0, -2, 3, 400 * 3), 1200);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[400], 0xFFFFFFFFu);  // row 0 repeated

  std::vector<u32> dump(400 * 512);
  int w = -1, h = -1;
  // With the capacity one pixel short the call returns 0 and leaves w and h untouched.
  EXPECT_EQ(sw_wide_dump_full(dump.data(), 400 * 512 - 1, &w, &h, 0), 0);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(sw_wide_dump_full(dump.data(), 400 * 512, &w, &h, 0), 400 * 512);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 512);
}

// With tracking off every row counts as dirty, so a reader that relies on the map still sees all
// changes.
TEST(VramDirty, TrackingContract) {
  gpu_vram_dirty_set_tracking(0);
  EXPECT_EQ(gpu_vram_dirty_any(), 1);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_any(), 0);
  // Four rows from 510 wrap to 510, 511, 0 and 1. Each mask word holds 64 rows, so rows 0-1 are
  // bits 0-1 of word 0 and rows 510-511 are bits 62-63 of word 7.
  gpu_vram_dirty_mark_rows(510, 4);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
  const u64* mask = gpu_vram_dirty_mask();
  EXPECT_EQ(mask[0], 3u);
  EXPECT_EQ(mask[7], 3ull << 62);
  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_rect(0, 0, 5, 511);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 511u);
  gpu_vram_dirty_mark_rect(0, 0, 5, 512);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  // Software writers report their rows.
  std::vector<u16> mem(1024 * 512);
  sw_renderer_init(mem.data());
  // Cleared after the init so that only the two writes below count: rows 7 and 8 from the
  // rectangle and row 100 from the single pixel.
  gpu_vram_dirty_clear();
  sw_draw_flat_rect(0, 7, 2, 2, 1);
  sw_vram_write(0, 100, 1);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 3u);
  gpu_vram_dirty_set_tracking(0);
  gpu_vram_dirty_mark_rows(0, 4);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
}

// Scripted scenes, compared as a CRC-32 of the whole VRAM. Sampled pixels
// of each scene are asserted first: those are what the goldens were
// checked against when they were taken.
struct Scene {
  const char* what;
  // A plain function pointer, so the scene lambdas cannot capture anything and reach VRAM through
  // px and the global renderer.
  void (*draw)();
  std::vector<std::tuple<int, int, u16>> samples;
  u32 crc;
};

// Runs over the raw bytes of the halfwords, 1 MiB in all, so the stored checksums hold for
// little-endian hosts.
u32 vram_crc() {
  return static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(g_mem.data()), 1024 * 512 * 2));
}

TEST_F(SwRenderer, GoldenScenes) {
  const Scene scenes[] = {
      {"Gouraud triangle red to green to blue",
       [] { sw_draw_gouraud_triangle(0, 0, rgb(31, 0, 0), 64, 0, rgb(0, 31, 0), 0, 64, rgb(0, 0, 31)); },
       {{0, 0, rgb(31, 0, 0)}, {32, 0, rgb(16, 15, 0)}, {0, 32, rgb(16, 0, 15)}},
       0x864D8390u},
      {"textured triangle over a 15-bit gradient, modulation neutral",
       [] {
         // Blue is 1 throughout so that the texel at (0, 0) is not 0 and thus not transparent. Bit
         // 4 of the page value below selects the page at y 256.
         for (int y = 0; y < 32; ++y)
           for (int x = 0; x < 32; ++x) px(x, 256 + y) = rgb(x, y, 1);
         sw_set_color_modulation(128, 128, 128, 0);
         sw_draw_textured_triangle(100, 0, 0, 0, 132, 0, 32, 0, 100, 32, 0, 32, 0, 0, 2 << 7 | 1 << 4);
       },
       {{100, 0, rgb(0, 0, 1)}, {110, 5, rgb(10, 5, 1)}},
       0x6D720926u},
      {"additive flat rectangle over a Gouraud background",
       [] {
         sw_draw_gouraud_triangle(0, 100, rgb(10, 10, 10), 50, 100, rgb(10, 10, 10), 0, 150, rgb(10, 10, 10));
         sw_set_semi_transparency(1, 1);
         sw_draw_flat_rect(0, 100, 20, 10, rgb(25, 5, 0));
       },
       {{0, 100, rgb(31, 15, 10)}, {30, 100, rgb(10, 10, 10)}},
       0xDEAEFEA9u},
      {"lines and a shaded line",
       [] {
         sw_draw_line(200, 200, 260, 230, 0x7FFF);
         sw_draw_shaded_line(200, 240, rgb(0, 0, 0), 231, 240, rgb(0, 31, 0));
       },
       {{200, 200, 0x7FFF}, {260, 230, 0x7FFF}, {215, 240, rgb(0, 15, 0)}},
       0x05D33226u},
      {"fill then overlapping copy",
       [] {
         sw_fill_rect(300, 300, 32, 16, rgb(3, 4, 5));
         sw_fill_rect(316, 300, 16, 8, rgb(9, 9, 9));
         // Source and destination overlap, so the result depends on the order of reads and writes,
         // which the checksum pins. The sample at (326, 302) comes from (316, 300), inside the
         // second fill.
         sw_copy_rect(300, 300, 310, 302, 32, 16);
       },
       {{310, 302, rgb(3, 4, 5)}, {326, 302, rgb(9, 9, 9)}, {341, 317, rgb(3, 4, 5)}},
       0x66B55132u},
  };
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.what);
    // Clears VRAM again so that each checksum covers one scene alone and the order of the table
    // does not matter.
    SetUp();
    s.draw();
    for (const auto& [x, y, want] : s.samples) EXPECT_EQ(px(x, y), want) << x << "," << y;
    EXPECT_EQ(vram_crc(), s.crc) << std::hex;
  }
}

// Many random primitives per scene over a VRAM of noise (the generator is
// shared with the OpenGL comparison), with random drawing state, each
// scene compared as a CRC-32 of VRAM (and of the scaled shadow where it
// draws one). They pin every span, texel and blend of the rasterisers, so a
// faster span loop that rounds one value differently fails here.
using scenes::Rng;

void random_triangle(Rng& rng, int kind) { scenes::random_triangle(&SW_BACKEND, rng, kind); }
void random_rect(Rng& rng) { scenes::random_rect(&SW_BACKEND, rng); }

struct RandomScene {
  const char* what;
  int scale;
  bool filter, perspective, precise;
  void (*draw)(Rng&);
  // shadow_crc is compared only when scale is above 1; the other rows hold 0 there.
  u32 vram_crc, shadow_crc;
};

TEST_F(SwRenderer, GoldenRandomScenes) {
  const RandomScene scenes[] = {
      {"flat and Gouraud triangles", 1, false, false, false,
       [](Rng& r) { random_triangle(r, r.in(0, 1)); }, 0x4185CE9Du, 0},
      {"textured triangles", 1, false, false, false, [](Rng& r) { random_triangle(r, 2); }, 0xC2FE7782u, 0},
      {"shaded textured triangles", 1, false, false, false, [](Rng& r) { random_triangle(r, 3); },
       0x19244D17u, 0},
      {"textured triangles, perspective weights", 1, false, true, false,
       [](Rng& r) { random_triangle(r, r.in(2, 3)); }, 0xA578A680u, 0},
      {"textured triangles, bilinear", 1, true, false, false,
       [](Rng& r) { random_triangle(r, r.in(2, 3)); }, 0x4D97C4EBu, 0},
      {"rectangles", 1, false, false, false, random_rect, 0x8C2079CFu, 0},
      {"rectangles, bilinear", 1, true, false, false, random_rect, 0xF00E4891u, 0},
      {"everything at scale 2 with sub-pixel vertices", 2, false, true, true,
       [](Rng& r) {
         if (r.in(0, 3) == 0)
           random_rect(r);
         else
           random_triangle(r, r.in(0, 3));
       },
       0xCC1FFBCEu, 0x7FB2F17Au},
  };
  // Both widths of the span loops draw the same pixels.
  for (const int simd : {0, -1})
  for (const RandomScene& s : scenes) {
    SCOPED_TRACE(std::string(s.what) + (simd == 0 ? ", SSE2 spans" : ", widest spans"));
    SetUp();
    sw_renderer_force_simd_for_tests(simd);
    sw_renderer_set_scale(s.scale);
    // The same seed for each scene and each pass. Noise and primitives draw from this one
    // generator, so adding, dropping or reordering a random call changes the checksums.
    Rng rng{0x2545F491u};
    scenes::noise_vram(rng, g_mem.data());
    sw_set_texture_filter(s.filter);
    for (int i = 0; i < 400; ++i) {
      // Called before each primitive because these values last for a single triangle.
      scenes::random_one_shot(&SW_BACKEND, rng, s.perspective, s.precise);
      s.draw(rng);
    }
    EXPECT_EQ(vram_crc(), s.vram_crc) << std::hex;
    if (s.scale > 1) {
      const u32 shadow = static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(g_hr),
                                                static_cast<uInt>(g_hr_w) * g_hr_h * 2));
      EXPECT_EQ(shadow, s.shadow_crc) << std::hex;
    }
  }
  // The forced width is global and TearDown does not touch it, so the automatic choice is restored
  // here.
  sw_renderer_force_simd_for_tests(-1);
}

}  // namespace
