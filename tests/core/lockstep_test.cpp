// Precise slicing and the lockstep shadow: slices take interrupts at the
// block's first instruction and hand control back only at resumable points;
// recorded traces replay through the interpreter and the first difference
// is reported, also as JSON.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/interp.h"
#include "core/lockstep.h"
#include "diag/device_trace.h"
#include "tests/core/bios_fixture.h"

namespace {

// Clean game text lies below the overlay region.
constexpr u32 kFunc = 0x80040000;   // a translated function entry
constexpr u32 kBlock = 0x80040010;  // a block inside it
constexpr u32 kFunc2 = 0x80040040;  // the next translated function
constexpr u32 kLabel = 0x80040F80;  // a resume label (its row names kFunc2)

int g_handler_calls = 0;
u32 g_handler_epc = 0;
bool g_handler_leaves_pc_zero = false;  // as when the return happened elsewhere

void handler(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ++g_handler_calls;
  g_handler_epc = ctx->cop0[kCop0Epc];
  psx_write_word(0x1F801070, ~1u);  // acknowledge the vblank
  ctx->gpr[26] = ctx->cop0[kCop0Epc];
  guest_rfe_return(ctx);
  if (g_handler_leaves_pc_zero) ctx->pc = 0;
  psx_cyc_bb_defer_end();
}

void never_runs(CPUState*) { ADD_FAILURE() << "translated code ran during a slice"; }

class Slice : public BiosTest {
 protected:
  void SetUp() override {
    BiosTest::SetUp();
    ls_reset_for_tests();
    g_handler_calls = 0;
    g_handler_epc = 0;
    g_handler_leaves_pc_zero = false;
    g_exec_phase = 0;  // outside any interpreter run, as the slices leave it
    g_dirty_interp_active = 0;
    add(0x9234, handler);
    activate();
    install_vector(0x80009234);
    // kFunc: four filler words, then the block: v0 = 5, v1 = 7, j kFunc2.
    const u32 code[8] = {0, 0, 0, 0, 0x24020005, 0x24030007, 0x08000000 | ((kFunc2 >> 2) & 0x3FFFFFF),
                         0};
    const u32 off = kFunc & 0x1FFFFF;
    std::memcpy(memory_get_ram_ptr() + off, code, sizeof code);
    std::memcpy(image_bytes_, code, sizeof code);
    dirty_ram_register_text_image(off, image_bytes_, sizeof image_bytes_);
    ranges_[0] = GameCodeRange{kFunc, 0x40};
    ranges_[1] = GameCodeRange{kFunc2, 0x40};
    rows_g_[0] = GameDispatchRow{kFunc, 0, 0, 1, never_runs};
    rows_g_[1] = GameDispatchRow{kFunc2, 0, 1, 1, never_runs};
    rows_g_[2] = GameDispatchRow{kLabel, kLabel, 1, 1, never_runs};
    // Two pages of game text: the second one a test may mark changed.
    game_ = GameImageData{rows_g_, 3, ranges_, 2, off, off + 0x1FFF};
    psx_game_image_register(&game_);
    g_psx_precise_slice = 1;
  }
  void TearDown() override {
    g_psx_precise_slice = 0;
    psx_game_image_register(nullptr);
    ls_reset_for_tests();
    BiosTest::TearDown();
  }
  void raise_vblank() {
    i_stat = 1;
    i_mask = 1;
    ctx.cop0[kCop0Sr] = 0x401;
  }

  // Static: the bus keeps the registered image after the test (there is no
  // way to take it back), and later tests' stores still read it.
  static inline u8 image_bytes_[0x80] = {};
  GameCodeRange ranges_[2];
  GameDispatchRow rows_g_[3];
  GameImageData game_{};
};

TEST_F(Slice, DeliverableInterruptRunsBeforeTheBlocksFirstInstruction) {
  raise_vblank();
  ASSERT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 0), 1);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(g_handler_epc, kBlock) << "taken at the block's first instruction";
  EXPECT_EQ(ctx.gpr[2], 5u);
  EXPECT_EQ(ctx.gpr[3], 7u);
  EXPECT_EQ(ctx.pc, kFunc2) << "the slice ends at the next translated entry";
  EXPECT_EQ(g_slice_exit_reason, u32{kSliceExitResumable});
  EXPECT_EQ(g_slice_entry_deliverable, 1u);
  EXPECT_EQ(g_slice_exit_dispatchable, 1u);
  EXPECT_EQ(g_precise_mode, 0) << "restored";
}

