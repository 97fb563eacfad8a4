// The widescreen machinery: margins, cull answers, aspect cones, the native
// 4:3 decision, sprite tags and native-wide presentation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/interp.h"
#include "core/memory.h"
#include "diag/device_trace.h"
#include "geometry/ws_aspect_cone_math.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/mdec.h"
#include "platform/env.h"
#include "recording_backend.h"

namespace {

// As an unsigned 32-bit value this lies 2000 frames before frame 1000 when the subtraction wraps,
// well outside the windows of up to 45 frames tested below.
constexpr u32 kStale = static_cast<u32>(-1000);

// 1:1 display of the given GP1 08 mode with an empty horizontal range, so
// the displayed width is the nominal one.
void display_mode(u32 mode) {
  gpu_write_gp1(0x08000000 | mode);
  gpu_write_gp1(0x06000000);
}

// The widescreen settings are process-wide, so they are reset both before and after a test.
// Nothing here depends on the order in which tests run.
class Widescreen : public ::testing::Test {
 protected:
  void SetUp() override {
    use_recording_backend();
    mdec_init();  // no movie decoding: frames may be presented wide
    display_mode(1);  // 320 wide
    gpu_write_gp0(0xE3000000);
    gpu_write_gp0(0xE4000000 | 1023 | 511 << 10);
    // Tests start from the same frame number, so a stamp left by the test before could pass for a
    // current one. The reset on the next line moves the stamps out of range.
    s_frame_count = 1000;
    reset_state();
  }
  void TearDown() override {
    reset_state();
    // The environment is read through a cache, so removing the variable has no effect until that
    // cache is reset.
    unsetenv("PSX_WS_FORCE_2D");
    platform::env_reset_cache_for_tests();
    use_software_backend();
  }
  // Covers the settings most tests share. The cull immediates, the site tables, the aspect cone
  // and the precise nclip switch are not touched here, so a test that changes one of them has to
  // put it back itself.
  static void reset_state() {
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_cull_guard_pixels(0);
    gpu_ws_set_activation_guard_pixels(0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    gpu_ws_set_nw_hud_corners(0);
    gpu_ws_set_nw_phase_backdrop(0);
    gpu_ws_set_nw_textured_edges(0, 0);
    gpu_ws_set_nw_left_hud_packet_range(0, 0);
    ws_last_gte_stamp = ws_last_tag_stamp = ws_sust_ovh_stamp = ws_last_ovh_stamp = kStale;
    ws_gte_frame = ws_ovh_frame = 0xFFFFFFFFu;
    ws_gte_count = 0;
    s_ws_fmv_frame_cache = -1;
    ws_fb_n = 0;
  }
  // Scale mode at 16:9 with frames presented wide.
  static void scale_16_9() {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_full_2d(1);
  }
  // Mode 2 widens the picture itself instead of squeezing X, so its ratio stays 1:1 and the extra
  // columns appear as an offset on both sides.
  static void native_wide_16_9() {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_full_2d(1);
  }
  // Sets the address the current primitive is taken to come from, without sending a command, so
  // lookups by source can be asked on their own.
  static void set_source(u32 addr) { g_gpu.gp0_cmd_source_addr = addr; }
};

// ---- configuration and margins ----------------------------------------------

TEST_F(Widescreen, ScaleRatiosOfTheConfiguredAspect) {
  // The ratio is 4 * den over 3 * num in lowest terms. For 21:9 that is 36/63, or 4/7; for 16:10
  // it is 40/48, or 5/6.
  const struct {
    int num, den, xnum, xden;
  } rows[] = {{16, 9, 3, 4}, {16, 10, 5, 6}, {21, 9, 4, 7}, {32, 9, 3, 8}, {4, 3, 1, 1}, {0, 0, 1, 1}};
  for (const auto& r : rows) {
    gpu_ws_configure(r.num, r.den, 0, 0, 1);
    EXPECT_EQ(ws_xnum, r.xnum) << r.num << ":" << r.den;
    EXPECT_EQ(ws_xden, r.xden) << r.num << ":" << r.den;
  }
  // These values come from the last row, 0:0, so the order of the rows matters here.
  EXPECT_EQ(ws_cfg_num, 4) << "non-positive aspect stores 4:3";
  EXPECT_EQ(ws_cfg_den, 3);
  EXPECT_EQ(psx_ws_x_margin(), 0);
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_xnum, 1) << "1:1 outside scale mode";
}

TEST_F(Widescreen, MarginTables) {
  const u32 modes[5] = {0, 1, 0x40, 2, 3};  // 256, 320, 368, 512, 640 wide
  // A margin is half the extra width, W * (xden / xnum - 1) / 2, rounded to the nearest pixel. At
  // 16:9 that is W / 6: 256 gives 42.67 and so 43, while 320 gives 53.33 and so 53. At 32:9 it is
  // W * 5 / 6, and 512 gives 426.67 and so 427.
  const struct {
    int num, den, scale, wide[5];
  } rows[] = {{16, 9, 53, {43, 53, 61, 85, 107}},
              {16, 10, 32, {26, 32, 37, 51, 64}},
              {21, 9, 120, {96, 120, 138, 192, 240}},
              {32, 9, 267, {213, 267, 307, 427, 533}}};
  gpu_ws_set_full_2d(1);
  for (const auto& r : rows) {
    // The previous row leaves the display 640 wide, so the width goes back to 320 before the scale
    // margin is read.
    display_mode(1);
    gpu_ws_configure(r.num, r.den, 0, 0, 1);
    EXPECT_EQ(psx_ws_x_margin(), r.scale) << r.num << ":" << r.den << " scale";
    gpu_ws_configure(r.num, r.den, 0, 0, 2);
    for (int i = 0; i < 5; ++i) {
      display_mode(modes[i]);
      EXPECT_EQ(psx_ws_x_margin(), r.wide[i]) << r.num << ":" << r.den << " W=" << ws_disp_w();
    }
  }
}

TEST_F(Widescreen, GuardOverrideAndNative43) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_cull_guard_pixels(8);
  gpu_ws_set_activation_guard_pixels(5);
  EXPECT_EQ(psx_ws_x_margin(), 0) << "native 4:3 without 3-D evidence";
  EXPECT_EQ(psx_ws_activation_margin(), 0);
  gpu_ws_set_full_2d(1);
  // The guard adds to the margin, 53 + 8 = 61, and the activation guard adds to that sum, 61 + 5 =
  // 66.
  EXPECT_EQ(psx_ws_x_margin(), 61);
  EXPECT_EQ(psx_ws_activation_margin(), 66);
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_x_margin(), 0);
  // An override of 0 or more replaces the computed margin, and -1 hands it back to the
  // computation. Zero is thus a real override and not the off value.
  gpu_ws_set_margin_override(40);
  gpu_ws_set_full_2d(0);
  EXPECT_EQ(psx_ws_x_margin(), 40) << "override ignores guard and decision";
  gpu_ws_set_margin_override(-1);
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(psx_ws_x_margin(), 61) << "native-wide does not ask the decision";
  gpu_ws_configure(4, 3, 0, 0, 2);
  // The guard is still 8 here, but it is not added when the aspect leaves nothing to widen.
  EXPECT_EQ(psx_ws_x_margin(), 0);
  // The guard is held to the range 0 to 256.
  gpu_ws_set_cull_guard_pixels(300);
  EXPECT_EQ(ws_cull_guard_pixels, 256);
  gpu_ws_set_cull_guard_pixels(-5);
  EXPECT_EQ(ws_cull_guard_pixels, 0);
}

