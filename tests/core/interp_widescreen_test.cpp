// The interpreter's widescreen hooks: configured sites change what SLTI,
// ADDIU and LUI produce once a margin is in force, and the hooks stay
// disarmed while nothing is configured; recognised screen-X culls widen
// their width compares and BLTZ.
#include "core/interp.h"
#include "gpu/gpu_ws.h"
#include "tests/core/core_fixture.h"

namespace {

constexpr u32 kPc = 0x80100000;  // RAM above 64 KiB: no load-delay model

class InterpWidescreen : public CoreTest {
 protected:
  void TearDown() override {
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
    gpu_ws_set_auto_hooks(0, 0);
    const uint32_t w[2] = {320, 321}, h[2] = {224, 241};
    gpu_ws_set_cull_imms(w, 2, h, 2);
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    CoreTest::TearDown();
  }
  u32 run(u32 word, u32 t0) {
    put_ram_word(kPc & 0x1FFFFF, word);
    ctx.gpr[8] = t0;
    ctx.gpr[9] = 0xDEAD;
    u32 next = 0;
    exec_one_fetched(&ctx, kPc, word, &next);
    return ctx.gpr[9];
  }
};

TEST_F(InterpWidescreen, SitesAnswerWithTheMargin) {
  constexpr u32 kSlti = 0x29090140;    // slti t1, t0, 320
  constexpr u32 kAngle = 0x24090200;   // addiu t1, zero, 512
  constexpr u32 kLui = 0x3C090140;     // lui t1, 320
  const uint32_t pcs[1] = {kPc}, slti_words[1] = {kAngle}, lui_words[1] = {kLui};
  EXPECT_EQ(g_interp_hooks_armed & kInterpHooksWidescreen, 0u);
  gpu_ws_set_explicit_cull_sites(nullptr, 0, pcs, 1, nullptr, 0);
  gpu_ws_set_angle_sites(pcs, slti_words, 1);
  gpu_ws_set_signed_x_bound_sites(pcs, lui_words, 1);
  EXPECT_NE(g_interp_hooks_armed & kInterpHooksWidescreen, 0u);
  const struct {
    const char* what;
    u32 word, t0, off, wide;
  } rows[] = {
      {"slti at 330", kSlti, 330, 0, 1},
      {"addiu angle 512", kAngle, 0, 512, 604},
      {"lui 320 << 16", kLui, 0, 320u << 16, 426u << 16},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.word, r.t0), r.off) << r.what << ", widescreen off";
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  for (const auto& r : rows) EXPECT_EQ(run(r.word, r.t0), r.wide) << r.what << ", 16:9";
  // Another pc is no site.
  put_ram_word((kPc + 4) & 0x1FFFFF, kSlti);
  ctx.gpr[8] = 330;
  u32 next = 0;
  exec_one_fetched(&ctx, kPc + 4, kSlti, &next);
  EXPECT_EQ(ctx.gpr[9], 0u);
}

