// Calls from interpreted code into translated game functions: the call
// contract decides whether the interpreter continues after the call or the
// bail unwinds to the dispatch loop, which resumes at ra.
#include "tests/core/interp_guest.h"

namespace {

constexpr u32 kCaller = 0x80100000;
constexpr u32 kCallee = 0x80120000;

// Translated stand-ins for the function at kCallee.
void callee_keeps_sp(CPUState* ctx) { ctx->gpr[2] = 42; }
void callee_moves_sp(CPUState* ctx) {
  ctx->gpr[2] = 42;
  ctx->gpr[29] -= 16;  // returns without popping its frame
}

class NativeCall : public GuestRun {
 protected:
  void TearDown() override {
    psx_game_image_register(nullptr);
    g_psx_call_bail = 0;
    GuestRun::TearDown();
  }

  // The callee's text is registered as translated: its RAM equals the
  // image and one dispatch row runs `fn`.
  void link_callee(void (*fn)(CPUState*)) {
    const u32 off = kCallee & 0x1FFFFF;
    static u8 image[8];
    const u32 words[2] = {0x03E00008, 0};  // jr ra / nop, as the RAM holds
    std::memcpy(memory_get_ram_ptr() + off, words, 8);
    std::memcpy(image, words, 8);
    dirty_ram_register_text_image(off, image, sizeof image);
    range_ = GameCodeRange{kCallee, 8};
    row_ = GameDispatchRow{kCallee, 0, 0, 1, fn};
    game_ = GameImageData{&row_, 1, &range_, 1, off, off + 0xFFF};
    psx_game_image_register(&game_);
  }

  GameCodeRange range_{};
  GameDispatchRow row_{};
  GameImageData game_{};
};

const char* kCallProgram = R"(
        addu  $s1, $ra, $zero
        jal   0x80120000
        nop
        addiu $s0, $v0, 1        # after the call
        jr    $s1
        nop)";

TEST_F(NativeCall, ContractHeldContinuesAfterTheCall) {
  ASSERT_TRUE(load("call_ok", kCallProgram, kCaller));
  link_callee(callee_keeps_sp);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(ctx.gpr[16], 43u);
  EXPECT_EQ(g_psx_call_bail, 0);
}

TEST_F(NativeCall, WrongStackPointerTakesTheBailAndResumesAtRa) {
  ASSERT_TRUE(load("call_bail", kCallProgram, kCaller));
  link_callee(callee_moves_sp);
  const u64 bails = g_psx_bail_first;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(g_psx_call_bail, 1);
  EXPECT_EQ(g_psx_bail_first, bails + 1);
  EXPECT_EQ(ctx.pc, kCaller + 12) << "resumes at ra";
  EXPECT_EQ(ctx.gpr[31], kCaller + 12);
  EXPECT_EQ(ctx.gpr[16], 0u) << "the interpreter run ended at the call";
}

TEST_F(NativeCall, ContractResolvesAPendingBailAtItsReturn) {
  ctx.gpr[29] = 0x801FF000;
  ctx.gpr[31] = 0x80100008;
  EXPECT_EQ(psx_call_contract(&ctx, 0x80100008, 0x801FF000), 0) << "sp and ra as at entry";
  ctx.gpr[29] = 0x801FEFF0;
  EXPECT_EQ(psx_call_contract(&ctx, 0x80100008, 0x801FF000), 1);
  EXPECT_EQ(g_psx_call_bail, 1);
  EXPECT_EQ(ctx.pc, 0x80100008u);
  // The unwinding reaches the caller's frame with the right pc and sp.
  ctx.gpr[29] = 0x801FF000;
  ctx.pc = 0xA0100008;  // same physical address
  const u64 resolved = g_psx_bail_resolved;
  EXPECT_EQ(psx_call_contract(&ctx, 0x80100008, 0x801FF000), 0);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_bail_resolved, resolved + 1);
}

// Enters the callee with about 96 KiB of host stack already in use.
// The pad's address escapes: an optimiser may otherwise keep only the two
// bytes the function touches, and the stack would not be deep at all.
__attribute__((noinline)) int enter_deep(CPUState* ctx, u32 target) {
  char pad[96 * 1024];
  asm volatile("" : : "r"(pad) : "memory");
  const int r = interp_enter_compiled(ctx, target);
  asm volatile("" : : "r"(pad) : "memory");
  return r;
}

TEST_F(NativeCall, DeepHostStackBailsInsteadOfNesting) {
  link_callee(callee_keeps_sp);
  ScopedEnv limit("PSX_MIXED_STACK_KB", "64");
  ctx.gpr[2] = 0;
  EXPECT_EQ(enter_deep(&ctx, kCallee), 1);
  EXPECT_EQ(g_psx_call_bail, 1) << "unwinds to the dispatch loop";
  EXPECT_EQ(ctx.pc, kCallee) << "which continues at the callee";
  EXPECT_EQ(ctx.gpr[2], 0u) << "the callee did not run";

  g_psx_call_bail = 0;
  ScopedEnv off("PSX_MIXED_OWNER", "0");
  EXPECT_EQ(enter_deep(&ctx, kCallee), 1);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.gpr[2], 42u) << "without the guard the callee runs nested";
}

}  // namespace