TEST_F(Widescreen, CullImmediateListsKeepTheirFirstEight) {
  const uint32_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The width list has ten entries and keeps eight. The null height list is ignored whatever its
  // count, so the 3 does not get stored and the two heights from before remain.
  gpu_ws_set_cull_imms(ten, 10, nullptr, 3);
  EXPECT_EQ(ws_cull_w_n, 8);
  EXPECT_EQ(ws_cull_h_n, 2) << "a null list stays";
  EXPECT_TRUE(psx_ws_is_cull_w_imm(8));
  EXPECT_FALSE(psx_ws_is_cull_w_imm(9));
  const uint32_t defaults[2] = {320, 321};
  // reset_state leaves these lists alone, so the widths are restored here. The null height list
  // again changes nothing.
  gpu_ws_set_cull_imms(defaults, 2, nullptr, 0);
}

// ---- automatic screen-X recognition -------------------------------------------

namespace mips {
// These build MIPS words for the recognisers: opcode in the top six bits, then rs, rt and a 16-bit
// immediate. The mask keeps a negative or oversized immediate from spilling into the register
// fields.
u32 slti(u32 rt, u32 rs, u32 imm) { return 10u << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
u32 sltiu(u32 rt, u32 rs, u32 imm) { return 11u << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
u32 addiu(u32 rt, u32 rs, u32 imm) { return 9u << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
u32 andi(u32 rt, u32 rs, u32 imm) { return 12u << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
// bltz and bgez share opcode 1 and differ in the rt field, 0 for bltz and 1 for bgez. A recogniser
// that looks at the opcode alone would confuse them. The offset 0x10 has no part in these tests.
u32 bltz(u32 rs) { return 1u << 26 | rs << 21 | 0x10; }
u32 bgez(u32 rs) { return 1u << 26 | rs << 21 | 1u << 16 | 0x10; }
// addu and subu have opcode 0 and are told apart by the function code in the low bits, 0x21 and
// 0x23.
u32 addu(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21; }
u32 subu(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x23; }
constexpr u32 kNop = 0;
}  // namespace mips

// Width immediates 320, 0xFFC0 and 256, height immediates 240 and 256:
// the shared 256 is a width compare only, and immediates compare
// zero-extended.
class ScreenCull : public Widescreen {
 protected:
  void SetUp() override {
    Widescreen::SetUp();
    const uint32_t w[3] = {320, 0xFFC0, 256}, h[2] = {240, 256};
    gpu_ws_set_cull_imms(w, 3, h, 2);
  }
  // The lists go back to two widths and two heights before the base class resets the rest, so
  // later tests do not see the ones used here.
  void TearDown() override {
    const uint32_t w[2] = {320, 321}, h[2] = {224, 241};
    gpu_ws_set_cull_imms(w, 2, h, 2);
    Widescreen::TearDown();
  }
};

TEST_F(ScreenCull, AFunctionCullsWhenItComparesBothScreenEdges) {
  using namespace mips;
  // The answer is 1 when the words hold at least one slti or sltiu against a width and one against
  // a height. Their order and the registers they use do not matter, nor does what stands between
  // them.
  const struct {
    const char* name;
    std::vector<u32> words;
    int count;  // -1: all of them
    int want;
  } cases[] = {
      {"slti width, sltiu height", {kNop, slti(2, 4, 320), kNop, sltiu(3, 5, 240)}, -1, 1},
      {"height first", {sltiu(3, 5, 240), slti(2, 4, 320)}, -1, 1},
      {"width only", {slti(2, 4, 320), sltiu(2, 4, 320)}, -1, 0},
      {"height only", {slti(2, 4, 240), sltiu(2, 4, 240)}, -1, 0},
      {"an immediate in both lists counts as width", {slti(2, 4, 256), sltiu(2, 5, 256)}, -1, 0},
      {"... and pairs with a height", {slti(2, 4, 256), slti(2, 5, 240)}, -1, 1},
      {"zero-extended immediate", {sltiu(2, 4, 0xFFC0), slti(3, 4, 240)}, -1, 1},
      {"the same value in another opcode", {addiu(2, 4, 320), andi(3, 4, 320), slti(3, 4, 240)}, -1, 0},
      {"the height beyond the count", {slti(2, 4, 320), kNop, slti(3, 4, 240)}, 2, 0},
      {"no words", {slti(2, 4, 320), slti(3, 4, 240)}, 0, 0},
  };
  for (const auto& c : cases) {
    // A case can pass fewer words than it has, which checks that nothing past the count is read as
    // part of the function.
    const int n = c.count < 0 ? static_cast<int>(c.words.size()) : c.count;
    EXPECT_EQ(psx_ws_func_has_screen_cull(c.words.data(), n), c.want) << c.name;
  }
  EXPECT_EQ(psx_ws_func_has_screen_cull(nullptr, 4), 0);
}

TEST_F(ScreenCull, ABltzBelongsToAScreenCullByItsNeighbours) {
  using namespace mips;
  // x = a + b; bltz x; ...; d = a - b; slti d, 320 (the right edge).
  const u32 add = addu(8, 4, 5), sub = subu(9, 4, 5);
  // A bltz counts in two ways. Either the very next word compares with a width, or an addu before
  // it writes the tested register, a subu of the same operands follows within four words, and an
  // slti against a width follows within two words of that. In the longest accepted case the bltz
  // is word 1, the subu word 5 and the slti word 7; moving the subu to word 6, or the slti one
  // word further from its subu, gives 0.
  const struct {
    const char* name;
    std::vector<u32> words;
    int at;
    int want;
  } cases[] = {
      {"slti width right after", {bltz(8), slti(2, 8, 320)}, 0, 1},
      {"sltiu width right after", {bltz(8), sltiu(2, 8, 0xFFC0)}, 0, 1},
      {"height right after", {bltz(8), slti(2, 8, 240)}, 0, 0},
      {"width two words after, no addu", {kNop, bltz(8), kNop, slti(2, 8, 320)}, 1, 0},
      {"bgez is not bltz", {bgez(8), slti(2, 8, 320)}, 0, 0},
      {"the last word", {slti(2, 8, 320), bltz(8)}, 1, 0},
      {"addu, subu next, slti next", {add, bltz(8), sub, slti(2, 9, 320)}, 1, 1},
      {"subu four words on, slti two after it", {add, bltz(8), kNop, kNop, kNop, sub, kNop, slti(2, 9, 320)}, 1, 1},
      {"subu five words on", {add, bltz(8), kNop, kNop, kNop, kNop, sub, slti(2, 9, 320)}, 1, 0},
      {"slti three after the subu", {add, bltz(8), sub, kNop, kNop, slti(2, 9, 320)}, 1, 0},
      {"addu into another register", {addu(7, 4, 5), bltz(8), sub, slti(2, 9, 320)}, 1, 0},
      {"subu of other operands", {add, bltz(8), subu(9, 4, 6), slti(2, 9, 320)}, 1, 0},
      {"subu with the operands swapped", {add, bltz(8), subu(9, 5, 4), slti(2, 9, 320)}, 1, 0},
      {"subu's slti compares a height", {add, bltz(8), sub, slti(2, 9, 240)}, 1, 0},
      {"index past the words", {bltz(8), slti(2, 8, 320)}, 2, 0},
      {"negative index", {bltz(8), slti(2, 8, 320)}, -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(psx_ws_cull_bltz_at(c.words.data(), static_cast<int>(c.words.size()), c.at), c.want) << c.name;
  // The count bounds the look-ahead.
  const std::vector<u32> cut = {add, bltz(8), sub, slti(2, 9, 320)};
  // With a count of 3 the slti at index 3 lies outside, so the sequence that matched above no
  // longer does.
  EXPECT_EQ(psx_ws_cull_bltz_at(cut.data(), 3, 1), 0);
  EXPECT_EQ(psx_ws_cull_bltz_at(nullptr, 2, 0), 0);
}

// ---- site tables and answers --------------------------------------------------

TEST_F(Widescreen, SitesMatchAcrossSegmentsAndKeepTheFirst64) {
  uint32_t pcs[70];
  for (int i = 0; i < 70; ++i) pcs[i] = 0x80010000u + 4u * i;
  // Sites are stored up to 64, so index 63 at 0x800100FC is kept and index 64 at 0x80010100 is
  // dropped. A negative count with a null list is accepted as empty.
  gpu_ws_set_explicit_cull_sites(pcs, 70, nullptr, 0, nullptr, -3);
  // The segment bits do not take part in the match: 0xA0010000 and 0x00010000 name the same site
  // as 0x80010000.
  EXPECT_TRUE(psx_ws_is_cull_bias_site(0xA0010000u));
  EXPECT_TRUE(psx_ws_is_cull_bias_site(0x00010000u + 4 * 63));
  EXPECT_FALSE(psx_ws_is_cull_bias_site(0x80010000u + 4 * 64));
  // The interpreter's widescreen hook bit follows the tables: it is set while a site is configured
  // and cleared again once nothing is left.
  EXPECT_NE(g_interp_hooks_armed & kInterpHooksWidescreen, 0u);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(psx_ws_is_cull_bias_site(0x80010000u));
  EXPECT_EQ(g_interp_hooks_armed & kInterpHooksWidescreen, 0u) << "nothing configured: disarmed";

  // A keep site is a pc, the instruction word expected there and the result to give while the
  // picture is wide. If the word differs, other code is loaded at that address, so the site must
  // not answer and out stays untouched.
  const uint32_t kpc[1] = {0x80020000u}, kword[1] = {0x2841000Au}, kres[1] = {0};
  gpu_ws_set_cull_keep_sites(kpc, kword, kres, 1);
  int out = -1;
  EXPECT_FALSE(psx_ws_cull_keep_site(0x80020000u, 0x2841000Bu, 1, &out));
  EXPECT_EQ(out, -1);
  EXPECT_TRUE(psx_ws_cull_keep_site(0x80020000u, 0x2841000Au, 1, &out));
  EXPECT_EQ(out, 1) << "margin 0: the game's result";
  scale_16_9();
  EXPECT_TRUE(psx_ws_cull_keep_site(0x80020000u, 0x2841000Au, 1, &out));
  // The margin is now 53, so the configured result 0 replaces the game's 1.
  EXPECT_EQ(out, 0);
  gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
}

TEST_F(Widescreen, CullAnswersAtMargin53AndAt0) {
  scale_16_9();
  ASSERT_EQ(psx_ws_x_margin(), 53);
  // Both columns use the same operands, first with margin M = 53 and then with M = 0. An upper
  // bound moves out by M, so 330 < 373 holds, and a lower bound moves down by M, so -40 < -53 does
  // not. An unsigned range check shifts the value and grows the range: -40 + 53 = 13 is below 320
  // + 106 = 426. The sltiu row with 0x10005 gives 1 even at M = 0, as just the low halfword, 5, is
  // compared.
  const struct {
    const char* what;
    int (*fn)();
    int wide, narrow;
  } rows[] = {
      {"slti(330, 320)", [] { return psx_ws_cull_slti(330, 320); }, 1, 0},
      {"slti_lower(-40, 0)", [] { return psx_ws_cull_slti_lower(-40, 0x28410000); }, 0, 1},
      {"bltz(-40)", [] { return psx_ws_cull_bltz(-40); }, 0, 1},
      {"sltiu(0x10005, 320)", [] { return psx_ws_cull_sltiu(0x00010005, 320); }, 1, 1},
      {"sltiu(-40, 320)", [] { return psx_ws_cull_sltiu(-40, 320); }, 1, 0},
      {"vxrange(-40, 320)", [] { return psx_ws_cull_vxrange(-40, 320); }, 1, 0},
      {"player_x_bound(320)", [] { return psx_ws_player_x_bound(320); }, 426, 320},
      {"player_x_bound(-320)", [] { return psx_ws_player_x_bound(-320); }, -426, -320},
      {"depth_bound(100)", [] { return psx_ws_depth_bound(100); }, 133, 100},
      {"depth_bound(-100)", [] { return psx_ws_depth_bound(-100); }, -133, -100},
      {"plane_nx(100)", [] { return psx_ws_plane_nx(100); }, 75, 100},
      {"xclip_bound(5)", [] { return psx_ws_xclip_bound(5); }, 0x7FFFFFFF, 5},
      {"keep_result(1, 0)", [] { return psx_ws_cull_keep_result(1, 0); }, 0, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(r.fn(), r.wide) << r.what << " at M=53";
  // The mode remains 16:9 scale, so the narrow column shows that the margin alone decides these
  // answers.
  gpu_ws_set_margin_override(0);
  for (const auto& r : rows) EXPECT_EQ(r.fn(), r.narrow) << r.what << " at M=0";
  // The backdrop X follows the scale ratio, not the margin.
  EXPECT_EQ(psx_ws_backdrop_x(100), 115);
  gpu_ws_configure(16, 9, 0, 0, 0);
  EXPECT_EQ(psx_ws_backdrop_x(0x12340064), 100) << "widescreen off: the low halfword";
}

// Mode 0 or an override of 0 gives the game's own result, except where a
// compare looks only at the low halfword of its operand.
TEST_F(Widescreen, MarginZeroGivesTheGamesResult) {
  // The seed is fixed so that a failing operand turns up again on the next run.
  std::mt19937 rng(1234);
  auto rnd = [&] { return static_cast<int>(rng()); };
  auto small = [&] { return static_cast<int>(rng() % 2001) - 1000; };
  // Pass 0 has widescreen off by mode, and pass 1 has it on with the margin forced to 0. Both ways
  // of reaching a zero margin have to be exact.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      scale_16_9();
      gpu_ws_set_margin_override(0);
    }
    for (int i = 0; i < 2000; ++i) {
      // Odd rounds use full 32-bit values and even rounds use -1000 to 1000, where compares near a
      // screen edge are likely. The immediate is sign-extended, as the CPU does it.
      const int x = i % 2 ? rnd() : small(), imm = static_cast<s16>(rnd() & 0xFFFF), v = rnd();
      ASSERT_EQ(psx_ws_cull_slti(x, imm), x < imm);
      ASSERT_EQ(psx_ws_cull_slti_lower(x, imm), x < imm);
      ASSERT_EQ(psx_ws_cull_bltz(x), x < 0);
      ASSERT_EQ(psx_ws_player_x_bound(v), v);
      ASSERT_EQ(psx_ws_depth_bound(v), v);
      ASSERT_EQ(psx_ws_plane_nx(v), v);
      ASSERT_EQ(psx_ws_xclip_bound(v), v);
      ASSERT_EQ(psx_ws_cull_keep_result(v & 1, rnd() & 1), v & 1);
      ASSERT_EQ(psx_ws_angle_widen(v), v);
      // The operand fits 16 bits if sign-extending its low halfword gives it back. For other
      // values sltiu may differ from the CPU: 0x10005 against 320 gives 1 there and 0 on the CPU.
      const int h = static_cast<s16>(x & 0xFFFF);
      if (h == x) {  // the 16-bit compares agree with the plain ones on 16-bit operands
        ASSERT_EQ(psx_ws_cull_sltiu(x, imm), static_cast<u32>(x) < static_cast<u32>(imm));
      }
      // This one zero-extends the low halfword for any operand, so it needs no such condition. A
      // negative immediate turns into a huge unsigned bound that every halfword is below.
      ASSERT_EQ(psx_ws_cull_vxrange(x, imm), static_cast<u32>(x & 0xFFFF) < static_cast<u32>(imm));
    }
  }
}

TEST_F(Widescreen, AngleSitesWidenAndCount) {
  const uint32_t pcs[1] = {0x80030000u}, words[1] = {0x24020200u};  // addiu v0, zero, 512
  gpu_ws_set_angle_sites(pcs, words, 1);
  u32 out = 0;
  // With a null out the call still reports the match, which lets a caller ask whether a site
  // exists without disturbing the counters.
  EXPECT_TRUE(psx_ws_angle_site(0x80030000u, 0x24020200u, nullptr));
  EXPECT_EQ(gpu_ws_angle_counters().calls, 0u) << "a null out counts nothing";
  EXPECT_TRUE(psx_ws_angle_site(0x80030000u, 0x24020200u, &out));
  EXPECT_EQ(out, 512u);
  // Mode 0 has no margin, so the 512 from the instruction passes through and is counted as an
  // identity answer.
  EXPECT_EQ(gpu_ws_angle_counters().identity_43, 1u);
  scale_16_9();
  // The pc without segment bits matches too. At margin 53 the angle 512 becomes 604.
  EXPECT_TRUE(psx_ws_angle_site(0x00030000u, 0x24020200u, &out));
  EXPECT_EQ(out, 604u);
  const WsAngleCounters c = gpu_ws_angle_counters();
  // Two calls counted out of three matches, since the one with the null out left no trace. The
  // maxima are over those two calls.
  EXPECT_EQ(c.calls, 2u);
  EXPECT_EQ(c.max_vanilla, 512);
  EXPECT_EQ(c.max_widened, 604);
  EXPECT_FALSE(psx_ws_angle_site(0x80030000u, 0x24020201u, &out));
  gpu_ws_set_angle_sites(nullptr, nullptr, 0);
}

// An angle is a fraction of 4096 to the turn, and the tangent is what grows by (160 + M) / 160. So
// 512 is 45 degrees, its tangent 1 becomes 213/160 = 1.331, and the arc tangent is 53.09 degrees,
// or 604. The result does not go above 1023, just short of a right angle; -5 comes out as 1023
// too, while 0 stays 0. A margin of zero or less returns the angle unchanged.
TEST(WidescreenMath, AngleWidening) {
  const struct {
    int a, m, want;
  } rows[] = {{512, 53, 604}, {256, 53, 329}, {512, 120, 686}, {2000, 53, 1023},
              {-5, 53, 1023}, {0, 53, 0},     {512, 0, 512},   {512, -3, 512}};
  for (const auto& r : rows) EXPECT_EQ(psx_ws_widen_angle_q12(r.a, r.m), r.want) << r.a << " at " << r.m;
}

TEST(WidescreenMath, ConeEdges) {
  // Forward along +x; cosine of 45 degrees.
  const int c45 = 724;
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 0, 4096, 0, 0, c45, 0), 1);
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 0, 0, 0, 4096, c45, 0), 0) << "straight up: h < 1";
  EXPECT_EQ(psx_ws_aspect_cone_contains(-1000, 0, 0, 4096, 0, 0, c45, 53), 0) << "behind the camera";
  // The cosine has to lie strictly between 0 and 1024. At either end the cone is a line or a half
  // space, and the answer is 0, as it is for a negative margin.
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 0, 4096, 0, 0, 1024, 0), 0);
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 0, 4096, 0, 0, 0, 0), 0);
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 0, 4096, 0, 0, c45, -1), 0);
  // Lateral 1200 at depth 1000: outside the 45-degree cone, inside at 213/160.
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 1200, 0, 4096, 0, 0, c45, 0), 0);
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 1200, 0, 4096, 0, 0, c45, 53), 1);
  // Vertical is not widened.
  EXPECT_EQ(psx_ws_aspect_cone_contains(1000, 0, 1200, 4096, 0, 0, c45, 200), 0);
}