TEST_F(Slice, AtAFunctionEntryTheSliceEndsRightAfterTheInterrupt) {
  raise_vblank();
  ctx.gpr[2] = 0x77;
  ASSERT_EQ(psx_slice_block_impl(&ctx, kFunc, 8, 0), 1);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(ctx.pc, kFunc);
  EXPECT_EQ(g_slice_exit_reason, u32{kSliceExitResumable});
  EXPECT_EQ(g_slice_exit_iter, 0u) << "no instruction ran";
  EXPECT_EQ(ctx.gpr[2], 0x77u);
}

// Translated code resumes at its rows (function entries and resume labels)
// in clean game text; past the game text, and in game text whose page
// changed, the dispatcher takes the pc (the interpreter runs changed text).
// A slice ends at the first such pc it reaches, whichever way it gets there.
TEST_F(Slice, EndsWhereTranslatedCodeOrTheDispatcherTakesOver) {
  constexpr u32 kDirty = 0x80041000;  // the first word of the changed page
  constexpr u32 kPast = 0x80042000;   // the first word past the game text
  constexpr u32 kJumps = 0x80040F00;  // clean text: jumps to kDirty + 8, kPast, kLabel
  auto j = [](u32 to) { return 0x08000000 | ((to >> 2) & 0x3FFFFFF); };
  put_ram_word(kJumps & 0x1FFFFF, j(kDirty + 8));
  put_ram_word((kJumps + 8) & 0x1FFFFF, j(kPast));
  put_ram_word((kJumps + 16) & 0x1FFFFF, j(kLabel));
  // kDirty - 8: v0 = 5, v1 = 7, running on into the changed page. At the
  // targets: j kFunc2, so that a slice which runs on ends soon after.
  put_ram_word((kDirty - 8) & 0x1FFFFF, 0x24020005);
  put_ram_word((kDirty - 4) & 0x1FFFFF, 0x24030007);
  for (u32 t : {kDirty + 8, kPast, kLabel}) put_ram_word(t & 0x1FFFFF, j(kFunc2));
  dirty_ram_mark_executable_range(kDirty & 0x1FFFFF, 4);
  ASSERT_EQ(dirty_ram_is_dirty((kDirty - 4) & 0x1FFFFF), 0) << "the page before stays clean";

  struct Row {
    const char* what;
    u32 block;
    bool irq;  // a vblank deliverable at the block's first instruction
    u32 exit_pc;
    u32 v0;
    bool in_text, dirty;
  };
  const Row rows[] = {
      {"a jump lands in a changed page", kJumps, false, kDirty + 8, 0, true, true},
      {"after an interrupt, straight code runs into a changed page", kDirty - 8, true, kDirty, 5,
       true, true},
      {"the interrupt returns into a changed page", kDirty + 8, true, kDirty + 8, 0, true, true},
      {"a jump leaves the game text", kJumps + 8, false, kPast, 0, false, false},
      {"a jump lands on a resume label", kJumps + 16, false, kLabel, 0, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    interrupts_init();  // no cooldown left from the row before
    g_handler_calls = 0;
    ctx.gpr[2] = 0;
    ctx.cop0[kCop0Sr] = 0;
    if (r.irq) raise_vblank();
    ASSERT_EQ(psx_slice_block_impl(&ctx, r.block, 4, 1), 1);
    EXPECT_EQ(g_handler_calls, r.irq ? 1 : 0);
    EXPECT_EQ(ctx.pc, r.exit_pc);
    EXPECT_EQ(ctx.gpr[2], r.v0);
    EXPECT_EQ(g_slice_exit_reason, u32{kSliceExitResumable});
    EXPECT_EQ(g_slice_exit_in_text, r.in_text ? 1u : 0u);
    EXPECT_EQ(g_slice_exit_dirty, r.dirty ? 1u : 0u);
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
  }
}

TEST_F(Slice, DecisionFollowsSwitchesEventsAndForce) {
  // Nothing pending and the next event far away: the block runs natively.
  ctx.cop0[kCop0Sr] = 0x401;
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 0), 0);
  // Cycles charged but not yet folded into the clock are already spent.
  {
    const u32 e0 = cycles_to_next_event();
    ASSERT_GT(e0, 6u);
    u32 acc = 2;
    g_psx_cyc_batch = 3;
    g_psx_cyc_local_acc = &acc;
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, e0 - 6, 0), 0);
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, e0 - 5, 0), 1);
    g_psx_cyc_batch = 0;
    g_psx_cyc_local_acc = nullptr;
  }
  // Forced blocks always slice.
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 1), 1);
  EXPECT_EQ(ctx.pc, kFunc2);
  EXPECT_EQ(g_handler_calls, 0);
  // An event inside the block slices it.
  const u32 e = cycles_to_next_event();
  ASSERT_GT(e, 2u);
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, e, 0), 1);
  // An interrupt pending but masked by SR: nothing to deliver.
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x400;
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 0), 0);
  // Slicing off, or a slice already running: never.
  g_psx_precise_slice = 0;
  raise_vblank();
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 1), 0);
  g_psx_precise_slice = 1;
  g_precise_mode = 1;
  EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 4, 1), 0);
  g_precise_mode = 0;
  EXPECT_EQ(g_handler_calls, 0);
}