// Automatic screen-X recognition. A function that compares against a
// screen width and a screen height is a screen cull: its width compares
// (SLTI or SLTIU, the immediate field read zero-extended as the function
// scan reads it) and a BLTZ whose delay slot holds one answer with the
// margin. Its height compare, another BLTZ and the same width compare in a
// function without a height compare stay plain. The code sits high in RAM
// and in the first 512 bytes, where the classification window starts at 0.
TEST_F(InterpWidescreen, RecognisedScreenCullsAnswerWithTheMargin) {
  constexpr u32 kT0 = 8, kT1 = 9;
  const auto imm_op = [](u32 op, u32 imm) { return op << 26 | kT0 << 21 | kT1 << 16 | imm; };
  const u32 slti_w = imm_op(10, 320), sltiu_w = imm_op(11, 320), sltiu_hi = imm_op(11, 0xFFC0),
            slti_hi = imm_op(10, 0xFFC0), sltiu_h = imm_op(11, 240);
  const u32 bltz = 0x04000000u | kT0 << 21 | 0x10;
  const u32 code[] = {slti_w, sltiu_w, sltiu_hi, slti_hi, sltiu_h, bltz, slti_w, bltz, 0};
  const uint32_t w_imms[2] = {320, 0xFFC0}, h_imms[1] = {240};
  gpu_ws_set_cull_imms(w_imms, 2, h_imms, 1);
  gpu_ws_set_auto_hooks(1, 0);
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  ASSERT_GT(psx_ws_x_margin(), 44);

  const s32 x_hi = -20;  // below 0xFFC0 unsigned only with a margin above 44
  const struct {
    const char* what;
    int index;
    s32 t0;
    int want;  // t1, or 1 for a taken branch
  } rows[] = {
      {"slti width", 0, 330, psx_ws_cull_slti(330, 320)},
      {"sltiu width, its low halfword", 1, 0x10005, psx_ws_cull_sltiu(0x10005, 320)},
      {"sltiu width, high immediate", 2, x_hi, psx_ws_cull_sltiu(x_hi, -64)},
      {"slti width, high immediate", 3, -50, psx_ws_cull_slti(-50, -64)},
      {"sltiu height", 4, 250, 0},
      {"bltz before a width compare", 5, -5, psx_ws_cull_bltz(-5)},
      {"bltz before no compare", 7, -5, 1},
  };
  for (const u32 base : {0x80100000u, 0x80000100u}) {
    SCOPED_TRACE(base == 0x80100000u ? "high in RAM" : "in the first 512 bytes");
    const u32 off = base & 0x1FFFFF, lone = off + 0x1000;  // a function without a height compare
    std::memcpy(memory_get_ram_ptr() + off, code, sizeof code);
    put_ram_word(lone, slti_w);
    dirty_ram_mark_executable_range(off, 0x1004);
    for (const auto& r : rows) {
      ctx.gpr[kT0] = static_cast<u32>(r.t0);
      ctx.gpr[kT1] = 0xDEAD;
      ctx.pc = 0;
      const u32 pc = base + 4u * static_cast<u32>(r.index);
      u32 next = 0;
      const int res = exec_one_fetched(&ctx, pc, code[r.index], &next);
      if (code[r.index] == bltz) {
        EXPECT_EQ(res, 1) << r.what;
        EXPECT_EQ(ctx.pc == pc + 4 + 0x40, r.want != 0) << r.what << ", taken";
      } else {
        EXPECT_EQ(ctx.gpr[kT1], static_cast<u32>(r.want)) << r.what;
      }
    }
    ctx.gpr[kT0] = 330;
    u32 next = 0;
    exec_one_fetched(&ctx, 0x80000000u | lone, slti_w, &next);
    EXPECT_EQ(ctx.gpr[kT1], 0u) << "no height compare around it";
  }
  // Each widened row differs from the plain compare.
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(rows[i].want, 1) << rows[i].what;
  EXPECT_EQ(rows[5].want, 0) << rows[5].what;
}