// An aspect cone at 16:9 with guard 8 and hysteresis 16, forward along +x.
class WidescreenCone : public Widescreen {
 protected:
  static constexpr u32 kPc = 0x80040000u, kWord = 0x0043102Au;  // slt v0, v0, v1
  static constexpr u32 kForward = 0x80100000u, kQueue = 0x80100010u, kObject = 0x80100100u;
  void SetUp() override {
    Widescreen::SetUp();
    psx_write_half(kForward, 4096);
    psx_write_half(kForward + 2, 0);
    psx_write_half(kForward + 4, 0);
    // The type byte sits at offset 8 of the object, and type 3 is the one selected by the mask 1
    // << 3 in configure, so these objects go with the first queue.
    for (u32 o : {kObject, kObject + 0x40, kObject + 0x80}) psx_write_byte(o + 8, 3);  // type 3
    configure(1);
    scale_16_9();
    gpu_ws_set_cull_guard_pixels(8);
  }
  void TearDown() override {
    // A count of 0 removes the cone. reset_state does not do it, so it has to happen before the
    // base class finishes.
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                           0, 0, 0, 0, nullptr, nullptr, nullptr);
    Widescreen::TearDown();
  }
  // The argument turns the queue check on or off for this site. With capacity 10 and a reserve of
  // 2, the queue counts as full at 8 entries.
  static void configure(u32 queue_guard) {
    const uint32_t pcs[1] = {kPc}, words[1] = {kWord}, cos[1] = {724}, guard[1] = {queue_guard};
    const uint32_t counts[3] = {kQueue, 0, 0}, caps[3] = {10, 0, 0}, masks[3] = {1u << 3, 0, 0};
    gpu_ws_set_aspect_cone(pcs, words, cos, nullptr, nullptr, nullptr, nullptr, guard, 1, kForward, 8,
                           16, 2, counts, caps, masks);
  }
  // Lateral offset at depth 1000 on the edge of the cone widened by margin
  // (M is 61 here: 53 and the guard of 8).
  static int lateral_at(double margin) { return static_cast<int>(1000.0 * (margin + 160.0) / 160.0); }
  static int ask(int z, u32 object = kObject, int game = 1) {
    return psx_ws_aspect_cone_result(kPc, game, object, 1000, z, 0);
  }
};