// The other ends: a loop that never reaches a resumable point stops at the
// iteration cap; an unsupported word ends the slice where it stands (it did
// not run); a handler that leaves pc 0 keeps the slice at its own pc.
TEST_F(Slice, EndsAtTheCapAnUnsupportedWordOrKeepsItsPc) {
  constexpr u32 kLoop = 0x80040200, kOdd = 0x80040300;
  put_ram_word(kLoop & 0x1FFFFF, 0x1000FFFF);  // beq zero, zero, kLoop
  put_ram_word(kOdd & 0x1FFFFF, 0x04020000);   // REGIMM rt 2
  const struct {
    const char* what;
    u32 block;
    bool irq, zero_pc;
    u32 reason, exit_pc, iter;
  } rows[] = {
      {"a loop in clean text", kLoop, false, false, kSliceExitIterCap, kLoop, 200000},
      {"an unsupported word", kOdd, false, false, kSliceExitUnsupported, kOdd, 0},
      {"the handler leaves pc 0", kBlock, true, true, kSliceExitResumable, kFunc2, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    interrupts_init();
    ctx.cop0[kCop0Sr] = 0;
    if (r.irq) raise_vblank();
    g_handler_leaves_pc_zero = r.zero_pc;
    const u64 async = g_async_rfe_fire_count;
    const s32 active = g_dirty_interp_active, phase = g_exec_phase;
    ASSERT_EQ(psx_slice_block_impl(&ctx, r.block, 4, 1), 1);
    EXPECT_EQ(g_dirty_interp_active, active) << "restored";
    EXPECT_EQ(g_exec_phase, phase) << "restored";
    EXPECT_EQ(g_slice_exit_reason, r.reason);
    EXPECT_EQ(ctx.pc, r.exit_pc);
    EXPECT_EQ(g_slice_exit_iter, r.iter);
    EXPECT_EQ(g_async_rfe_fire_count - async, r.zero_pc ? 1u : 0u);
  }
}

TEST_F(Slice, MarginFromTheEnvironment) {
  ctx.cop0[kCop0Sr] = 0x401;
  const u32 e = cycles_to_next_event();
  ASSERT_GT(e, 20u);
  {
    ScopedEnv m("PSX_PRECISE_MARGIN", "-5");
    psx_precise_slice_reset_for_tests();
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, e - 1, 0), 0) << "negative margin is 0";
  }
  {
    ScopedEnv m("PSX_PRECISE_MARGIN", "10");
    psx_precise_slice_reset_for_tests();
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, e - 5, 0), 1);
  }
  {
    ScopedEnv s("PSX_PRECISE_SLICE", "1x");
    g_psx_precise_slice = 0;
    EXPECT_EQ(psx_precise_slice_init_from_env(), 1);
  }
  EXPECT_EQ(psx_precise_slice_init_from_env(), 0);
  psx_precise_slice_reset_for_tests();
}

