// Native-wide presentation through the whole machine: the widescreen
// program's frame drawn into a wide surface at 16:9, and untouched VRAM.
#include <gtest/gtest.h>

#include <sstream>
#include <toml.hpp>
#include <utility>
#include <vector>

#include "config/game_config.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "guest/include/testbed.h"
#include "tests/testbed/e2e/testbed_harness.h"
#include "tests/testbed/e2e/widescreen_host.h"

namespace {

// What game.toml says of the program: native-wide, and every frame is a
// gameplay frame (it draws no 3-D through the GTE).
constexpr const char* kGameToml = R"(
[widescreen]
native_wide = true
full_2d = true

[widescreen.cull]
guard_pixels = 8
)";

void configure(int num, int den) {
  std::istringstream in(kGameToml);
  const toml::value root = toml::parse(in, "game.toml");
  KorvalithV4::GameConfig c;
  KorvalithV4::read_widescreen_tables(root, "game.toml", c);
  KorvalithV4::apply_widescreen_setters(c);
  // As the frontend's projection refresh does: 4:3 is mode 0.
  const int mode = num * 3 == den * 4 ? 0 : (c.native_wide ? 2 : 1);
  gpu_ws_configure(num, den, c.sprite_anchor_addr, c.hud_sprt_squash ? 1 : 0, mode);
}

void host_4_3() { configure(4, 3); }

// Scale mode at 16:9 with the UI squash: the HUD rectangle, sent through an
// ordering table, is a UI group of its own.
void host_scale_ui() {
  std::istringstream in(R"(
[widescreen]
full_2d = true
auto_ui_squash = true
)");
  const toml::value root = toml::parse(in, "game.toml");
  KorvalithV4::GameConfig c;
  KorvalithV4::read_widescreen_tables(root, "game.toml", c);
  KorvalithV4::apply_widescreen_setters(c);
  gpu_ws_configure(16, 9, c.sprite_anchor_addr, c.hud_sprt_squash ? 1 : 0, 1);
}

// First and last X of the white HUD row in VRAM (-1 when none).
std::pair<int, int> hud_span(const std::vector<u16>& vram) {
  int first = -1, last = -1;
  for (int x = 0; x < 320; ++x)
    if ((vram[static_cast<size_t>(TB_WS_HUD_Y) * 1024 + x] & 0x7FFF) == 0x7FFF) {
      if (first < 0) first = x;
      last = x;
    }
  return {first, last};
}

u32 argb(u16 p) {
  auto ch = [](u32 c) { return (c << 3) | (c >> 2); };
  return 0xFF000000u | ch(p & 31) << 16 | ch((p >> 5) & 31) << 8 | ch((p >> 10) & 31);
}

constexpr u32 kBlue = 0xFF000084u;  // the background fill

// Words: wide width, height, offset, margin pixels of the quad's rows that
// are neither background nor empty (left, right), centre pixels that differ
// from VRAM, and the margin in force.
void wide_finish(u32* out) {
  std::vector<u32> px(1024 * 512);
  int w = 0, h = 0;
  if (gr_wide_dump_full(px.data(), static_cast<int>(px.size()), &w, &h, 0) <= 0) return;
  const int o = ws_nw_offset();
  out[0] = static_cast<u32>(w);
  out[1] = static_cast<u32>(h);
  out[2] = static_cast<u32>(o);
  const u16* vram = gpu_get_vram();
  for (int y = 70; y < 170; ++y)
    for (int x = 0; x < o; ++x) {
      const u32 l = px[static_cast<size_t>(y) * w + x], r = px[static_cast<size_t>(y) * w + w - 1 - x];
      out[3] += l != kBlue && l != 0xFF000000u;
      out[4] += r != kBlue && r != 0xFF000000u;
    }
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      out[5] += px[static_cast<size_t>(y) * w + x + o] != argb(vram[y * 1024 + x] & 0x7FFF);
  out[6] = static_cast<u32>(psx_ws_x_margin());
}

TestbedRun run(void (*host)(), bool keep_vram, void (*finish)(u32*) = nullptr) {
  TestbedRequest rq;
  rq.program = TBP_WIDESCREEN;
  rq.host_setup = host;
  rq.host_finish = finish;
  rq.keep_vram = keep_vram;
  return testbed_run(rq);
}

TEST(WidescreenE2e, SixteenByNineDrawsTheMarginsAroundTheFourByThreeFrame) {
  const TestbedRun r = run(testbed_widescreen_host_16_9, false, wide_finish);
  ASSERT_EQ("", r.missing);
  ASSERT_TRUE(r.passed()) << r.describe();
  EXPECT_EQ(r.host_words[0], 426u) << "320 + 2 x 53";
  EXPECT_EQ(r.host_words[1], 512u);
  EXPECT_EQ(r.host_words[2], 53u);
  // The quad reaches 40 of the 53 margin columns on each side.
  EXPECT_EQ(r.host_words[3], 100u * TB_WS_OVERHANG) << "left margin pixels of the quad";
  EXPECT_EQ(r.host_words[4], 100u * TB_WS_OVERHANG) << "right margin pixels of the quad";
  EXPECT_EQ(r.host_words[5], 0u) << "centre pixels that differ from the 4:3 frame";
  EXPECT_EQ(r.host_words[6], 61u) << "margin 53 and the guard";
}

TEST(WidescreenE2e, FourByThreeLeavesVramAsWidescreenOff) {
  const TestbedRun off = run(nullptr, true);
  const TestbedRun at43 = run(host_4_3, true);
  const TestbedRun at169 = run(testbed_widescreen_host_16_9, true);
  ASSERT_EQ("", off.missing + at43.missing + at169.missing);
  ASSERT_TRUE(off.passed()) << off.describe();
  ASSERT_TRUE(at43.passed()) << at43.describe();
  ASSERT_TRUE(at169.passed()) << at169.describe();
  ASSERT_EQ(off.vram.size(), 1024u * 512u);
  EXPECT_TRUE(at43.vram == off.vram) << "4:3";
  EXPECT_TRUE(at169.vram == off.vram) << "16:9 draws its margins outside VRAM";
}

TEST(WidescreenE2e, ScaleModeSquashesTheHudTowardItsEdge) {
  const TestbedRun off = run(nullptr, true);
  ASSERT_EQ("", off.missing);
  ASSERT_TRUE(off.passed()) << off.describe();
  EXPECT_EQ(hud_span(off.vram), std::make_pair(TB_WS_HUD_X, TB_WS_HUD_X + TB_WS_HUD_W - 1));
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRequest rq;
    rq.program = TBP_WIDESCREEN;
    rq.host_setup = host_scale_ui;
    rq.keep_vram = true;
    rq.force_interpreter = interpreted;
    const TestbedRun r = testbed_run(rq);
    ASSERT_EQ("", r.missing);
    ASSERT_TRUE(r.passed()) << r.describe();
    // Anchored at the left edge: x = (3 x 8 + 2) / 4 = 6, width (3 x 32 + 2) / 4 = 24.
    EXPECT_EQ(hud_span(r.vram), std::make_pair(6, 29));
  }
}

}  // namespace

void testbed_widescreen_host_16_9() { configure(16, 9); }