TEST_F(WidescreenCone, VisibleGuardAndOutside) {
  // The game's own result is already keep, so the geometry is not consulted.
  EXPECT_EQ(ask(0, kObject, 0), 0) << "vanilla keep";
  // 1250 lies inside the 1331 of the unguarded cone, so the queue has no say.
  EXPECT_EQ(ask(lateral_at(40)), 0) << "inside the cone without the guard";
  // 1356 falls between 1331 and 1381, where an object is kept for the guard alone and must not
  // crowd the queue. Seven entries are below 10 - 2 = 8, and with eight the same position is
  // refused.
  psx_write_half(kQueue, 7);
  EXPECT_EQ(ask(lateral_at(57)), 0) << "guard band with queue room";
  psx_write_half(kQueue, 8);
  // The next two questions use objects not asked about before. The first object has been visible,
  // and its hysteresis could keep it and hide the result being tested.
  EXPECT_EQ(ask(lateral_at(57), kObject + 0x40), 1) << "guard band, queue at capacity - reserve";
  EXPECT_EQ(ask(lateral_at(80), kObject + 0x80), 1) << "outside";
  const WsAspectConeCounters c = gpu_ws_aspect_cone_counters();
  EXPECT_EQ(c.vanilla_keep, 1u);
  EXPECT_EQ(c.visible_keep, 1u);
  EXPECT_EQ(c.guard_keep, 1u);
  EXPECT_EQ(c.queue_reject, 1u);
  EXPECT_EQ(c.outside_reject, 1u);
  EXPECT_EQ(c.queue_highwater[0], 8u);
}