// The classification sees 512 bytes either side of the pc, no more; its
// answer is kept per pc until the word there or the code generation
// changes, and counts only while automatic recognition is on.
TEST_F(InterpWidescreen, RecognitionSeesItsWindowAndFollowsChanges) {
  constexpr u32 kT0 = 8, kT1 = 9;
  const auto imm_op = [](u32 op, u32 imm) { return op << 26 | kT0 << 21 | kT1 << 16 | imm; };
  const u32 slti_w = imm_op(10, 320), slti_w2 = imm_op(10, 321), sltiu_h = imm_op(11, 240);
  const auto bltz = [](u32 off) { return 0x04000000u | kT0 << 21 | off; };
  const uint32_t w_imms[2] = {320, 321}, h_imms[1] = {240};
  gpu_ws_set_cull_imms(w_imms, 2, h_imms, 1);
  gpu_ws_set_auto_hooks(1, 0);
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  ASSERT_GT(psx_ws_x_margin(), 9);
  u8* const ram = memory_get_ram_ptr();
  const auto put = [&](u32 pc, u32 word) { put_ram_word(pc & 0x1FFFFF, word); };
  // 1 when the answer is widened: t1 = 1 for slti at 330, the branch not
  // taken for bltz at -5.
  const auto widened = [&](u32 pc) {
    const u32 word = fetch_word(pc & 0x1FFFFF);
    ctx.gpr[kT0] = (word >> 26) == 1 ? static_cast<u32>(-5) : 330u;
    ctx.gpr[kT1] = 0xDEAD;
    ctx.pc = 0;
    u32 next = 0;
    exec_one_fetched(&ctx, pc, word, &next);
    return (word >> 26) == 1 ? ctx.pc == pc + 8 : ctx.gpr[kT1] == 1;
  };

  // The height compare at d bytes from a width compare, or from a BLTZ
  // that a width compare follows.
  constexpr u32 kQ = 0x80140000;
  for (const bool branch : {false, true}) {
    for (const int d : {-516, -512, 512, 516}) {
      SCOPED_TRACE(::testing::Message() << (branch ? "bltz" : "slti") << ", height at " << d);
      std::memset(ram + (kQ & 0x1FFFFF) - 0x400, 0, 0x800);
      put(kQ, branch ? bltz(0x10) : slti_w);
      put(kQ + 4, slti_w);
      put(kQ + static_cast<u32>(d), sltiu_h);
      dirty_ram_mark_executable_range((kQ & 0x1FFFFF) - 0x400, 0x800);
      EXPECT_EQ(widened(kQ), d == -512 || d == 512);
    }
  }

  // A function at kP: a width compare, a BLTZ before one, a height compare.
  constexpr u32 kP = 0x80120000, kSlti = kP, kBltz = kP + 8;
  put(kSlti, slti_w);
  put(kBltz, bltz(0x10));
  put(kBltz + 4, slti_w);
  put(kP + 20, sltiu_h);
  dirty_ram_mark_executable_range(kP & 0x1FFFFF, 24);
  EXPECT_TRUE(widened(kSlti));
  EXPECT_TRUE(widened(kBltz));
  {
    SCOPED_TRACE("automatic recognition off, another site still configured");
    const uint32_t pcs[1] = {0x80150000}, words[1] = {0x24090200};
    gpu_ws_set_angle_sites(pcs, words, 1);
    gpu_ws_set_auto_hooks(0, 0);
    EXPECT_FALSE(widened(kSlti));
    EXPECT_FALSE(widened(kBltz));
    gpu_ws_set_auto_hooks(1, 0);
  }
  // Without the height compare: kept until the generation rises.
  put(kP + 20, 0);
  EXPECT_TRUE(widened(kSlti)) << "cached";
  EXPECT_TRUE(widened(kBltz)) << "cached";
  dirty_ram_mark_executable_range(kP & 0x1FFFFF, 4);
  EXPECT_FALSE(widened(kSlti)) << "the generation rose";
  EXPECT_FALSE(widened(kBltz)) << "the generation rose";
  // Classified again with it, then a new word at the pc reclassifies.
  put(kP + 20, sltiu_h);
  dirty_ram_mark_executable_range(kP & 0x1FFFFF, 4);
  EXPECT_TRUE(widened(kSlti));
  EXPECT_TRUE(widened(kBltz));
  put(kP + 20, 0);
  put(kSlti, slti_w2);
  put(kBltz, bltz(0x11));
  EXPECT_FALSE(widened(kSlti)) << "a new word at the pc";
  EXPECT_FALSE(widened(kBltz)) << "a new word at the pc";
  // Classified again; the same words 32 KiB on share the cache slots, with
  // no height compare around them.
  put(kSlti, slti_w);
  put(kBltz, bltz(0x10));
  put(kP + 20, sltiu_h);
  dirty_ram_mark_executable_range(kP & 0x1FFFFF, 4);
  EXPECT_TRUE(widened(kSlti));
  EXPECT_TRUE(widened(kBltz));
  put(kSlti + 0x8000, slti_w);
  put(kBltz + 0x8000, bltz(0x10));
  put(kBltz + 0x8000 + 4, slti_w);
  EXPECT_FALSE(widened(kSlti + 0x8000)) << "another pc in the slot";
  EXPECT_FALSE(widened(kBltz + 0x8000)) << "another pc in the slot";
}

}  // namespace