// ---- Lockstep ----

constexpr u32 kCode = 0x80100000;
constexpr u32 kData = 0x80100100;

// lw t0, 0x100(t1); addiu t0, t0, 1; sw t0, 0x104(t1); jr ra; nop
const u32 kIncrement[] = {0x3C098010, 0x8D280100, 0x25080001, 0xAD280104, 0x03E00008, 0};

class Lockstep : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ls_reset_for_tests();
    std::memcpy(memory_get_ram_ptr() + (kCode & 0x1FFFFF), kIncrement, sizeof kIncrement);
    put_ram_word(kData & 0x1FFFFF, 41);
    ctx.gpr[31] = 0x80050000;
  }
  void TearDown() override {
    ls_reset_for_tests();
    CoreTest::TearDown();
  }
  // What "translated code" does for the function: the load, then a store
  // of `stored`.
  void native_run(u32 stored) {
    const u32 v = psx_read_word(kData);
    EXPECT_EQ(v, 41u);
    psx_write_word(kData + 4, stored);
  }
  // The interpreter over the function until its return.
  void interpret(CPUState* st) {
    u32 pc = kCode;
    for (int i = 0; i < 16 && pc != st->gpr[31]; ++i) {
      u32 next = pc + 4;
      const int res = exec_one_fetched(st, pc, psx_read_word_raw(pc), &next);
      pc = res == 0 ? next : st->pc;
    }
  }
};

TEST_F(Lockstep, ShadowReplayReportsAStoredValueDifference) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  native_run(99);  // translated code stored 99 where the interpreter stores 42
  u32 count = 0;
  int saw = -1;
  ASSERT_EQ(ls_shadow_record_end(&count, &saw), 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(saw, 0);
  EXPECT_EQ(ram_word((kData + 4) & 0x1FFFFF), 99u) << "recording performs the accesses";

  put_ram_word((kData + 4) & 0x1FFFFF, 0);
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  EXPECT_EQ(ls_shadow_record_begin(), 0) << "refused while a replay runs";
  CPUState st = ctx;
  interpret(&st);
  u32 pos = 0, kind = 0, pc = 0, addr = 0, exp = 0, act = 0;
  EXPECT_EQ(ls_shadow_replay_end(&pos, &kind, &pc, &addr, &exp, &act), 0);
  EXPECT_EQ(kind, 3u);
  EXPECT_EQ(exp, 42u) << "interpreter value";
  EXPECT_EQ(act, 99u) << "recorded value";
  EXPECT_EQ(addr, kData + 4);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(ram_word((kData + 4) & 0x1FFFFF), 0u) << "replay stores are compared, not made";
  EXPECT_EQ(g_ls_mode, 0);
  EXPECT_EQ(g_ls_replay_active, 0);
}

TEST_F(Lockstep, ShadowReplayOfTheSameWorkSucceeds) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  native_run(42);
  ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  CPUState st = ctx;
  interpret(&st);
  EXPECT_EQ(st.gpr[8], 42u);
  EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // A replay asking for more than was recorded is not a success.
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  psx_read_word(kData);
  ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  st = ctx;
  interpret(&st);
  EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Lockstep, SuppressionNestsAndNeverGoesBelowZero) {
  ls_suppress_end();
  EXPECT_EQ(g_ls_suppress_record, 0);
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  ls_suppress_begin();
  ls_suppress_begin();
  psx_read_word(kData);
  ls_suppress_end();
  psx_read_word(kData);
  ls_suppress_end();
  psx_read_word(kData);
  u32 count = 0;
  ls_shadow_record_end(&count, nullptr);
  EXPECT_EQ(count, 1u);
  ls_shadow_abort();
}