TEST_F(WidescreenCone, HysteresisKeepsOnlyWhatWasVisible) {
  // The queue check is off, so the hysteresis band alone decides here.
  configure(0);
  // This is 1393, past the guarded edge at 1381 but before 1481. The same position gives both
  // answers below, depending on what was remembered about the object.
  const int between = lateral_at(63);  // beyond M, within M + 16
  EXPECT_EQ(ask(between), 1) << "never visible: rejected";
  EXPECT_EQ(ask(lateral_at(10)), 0);  // now visible
  EXPECT_EQ(ask(between), 0) << "visible before: kept by hysteresis";
  EXPECT_EQ(gpu_ws_aspect_cone_counters().hysteresis_keep, 1u);
  // A native 4:3 frame answers the game's result and forgets visibility.
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(ask(between), 1);
  EXPECT_EQ(gpu_ws_aspect_cone_counters().wide_latched, 0);
  gpu_ws_set_margin_override(-1);
  EXPECT_EQ(ask(between), 1) << "visibility forgotten";
}

// Objects 0x800 apart share a home slot: the ninth takes the slot of the
// one used longest ago, which forgets that it was visible.
TEST_F(WidescreenCone, NinthObjectInAProbeWindowOverwritesTheOldest) {
  configure(0);
  const int between = lateral_at(63);
  s_frame_count = 2000;
  EXPECT_EQ(ask(lateral_at(10)), 0);  // object 0 visible
  // The frame rises with each object, which makes object 0 the one used longest ago. The game's
  // result 0 is enough for an object to take a slot, even though the cone is not consulted for it.
  for (u32 i = 1; i <= 8; ++i) {
    s_frame_count = 2000 + i;
    EXPECT_EQ(ask(0, kObject + 0x800 * i, 0), 0);
  }
  EXPECT_EQ(ask(between), 1) << "object 0's slot went to the ninth";
  configure(0);
  s_frame_count = 2000;
  EXPECT_EQ(ask(lateral_at(10)), 0);
  // Seven more objects and object 0 fill the eight probes exactly, so none is pushed out.
  for (u32 i = 1; i <= 7; ++i) EXPECT_EQ(ask(0, kObject + 0x800 * i, 0), 0);
  EXPECT_EQ(ask(between), 0) << "eight fit: object 0 is still visible";
}

