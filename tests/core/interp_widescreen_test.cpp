// The interpreter's widescreen hooks: configured sites change what SLTI,
// ADDIU and LUI produce once a margin is in force, and the hooks stay
// disarmed while nothing is configured.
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

}  // namespace