// The function-level check through the calls the dirty-RAM dispatch makes
// around a translated call; the divergence is served as JSON, and every
// shorter buffer gets a truncated text and its true length.
TEST_F(Lockstep, FunctionCheckFindsTheDivergenceAndServesIt) {
  ls_func_set_window(0, 0xFFFFFFFFu);
  ls_func_enter(kCode, &ctx);
  ls_at_leader(kCode & 0x1FFFFF, &ctx);
  native_run(7);
  CPUState after = ctx;
  after.gpr[8] = 42;
  after.gpr[9] = 0x80100000;
  after.pc = ctx.gpr[31];
  ls_func_exit(kCode, &after, 1);

  std::string text(4096, '\0');
  const int n = ls_get_func_json(text.data(), static_cast<int>(text.size()));
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["found"], 1);
  EXPECT_EQ(j["kind"], "write-val");
  EXPECT_EQ(j["addr"], "0x80100104");
  EXPECT_EQ(j["interp_expected"], "0x0000002A");
  EXPECT_EQ(j["compiled_actual"], "0x00000007");
  EXPECT_EQ(j["segments_checked"], 1);
  ASSERT_EQ(j["trace"].size(), 2u);
  EXPECT_EQ(j["trace"][0], "R4:80100100=00000029");
  EXPECT_EQ(j["trace"][1], "W4:80100104=00000007");

  // One byte short: the text is cut, never overrun.
  auto small = std::make_unique<char[]>(static_cast<size_t>(n));
  // The trace list stops while fewer than 48 bytes remain.
  const int m = ls_get_func_json(small.get(), n);
  EXPECT_LT(m, n);
  EXPECT_EQ(std::string(small.get()).size(), static_cast<size_t>(m));
  EXPECT_EQ(text.compare(0, 40, small.get(), 40), 0);
}

TEST_F(Lockstep, FunctionCheckCountsWhatItSkips) {
  // No window: nothing happens.
  ls_func_enter(kCode, &ctx);
  ls_func_exit(kCode, &ctx, 1);
  ls_func_set_window(5, 6);  // the frame lies outside
  s_frame_count = 0;
  ls_func_enter(kCode, &ctx);
  ls_func_set_window(0, 0xFFFFFFFFu);
  ls_func_enter(kCode, &ctx);
  ls_func_exit(kCode, &ctx, 1);  // no leader seen: nothing recorded
  ls_func_set_record_only(1);
  ls_func_enter(kCode, &ctx);
  ls_at_leader(kCode, &ctx);
  native_run(42);
  ls_func_exit(kCode, &ctx, 1);
  char buf[2048];
  ASSERT_GT(ls_get_func_json(buf, sizeof buf), 0);
  const auto j = nlohmann::json::parse(buf);
  EXPECT_EQ(j["found"], 0);
  EXPECT_EQ(j["kind"], "none");
  EXPECT_EQ(j["skipped_disabled"], 1);
  EXPECT_EQ(j["skipped_unhandled"], 1);
  EXPECT_EQ(j["segments_checked"], 1);
  EXPECT_EQ(j["trace"].size(), 0u);
}

TEST_F(Lockstep, BlockCheckReplaysTheRecordedBlock) {
  ls_set_window(0, 0xFFFFFFFFu);
  ls_at_leader(kCode, &ctx);
  EXPECT_EQ(g_ls_mode, 1);
  native_run(5);
  ls_at_leader(0x80050000, &ctx);  // the next leader: replay the first block
  char buf[2048];
  const int n = ls_get_diverge_json(buf, sizeof buf);
  ASSERT_GT(n, 0);
  const auto j = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)));
  EXPECT_EQ(j["found"], 1);
  EXPECT_EQ(j["kind"], "write-val");
  EXPECT_EQ(j["block"], "0x00100000");
  EXPECT_EQ(j["blocks_checked"], 1);
  EXPECT_EQ(j["window"][1], 0xFFFFFFFFu);
  EXPECT_EQ(j["trace"].size(), 2u);
  // One byte short.
  auto small = std::make_unique<char[]>(static_cast<size_t>(n));
  const int m = ls_get_diverge_json(small.get(), n);
  EXPECT_LT(m, n);
  EXPECT_EQ(std::string(small.get()).size(), static_cast<size_t>(m));
}

}  // namespace