TEST_F(WidescreenCone, InterpreterSiteReadsTheConfiguredRegisters) {
  CPUState cpu{};
  const uint32_t pcs[1] = {kPc}, words[1] = {kWord}, cos[1] = {724};
  // The lists hold register numbers: the object address in 4, then x in 5, z in 6 and y in 7.
  // Register 7 is zero from the initialiser.
  const uint32_t obj[1] = {4}, xr[1] = {5}, zr[1] = {6}, yr[1] = {7};
  gpu_ws_set_aspect_cone(pcs, words, cos, obj, xr, zr, yr, nullptr, 1, kForward, 8, 16, 2, nullptr,
                         nullptr, nullptr);
  cpu.gpr[4] = kObject;
  // Taken as 32 bits this would be negative and behind the camera. The halfword 1000 puts the
  // object straight ahead, where it is visible.
  cpu.gpr[5] = 0xFFFF0000u | 1000;  // only the low halfword counts
  cpu.gpr[6] = 0;
  int out = -1;
  // A different instruction word means other code at this pc, so the site declines and the
  // interpreter carries on with its own result.
  EXPECT_FALSE(psx_ws_aspect_cone_site(&cpu, kPc, kWord + 1, 1, &out));
  EXPECT_TRUE(psx_ws_aspect_cone_site(&cpu, kPc, kWord, 1, &out));
  EXPECT_EQ(out, 0);
  EXPECT_TRUE(psx_ws_aspect_cone_site(&cpu, kPc, 0, 1, nullptr)) << "word 0 matches by pc";
}

// ---- native 4:3 decision ------------------------------------------------------

TEST_F(Widescreen, Native43Windows) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_gte_game_mode(1);
  s_frame_count = 500;
  // Projected vertices are summed within the frame, and the third one writes the stamp. One or two
  // are too few to count as a 3-D scene.
  psx_ws_note_gte_project(1);
  psx_ws_note_gte_project(1);
  EXPECT_EQ(ws_last_gte_stamp, kStale) << "two vertices do not stamp";
  psx_ws_note_gte_project(1);
  EXPECT_EQ(ws_last_gte_stamp, 500u);
  s_frame_count = 545;
  EXPECT_EQ(gpu_ws_present_native_43(), 0) << "45 frames ago: wide";
  s_frame_count = 546;
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "46 frames ago: native 4:3";
  // The stamp is 500, so the difference would wrap to a huge number at frame 499. That has to read
  // as stale and not as recent, for instance after the counter has been set back.
  s_frame_count = 499;
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "a stamp ahead of the frame is stale";

  gpu_ws_set_gte_game_mode(0);
  s_frame_count = 700;
  // Without the GTE game mode two stamps are needed together: a sprite tag at most 2 frames old
  // and a sustained overhang at most 6 frames old. Each is taken one frame past its limit below
  // while the other stays in range.
  ws_last_tag_stamp = 698;
  ws_sust_ovh_stamp = 694;
  EXPECT_EQ(gpu_ws_present_native_43(), 0) << "tag 2 frames ago, overhang 6 ago";
  ws_sust_ovh_stamp = 693;
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "overhang 7 ago";
  ws_sust_ovh_stamp = 700;
  ws_last_tag_stamp = 697;
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "tag 3 frames ago";

  gpu_ws_configure(16, 9, 0, 0, 0);
  EXPECT_EQ(gpu_ws_present_native_43(), 0) << "mode 0 is never native 4:3";
}

TEST_F(Widescreen, GameplayGateFull2DAnd24Bit) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  const uint32_t values[2] = {3, 4};
  // The gate reads a word of game memory and compares it with the listed states. It outranks the
  // full 2-D setting, which would otherwise present the frame wide, and it is read again within
  // the same frame, as the change from 5 to 4 shows.
  gpu_ws_set_gameplay_state_gate(0x80100200u, values, 2);
  psx_write_word(0x80100200u, 5);
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "state 5 is not gameplay";
  psx_write_word(0x80100200u, 4);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  gpu_ws_set_gameplay_state_gate(0, nullptr, 0);

  // The 24-bit decision is held for the frame, so a new frame is needed before the display mode
  // can be seen. Bit 4 of the mode in 0x11 selects 24-bit colour.
  ++s_frame_count;
  display_mode(0x11);  // 24-bit
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  display_mode(1);
  EXPECT_EQ(gpu_ws_present_native_43(), 1) << "cached for the frame";
  // Without this step the answer cached from the 24-bit display would still stand.
  ++s_frame_count;
  EXPECT_EQ(gpu_ws_present_native_43(), 0) << "the next frame is wide again";
}

TEST_F(Widescreen, ForceTwoDSwitchStartsWithOne) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  // The value has to begin with 1, so yes leaves the switch off and the frame is native 4:3 for
  // lack of 3-D evidence. The cache must be reset after each setenv, or the earlier value stays in
  // force.
  setenv("PSX_WS_FORCE_2D", "yes", 1);
  platform::env_reset_cache_for_tests();
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  setenv("PSX_WS_FORCE_2D", "1", 1);
  platform::env_reset_cache_for_tests();
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
}

TEST_F(Widescreen, PreciseNclipOnlyInScaleModePresentedWide) {
  gpu_ws_set_precise_nclip(1);
  scale_16_9();
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 1);
  native_wide_16_9();
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
  // The switch is not part of reset_state and would stay on for later tests.
  gpu_ws_set_precise_nclip(0);
}

