// Precise geometry through the whole machine: the dataflow program's words
// and the rotating quad, translated and interpreted.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/memory.h"
#include "disc/crc32.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "guest/include/testbed.h"
#include "tests/testbed/e2e/pgxp_host.h"
#include "tests/testbed/e2e/testbed_harness.h"

void testbed_pgxp_host() {
  pgxp_set_enabled(1);
  pgxp_set_cpu_mode(1);
}

namespace {

constexpr int kWords = 10;

// Per word of the dataflow program: found, x, y of its precise record.
void pgxp_words_finish(u32* out) {
  for (int i = 0; i < kWords; ++i) {
    const u32 address = TB_PGXP_WORDS + 4u * i;
    s32 x = 0x7FFFFFFF, y = 0x7FFFFFFF;
    pgxp_load_precise_word(address, psx_read_word_raw(address), &x, &y, nullptr);
    out[3 * i] = x != 0x7FFFFFFF;
    out[3 * i + 1] = static_cast<u32>(x);
    out[3 * i + 2] = static_cast<u32>(y);
  }
}

// Quad runs: words 0-7 as named below, then per frame cell the bounding box
// of the quad in the scaled picture.
enum QuadWord { kVramCrc, kHiresCrc, kScale, kPrecise, kSubPixel, kHits, kLookups };
constexpr int kScaleFactor = 2;
u32 s_hires[320 * kScaleFactor * 240 * kScaleFactor];

void quad_host_off() { gr_set_scale(kScaleFactor); }
// The GTE truncates, so half the fractions exceed the default tolerance of
// half a pixel: accept every fraction here.
void quad_host_on() {
  gr_set_scale(kScaleFactor);
  gte_geometry_correction_set(1);
  pgxp_set_tolerance(1.0f);
}

void quad_finish(u32* out) {
  PgxpStats st{};
  pgxp_get_stats(&st);
  out[kHits] = static_cast<u32>(st.dataflow_hit);
  out[kLookups] = static_cast<u32>(st.lookups);
  out[kVramCrc] = crc32_compute(gpu_get_vram(), gpu_get_vram_bytes());
  out[kScale] = static_cast<u32>(gr_scale());
  const int w = 320 * kScaleFactor, h = 240 * kScaleFactor;
  sw_render_display_hires(s_hires, w * 4, 0, 0, 320, 240);
  out[kHiresCrc] = crc32_compute(s_hires, sizeof s_hires);
  for (int cell = 0; cell < TB_PGXP_QUAD_FRAMES; ++cell) {
    const int x0 = (cell & 1) * w / 2, y0 = (cell >> 1) * h / 2;
    int min_x = w, max_x = -1, min_y = h, max_y = -1;
    for (int y = y0; y < y0 + h / 2; ++y)
      for (int x = x0; x < x0 + w / 2; ++x)
        if (s_hires[y * w + x] != s_hires[y0 * w + x0]) {  // not the background
          min_x = std::min(min_x, x);
          max_x = std::max(max_x, x);
          min_y = std::min(min_y, y);
          max_y = std::max(max_y, y);
        }
    u32* box = out + 8 + 4 * cell;
    box[0] = static_cast<u32>(min_x);
    box[1] = static_cast<u32>(max_x);
    box[2] = static_cast<u32>(min_y);
    box[3] = static_cast<u32>(max_y);
  }
  // The last frame's vertex words as the GPU looks them up.
  u32 precise = 0, sub_pixel = 0;
  for (u32 k = 2; k <= 8; k += 2) {
    const u32 address = TB_PGXP_PACKET_PHYS + 4 * k;
    const u32 word = psx_read_word_raw(address);
    s32 x = 0, y = 0;
    if (pgxp_get_precise_vertex(address, word, static_cast<s16>(word & 0xFFFF), static_cast<s16>(word >> 16),
                                &x, &y, nullptr) == 2) {
      ++precise;
      if ((x & 0xFFFF) != 0 || (y & 0xFFFF) != 0) ++sub_pixel;
    }
  }
  out[kPrecise] = precise;
  out[kSubPixel] = sub_pixel;
}

TestbedRun run(u32 program, bool interpreted, void (*setup)(), void (*finish)(u32*)) {
  TestbedRequest rq;
  rq.program = program;
  rq.force_interpreter = interpreted;
  rq.host_setup = setup;
  rq.host_finish = finish;
  return testbed_run(rq);
}

// The projected word keeps its precise record through SWC2 either way; only
// the interpreter carries it through moves and stores (translated code has
// no CPU hooks), and the guest sees the same words both ways.
TEST(TestbedPgxp, DataflowCarriesPrecisionThroughTheInterpreter) {
  const TestbedRun t = run(TBP_PGXP, false, testbed_pgxp_host, pgxp_words_finish);
  const TestbedRun i = run(TBP_PGXP, true, testbed_pgxp_host, pgxp_words_finish);
  ASSERT_EQ("", t.missing + i.missing);
  ASSERT_TRUE(t.passed()) << t.describe();
  ASSERT_TRUE(i.passed()) << i.describe();
  const u32* w = i.host_words;
  const s32 x0 = static_cast<s32>(w[1]), y0 = static_cast<s32>(w[2]);
  ASSERT_EQ(1u, w[0]) << "W0: the SWC2 store";
  EXPECT_EQ(245, x0 >> 16);
  EXPECT_EQ(141, y0 >> 16);
  EXPECT_NE(0, x0 & 0xFFFF) << "unrounded";
  EXPECT_NE(0, y0 & 0xFFFF);
  struct Row {
    const char* what;
    bool found;
    s32 x, y;
  };
  const Row rows[kWords] = {
      {"SWC2", true, x0, y0},
      {"ADDIU 0", true, x0, y0},
      {"ADDIU 4", true, x0 + (4 << 16), y0},
      {"LUI", true, 0, 0x12340000},
      {"SLL 16", true, 0, x0},
      {"SH over x", false, 0, 0},
      {"LHU of the high half after SH", true, y0, 0},
      {"SB over x", false, 0, 0},
      {"LHU of the high half after SB", true, y0, 0},
      {"SWL", false, 0, 0},
  };
  for (int k = 0; k < kWords; ++k) {
    const Row& r = rows[k];
    EXPECT_EQ(r.found ? 1u : 0u, w[3 * k]) << r.what;
    if (!r.found || w[3 * k] == 0) continue;
    EXPECT_EQ(r.x, static_cast<s32>(w[3 * k + 1])) << r.what;
    EXPECT_EQ(r.y, static_cast<s32>(w[3 * k + 2])) << r.what;
  }
  EXPECT_EQ(1u, t.host_words[0]) << "translated: the SWC2 store";
  EXPECT_EQ(w[1], t.host_words[1]);
  for (int k = 1; k < kWords; ++k) EXPECT_EQ(0u, t.host_words[3 * k]) << "translated: " << rows[k].what;
}

// Precise geometry on: the GPU receives sub-pixel vertices and the scaled
// picture moves by less than a scaled pixel along the quads' edges, while
// VRAM (always drawn from the integer vertices) is bit for bit the same as
// with precise geometry off; translated and interpreted runs agree.
TEST(TestbedPgxp, RotatingQuadIsPreciseOnlyInTheScaledPicture) {
  TestbedRun runs[2][2];  // [precise on][interpreted]
  for (int on = 0; on < 2; ++on)
    for (int interp = 0; interp < 2; ++interp) {
      runs[on][interp] = run(TBP_PGXP_QUAD, interp != 0, on ? quad_host_on : quad_host_off, quad_finish);
      ASSERT_EQ("", runs[on][interp].missing);
      ASSERT_TRUE(runs[on][interp].passed()) << runs[on][interp].describe();
      ASSERT_EQ(static_cast<u32>(kScaleFactor), runs[on][interp].host_words[kScale]);
    }
  const u32* off = runs[0][0].host_words;
  const u32* on = runs[1][0].host_words;
  for (int on_ = 0; on_ < 2; ++on_) {
    EXPECT_EQ(off[kVramCrc], runs[on_][1].host_words[kVramCrc]) << "interpreted, precise " << on_;
    EXPECT_EQ(runs[on_][0].host_words[kHiresCrc], runs[on_][1].host_words[kHiresCrc]) << "precise " << on_;
  }
  EXPECT_EQ(off[kVramCrc], on[kVramCrc]) << "VRAM is drawn from the integer vertices";
  EXPECT_NE(off[kHiresCrc], on[kHiresCrc]) << "the scaled picture uses the sub-pixel vertices";
  EXPECT_EQ(0u, off[kLookups]) << "off: the GPU asks nothing";
  EXPECT_GT(on[kHits], 0u);
  EXPECT_EQ(4u, on[kPrecise]) << "the last frame's vertex words have records";
  EXPECT_GT(on[kSubPixel], 0u);
  for (int k = 8; k < 8 + 4 * TB_PGXP_QUAD_FRAMES; ++k) {
    ASSERT_LT(off[k], 640u) << "a frame cell is empty (word " << k << ")";
    const int d = static_cast<int>(on[k]) - static_cast<int>(off[k]);
    EXPECT_LE(std::abs(d), kScaleFactor) << "the quad moved by less than a pixel (word " << k << ")";
  }
}

}  // namespace