// ---- sprite tags --------------------------------------------------------------

TEST_F(Widescreen, TagsAreFreshForThreeFrames) {
  gpu_ws_configure(16, 9, 0x80100300u, 0, 1);
  gpu_ws_set_full_2d(1);
  // The anchor is the low halfword, sign-extended: 0xFFF0 is -16, and the upper half is ignored.
  psx_write_word(0x80100300u, 0x1234FFF0u);  // anchor -16
  CPUState cpu{};
  cpu.read_word = psx_read_word;
  cpu.gpr[4] = 0x80105000u;  // packet header
  s_frame_count = 100;
  psx_ws_sprite_tag(&cpu);
  EXPECT_EQ(ws_last_tag_stamp, 100u);
  // The tag is stored under the packet header's address, and a primitive is looked up by its first
  // command word, 4 bytes further on. The segment bits are dropped on both sides.
  set_source(0x00105004u);  // first command word after the header
  // A tag from frame 100 answers in frames 100, 101 and 102, and no longer in 103.
  for (u32 f = 100; f <= 103; ++f) {
    s_frame_count = f;
    EXPECT_EQ(psx_ws_prim_is_tagged(), f <= 102 ? 1 : 0) << "frame " << f;
  }
  s_frame_count = 101;
  int anchor = 0;
  EXPECT_EQ(ws_tagged_anchor(&anchor), 1);
  EXPECT_EQ(anchor, -16);
  // In native-wide mode there is no squeeze to anchor, so the anchor query answers 0 although the
  // tag itself is still found.
  gpu_ws_configure(16, 9, 0x80100300u, 0, 2);
  EXPECT_EQ(ws_tagged_anchor(&anchor), 0) << "native-wide ratio is 1:1";
  EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
  set_source(0xFFFFFFFFu);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "direct GP0 writes are never tagged";
  // At frame 0 an age check alone could take a zero stamp for a current one, so the lookup also
  // has to rule out the key.
  s_frame_count = 0;
  set_source(0);
  EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "an empty tag slot never matches";
  s_frame_count = 101;

  // The low two bits of the address are dropped, so 2 gives key 0, which stands for an empty slot.
  // Nothing is stored and the stamp stays at 100.
  cpu.gpr[4] = 2;  // key 0
  s_frame_count = 200;
  psx_ws_sprite_tag(&cpu);
  EXPECT_EQ(ws_last_tag_stamp, 100u);
  gpu_ws_configure(16, 9, 0, 0, 1);
  cpu.gpr[4] = 0x80105000u;
  psx_ws_sprite_tag(&cpu);
  EXPECT_EQ(ws_last_tag_stamp, 100u) << "no anchor address: nothing";
}

TEST_F(Widescreen, NinthTagInAWindowOverwritesTheLastStaleSlot) {
  gpu_ws_configure(16, 9, 0x80100300u, 0, 1);
  CPUState cpu{};
  cpu.read_word = psx_read_word;
  // Keys whose home slots are 0x700.. collide once 0x4000 apart.
  auto tag = [&](u32 key, u32 frame) {
    s_frame_count = frame;
    cpu.gpr[4] = key;
    psx_ws_sprite_tag(&cpu);
  };
  auto fresh = [&](u32 key) {
    set_source(key + 4);
    return psx_ws_prim_is_tagged();
  };
  // The home slot is the key divided by 4, modulo 4096: 0x1C00 gives 0x700, and adding 0x4000
  // comes round to the same slot. Eight such keys fill the eight probes.
  const u32 base = 0x1C00;  // home slot 0x700
  // At frame 5010 the first four tags are 10 frames old and so stale, which gives the ninth key a
  // slot to take without touching a fresh one.
  for (u32 i = 0; i < 8; ++i) tag(base + 0x4000 * i, i < 4 ? 5000 : 5010);  // slots 0-3 old, 4-7 fresh
  tag(base + 0x4000 * 8, 5010);
  EXPECT_EQ(fresh(base + 0x4000 * 8), 1);
  s_frame_count = 5010;
  EXPECT_EQ(fresh(base + 0x4000 * 4), 1) << "fresh slots stay";
  // All fresh: the home slot goes.
  for (u32 i = 0; i < 8; ++i) tag(0x2C00 + 0x4000 * i, 6000);
  tag(0x2C00 + 0x4000 * 8, 6000);
  EXPECT_EQ(fresh(0x2C00), 0);
  EXPECT_EQ(fresh(0x2C00 + 0x4000 * 8), 1);
  EXPECT_EQ(fresh(0x2C00 + 0x4000 * 7), 1);
}

// Which slot a ninth key takes, by the ages of the eight it finds. A stale
// tag never answers a lookup at the current frame, so each survivor is
// asked at its own tagging frame (the counter set back).
TEST_F(Widescreen, NinthTagOverwritesTheLastStaleProbeAfterHome) {
  gpu_ws_configure(16, 9, 0x80100300u, 0, 1);
  CPUState cpu{};
  cpu.read_word = psx_read_word;
  // The tag gets frame 7050 while the question comes at 7000. Such a tag counts as stale and may
  // be overwritten.
  constexpr s64 kAhead = -50;  // tagged 50 frames after "now" (counter restarted)
  // The ninth key takes the last stale probe after the home slot, and the home slot if there is
  // none. In the first case probes 1 to 3 are stale and 3 is taken; in the second the home slot is
  // the oldest but probe 2 goes. An age of 2 is still fresh and 3 is stale.
  const struct {
    const char* name;
    s64 age[8];  // frames since each probe's tag, probes 0 (home) .. 7
    int taken;   // the probe the ninth key overwrites
  } cases[] = {
      {"last of several stale", {0, 5, 5, 5, 0, 0, 0, 0}, 3},
      {"a stale home is not preferred", {9, 0, 4, 0, 0, 0, 0, 0}, 2},
      {"the seventh probe", {0, 0, 0, 0, 0, 0, 0, 4}, 7},
      {"three frames old is stale", {0, 2, 2, 3, 2, 2, 2, 2}, 3},
      {"two frames old is fresh: home", {2, 2, 2, 2, 2, 2, 2, 2}, 0},
      {"a tag from ahead of the counter is stale", {0, 0, 0, 0, 0, 0, kAhead, 0}, 6},
  };
  // The table is never cleared: every case (and every repetition of this
  // test in one process) gets probe windows no other test uses.
  static u32 next_home = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 home = next_home;
    next_home += 8;
    ASSERT_LE(next_home, 0x400u);
    const u32 now = 7000;
    // The inverse of the home slot rule: home * 4 lands on home, and each step of 0x4000 gives
    // another key with the same home.
    auto key = [&](u32 i) { return home * 4 + 0x4000 * i; };
    auto tagged_at = [&](int k) { return static_cast<u32>(static_cast<s64>(now) - c.age[k]); };
    auto tag = [&](u32 k, u32 frame) {
      s_frame_count = frame;
      cpu.gpr[4] = key(k);
      psx_ws_sprite_tag(&cpu);
    };
    auto fresh = [&](u32 k, u32 frame) {
      s_frame_count = frame;
      set_source(key(k) + 4);
      return psx_ws_prim_is_tagged();
    };
    // An empty slot is taken before a stale one, so a tag that is already old when the next key
    // arrives does not lose its place.
    for (u32 k = 0; k < 8; ++k) tag(k, tagged_at(static_cast<int>(k)));  // empty window: key k in probe k
    tag(8, now);
    EXPECT_EQ(fresh(8, now), 1);
    // Exactly one of the eight must be gone. Asking at the tag's own frame makes its age 0, so a
    // miss means the key was overwritten and not that it went stale.
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(fresh(static_cast<u32>(k), tagged_at(k)), k == c.taken ? 0 : 1) << "probe " << k;
  }
}

// ---- native-wide presentation ------------------------------------------------

TEST_F(Widescreen, NativeWideTargetAndClipBounds) {
  gpu_write_gp1(0x05000000);  // display buffer at VRAM X 0
  // The display starts at VRAM X 0 and is 320 wide, so the offset is 53 on each side and the extra
  // width 2 * 53 = 106.
  native_wide_16_9();
  EXPECT_EQ(ws_nw_offset(), 53);
  EXPECT_EQ(ws_nw_extra(), 106);
  // The drawing area is now the displayed 0 to 319. Its host bounds grow by 53 on both sides, from
  // -53 to 319 + 53 = 372.
  gpu_write_gp0(0xE3000000);
  gpu_write_gp0(0xE4000000 | 319 | 239 << 10);
  int lo = 0, hi = 0;
  draw_area_host_x_bounds(&lo, &hi);
  EXPECT_EQ(lo, -53);
  EXPECT_EQ(hi, 372);
  // Off-screen drawing area: no wide target, plain bounds.
  gpu_write_gp0(0xE3000000 | 640);
  gpu_write_gp0(0xE4000000 | 959 | 239 << 10);
  draw_area_host_x_bounds(&lo, &hi);
  EXPECT_EQ(lo, 640);
  EXPECT_EQ(hi, 959);
  // Back to the native 4:3 decision: full 2-D was what made this frame wide, as there is no other
  // evidence.
  gpu_ws_set_full_2d(0);
  EXPECT_EQ(ws_nw_offset(), 0) << "a native 4:3 frame has no wide target";
}

TEST_F(Widescreen, BackdropStretch) {
  native_wide_16_9();
  // The quad covers the screen edge to edge, so its sides move out by the margin: 0 to -53 and 320
  // to 373. The x array is changed in place.
  int xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240};
  EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs, ys), 1);
  EXPECT_EQ(xs[0], -53);
  EXPECT_EQ(xs[1], 373);
  int xs2[4] = {30, 330, 30, 330}, ys2[4] = {0, 0, 240, 240};
  EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs2, ys2), 0) << "does not reach the left edge";
  int xs3[4] = {0, 320, 0, 320}, ys3[4] = {0, 0, 40, 40};
  EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs3, ys3), 0) << "too short";
  // The box spans the whole screen, but the third vertex is at its middle. Moving that vertex to a
  // side would bend the shape, so the quad is left alone.
  int xs4[4] = {0, 320, 160, 320}, ys4[4] = {0, 0, 240, 240};
  EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs4, ys4), 0) << "a vertex far from the box sides";
}

TEST_F(Widescreen, HudCornersMoveOutward) {
  native_wide_16_9();
  EXPECT_EQ(ws_nw_hud_shift(8, 16), 0) << "hud corners off";
  gpu_ws_set_nw_hud_corners(1);
  // A 16-wide item near the left edge moves left by 53, one near the right edge moves right by 53,
  // and one in the middle at 150 stays.
  EXPECT_EQ(ws_nw_hud_shift(8, 16), -53);
  EXPECT_EQ(ws_nw_hud_shift(150, 16), 0);
  EXPECT_EQ(ws_nw_hud_shift(300, 16), 53);
  // The triangle spans 300 to 316, as wide as the rectangle just above and in the same place, and
  // its first vertex moves by the same 53.
  int xs[3] = {300, 316, 308};
  ws_nw_hud_shift_vertices(xs);
  EXPECT_EQ(xs[0], 353);
  // The corner setting goes off first, so that the shift below can come from the packet range
  // alone. The source address 0x00106010 lies in the range once segment bits are ignored.
  gpu_ws_set_nw_hud_corners(0);
  gpu_ws_set_nw_left_hud_packet_range(0x80106000u, 0x80106100u);
  set_source(0x00106010u);
  EXPECT_EQ(ws_nw_hud_shift(8, 16), -53) << "left HUD packet range";
}

TEST_F(Widescreen, PhaseBackdropAndTexturedEdges) {
  native_wide_16_9();
  gpu_ws_set_nw_phase_backdrop(1);
  s_frame_count = 3000;
  // The backdrop phase is judged from the command buffer: 0x28 is a flat quad and counts as
  // backdrop as long as no shaded polygon has been noted in this frame.
  g_gpu.gp0_cmd_buf[0] = 0x28000000;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "new frame";
  // Opcode 0x30, a shaded triangle, ends the phase for the rest of the frame. The phase starts
  // over with the next frame number without any explicit reset.
  ws_bg_phase_note(0x30);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "after the first shaded polygon";
  s_frame_count = 3001;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "the next frame starts as backdrop";
  gpu_ws_set_nw_textured_edges(1, 200);
  // A textured quad gets the separate answer 2 once textured edges are on, so a caller can tell it
  // from the plain backdrop answer 1.
  g_gpu.gp0_cmd_buf[0] = 0x2C000000;
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);
}

}  // namespace
