// The dispatch loop, the scheduler, SYSCALL, game start and BIOS calls,
// driven by hand-written translated BIOS functions in a test image.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disc/cdrom.h"
#include "tests/core/bios_fixture.h"

namespace {

u32 g_ran = 0;     // bit per function that ran
u32 g_marker = 0;  // set by continuation code

void fn_a(CPUState* ctx) { g_ran |= 1; ctx->pc = 0; }
void fn_b(CPUState* ctx) { g_ran |= 2; ctx->pc = 0; }

class Dispatch : public BiosTest {
 protected:
  void SetUp() override {
    BiosTest::SetUp();
    g_ran = 0;
    g_marker = 0;
  }
  void TearDown() override {
    psx_game_image_register(nullptr);
    BiosTest::TearDown();
  }
};

TEST_F(Dispatch, NothingRunsBeforeActivation) {
  psx_bios_active = nullptr;
  ctx.pc = 0x1234;
  psx_dispatch(&ctx, 0xBFC00000);
  EXPECT_EQ(ctx.pc, 0x1234u);
}

TEST_F(Dispatch, StockTrampolineRunsInlineAndAPatchedOneDoesNot) {
  add(0x1FC03000, fn_a);
  add(0x000000A0, fn_b);
  activate();
  const u32 stock[4] = {0x3C08BFC0, 0x25083000, 0x01000008, 0};
  for (u32 i = 0; i < 4; ++i) psx_write_word(0xA0 + 4 * i, stock[i]);
  psx_dispatch(&ctx, 0xA0);
  EXPECT_EQ(g_ran, 1u);
  EXPECT_EQ(ctx.gpr[8], 0xBFC03000u);
  g_ran = 0;
  psx_write_word(0xAC, 0x24000001);  // not the stock NOP
  psx_dispatch(&ctx, 0xA0);
  EXPECT_EQ(g_ran, 2u);
}

TEST_F(Dispatch, WindowsMapToTheirTableKeys) {
  add(0x1FC0A500, fn_a);  // shell copy in RAM at 0x30000
  add(0x00000500, fn_b);  // kernel RAM key of ROM 0x1FC10000
  activate();
  psx_write_word(0x80000500, psx_read_word(0xBFC10000));  // the kernel copy
  psx_dispatch(&ctx, 0x80030000);
  EXPECT_EQ(g_ran, 1u);
  psx_dispatch(&ctx, 0xBFC10000);
  EXPECT_EQ(g_ran, 3u) << "kernel body equals its ROM source";
}

// A shell-window address that is also game text: its translated shell copy
// (under the ROM key) runs only for the shell as the BIOS put it there, that
// is before the game started, with text unlike the game's image on a page
// that did not change. Otherwise the interpreter takes it first (and hands
// over to translated game code where that is intact).
TEST_F(Dispatch, ShellWindowGameTextRunsTheShellCopyOnlyWhileItHoldsTheShell) {
  add(0x1FC0A500, fn_a);  // the shell, under its ROM key
  activate();
  constexpr u32 kShell = 0x80030000;
  const u32 code[3] = {0x24020009, 0x03E00008, 0};  // v0 = 9; jr ra; nop
  static u8 image[sizeof code];
  dirty_ram_register_text_image(kShell & 0x1FFFFF, image, sizeof image);
  static const GameImageData game{nullptr, 0, nullptr, 0, 0x10000, 0xC5FFF};
  psx_game_image_register(&game);
  struct Row {
    const char* what;
    bool like_image;    // the RAM holds the game's own text
    bool page_changed;  // marked as loaded code
    bool started;
    bool shell_copy;  // the translated shell runs, not the interpreter
  };
  const Row rows[] = {
      {"the shell in place", false, false, false, true},
      {"the game's text in place", true, false, false, false},
      {"the page changed", false, true, false, false},
      {"the game started", false, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dirty_ram_reset_for_boot();
    std::memset(image, 0, sizeof image);
    if (r.like_image) std::memcpy(image, code, sizeof code);
    for (u32 i = 0; i < 3; ++i) psx_write_word(kShell + 4 * i, code[i]);
    if (r.page_changed) dirty_ram_mark_executable_range(kShell & 0x1FFFFF, 4);
    fntrace_set_game_range(r.started ? kShell : 0, 0);
    g_ran = 0;
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0;
    psx_dispatch(&ctx, kShell);
    EXPECT_EQ(fntrace_is_game_started(), r.started ? 1 : 0);
    EXPECT_EQ(g_ran, r.shell_copy ? 1u : 0u);
    EXPECT_EQ(ctx.gpr[2], r.shell_copy ? 0u : 9u);
  }
  fntrace_set_game_range(0, 0);
}

TEST_F(Dispatch, KernelBodyThatNoLongerMatchesRomIsAMiss) {
  add(0x00000500, fn_b);
  activate();
  psx_write_word(0x80000500, psx_read_word(0xBFC10000) + 1);
  ScopedEnv survive("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0");
  psx_dispatch(&ctx, 0x80000500);
  EXPECT_EQ(g_ran, 0u);
  EXPECT_EQ(g_pc0_reason, 4);
}

// Callee of a nested call: returns to ra, optionally with another sp.
s32 g_sp_delta = 0;
void callee(CPUState* ctx) {
  g_ran |= 1;
  ctx->gpr[29] += static_cast<u32>(g_sp_delta);
  ctx->pc = ctx->gpr[31];
}
void at_return(CPUState* ctx) {
  g_ran |= 2;
  ctx->gpr[29] -= static_cast<u32>(g_sp_delta);  // the "recursion" unwinds
  ctx->pc = ctx->gpr[31];
}

TEST_F(Dispatch, NestedCallCompletesOnlyWithTheEntryStackPointer) {
  add(0x1FC04000, callee);
  add(0x1FC05000, at_return);
  activate();
  ctx.gpr[29] = 0x801FFF00;
  ctx.gpr[31] = 0xBFC05000;
  g_sp_delta = 0;
  psx_dispatch_call(&ctx, 0xBFC04000, 0xBFC05000);
  EXPECT_EQ(g_ran, 1u) << "returned with the entry sp: complete";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  g_ran = 0;
  g_sp_delta = -16;
  psx_dispatch_call(&ctx, 0xBFC04000, 0xBFC05000);
  EXPECT_EQ(g_ran, 3u) << "another sp: the loop keeps running at the return address";
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
}

// A runtime routine (say, native BIOS call handling) that waits for a
// nested guest call; the guest returns somewhere else.
void host_caller(CPUState* ctx) {
  g_ran |= 1;
  ctx->gpr[31] = 0xBFC07000;  // the routine will return here, not to 0xBFC06100
  psx_dispatch_call(ctx, 0xBFC06000, 0xBFC06100);
  g_marker = static_cast<u32>(g_psx_call_bail);  // the bail passes through us
}
void wild_return(CPUState* ctx) {
  g_ran |= 2;
  ctx->pc = 0;  // jr ra with pc left 0: the loop takes ra
}
void continue_here(CPUState* ctx) {
  g_ran |= 4;
  ctx->pc = 0;
}

TEST_F(Dispatch, BailUnwindsToTheOutermostLoopWhichGoesOn) {
  add(0x1FC00000, host_caller);
  add(0x1FC06000, wild_return);
  add(0x1FC07000, continue_here);
  activate();
  const u64 first = g_psx_bail_first, flat = g_psx_bail_flattened;
  psx_dispatch(&ctx, 0xBFC00000);
  EXPECT_EQ(g_ran, 7u);
  EXPECT_EQ(g_marker, 1u);
  EXPECT_EQ(g_psx_bail_first, first + 1);
  EXPECT_EQ(g_psx_bail_flattened, flat + 1);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(Dispatch, GameStartRunsItsActionsOnce) {
  add(0x00010000, fn_a);
  activate();
  fntrace_set_game_range(0x80010000, 0);
  psx_write_word(0x80000004, 0xFFFF);
  dirty_ram_mark_executable_range(0x10000, 4);  // game text loaded by DMA
  cdrom_set_game_speed(0);
  psx_dispatch(&ctx, 0xA0010000);  // KSEG1 form of the entry
  EXPECT_EQ(fntrace_is_game_started(), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 0) << "image baseline cleared";
  EXPECT_EQ(psx_read_word(0x80000004), 0u) << "low boot scratch cleared";
  CdDebugSnapshot cd{};
  EXPECT_EQ(cdrom_debug_snapshot(&cd)->disc_speed_divisor, 0) << "the drive takes the game's speed";
  cdrom_set_game_speed(1);
  cdrom_set_speed(1);
  dirty_ram_mark_executable_range(0x10000, 4);
  psx_write_word(0x80000004, 0xFFFF);
  psx_dispatch(&ctx, 0x80010000);
  EXPECT_EQ(psx_read_word(0x80000004), 0xFFFFu) << "only once";
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 1);
}

TEST_F(Dispatch, BootSkipFiresOnceAndNeverAfterGameStart) {
  add(0x1FC0A500, fn_a);  // the shell entry's ROM key
  image_.shell_entry = 0x30000;
  activate();
  psx_bios_hle_configure(0, 1);
  ASSERT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
  ctx.gpr[31] = 0;
  ctx.gpr[2] = 5;
  psx_dispatch(&ctx, 0x80030000);
  EXPECT_EQ(g_ran, 0u) << "skipped";
  EXPECT_EQ(ctx.gpr[2], 0u);
  psx_dispatch(&ctx, 0x80030000);
  EXPECT_EQ(g_ran, 1u) << "second time the shell runs";
  psx_bios_hle_configure(0, 1);
  fntrace_set_game_range(0x80030000, 0);
  g_ran = 0;
  psx_dispatch(&ctx, 0x80030000);  // marks the game started first
  EXPECT_EQ(g_ran, 1u);
}

TEST_F(Dispatch, RepeatedIdenticalCallsMergeInTheRing) {
  add(0x000000B0, fn_a);
  image_.shell_entry = 0x30000;
  activate();
  psx_bios_hle_configure(0, 1);  // the hook records while installed
  ctx.gpr[9] = 0x0B;
  psx_hle_ring_clear();
  const u64 seq = psx_hle_ring_seq();
  psx_dispatch(&ctx, 0xB0);
  psx_dispatch(&ctx, 0xB0);
  ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
  const BiosHleRingEntry* e = psx_hle_ring_entry(seq);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->repeat, 2u);
  EXPECT_EQ(e->vector, 0xB0u);
  EXPECT_EQ(e->function, 0x0Bu);
  EXPECT_EQ(e->kind, 0);
}

TEST(BiosHlePlan, Table) {
  struct Row {
    BiosHlePlanInput in;
    BiosHlePlan out;
  };
  const Row rows[] = {
      {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},  // HLE on an image without anchor
      {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1}},  // entry but no shell entry
      {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},  // neither HLE nor fast boot
      {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // keep intro
      {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},  // fast boot
      {{0, 0, 1, 0, 1, 0}, {0, 0, 0, 0}},  // fast boot without entry
  };
  for (const Row& r : rows) {
    const BiosHlePlan p = psx_bios_hle_plan(r.in);
    EXPECT_EQ(p.use_native_calls, r.out.use_native_calls);
    EXPECT_EQ(p.boot_skip, r.out.boot_skip);
    EXPECT_EQ(p.native_calls_unavailable, r.out.native_calls_unavailable);
    EXPECT_EQ(p.boot_skip_unavailable, r.out.boot_skip_unavailable);
  }
}

// ---- Scheduler and SYSCALL ----

constexpr u32 kCell = 0x80000300, kTcbs = 0x80001000, kTcb0 = kTcbs, kTcb1 = kTcbs + 192;

void setup_threads() {
  psx_write_word(0x108, kCell);
  psx_write_word(kCell, kTcb0);
  psx_write_word(0x110, kTcbs);
  psx_write_word(0x114, 2 * 192);
  psx_write_word(kTcb0, kTcbInUse);
  psx_write_word(kTcb1, kTcbInUse);
}

// Thread 0: ChangeThread to thread 1, continuing at 0xBFC00110 later.
void thread0(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x1FC00100;
  if (ctx->pc == 0xBFC00110) {
    ctx->pc = 0;
    g_marker |= 2;  // resumed after thread 1 gave back control
    ctx->pc = 0;
    psx_cyc_bb_defer_end();
    return;
  }
  ctx->gpr[16] = 0x5151;
  ctx->gpr[4] = 3;
  ctx->gpr[5] = kTcb1;
  ctx->gpr[31] = 0xBFC00110;
  psx_syscall(ctx, 0);  // does not come back: the scheduler runs thread 1
  g_marker |= 0x80;
  psx_cyc_bb_defer_end();
}
// Continuation wrapper of the inner label (the table's row for it).
void thread0_cont_1FC00110(CPUState* ctx) {
  ctx->pc = 0xBFC00110;
  thread0(ctx);
}
void thread1(CPUState* ctx) {
  g_marker |= 1;
  ctx->pc = 0;
}

using Scheduler = Dispatch;

TEST_F(Scheduler, ChangeThreadSavesAndRestoresTheTcbLayout) {
  add(0x1FC00100, thread0);
  add(0x1FC00110, thread0_cont_1FC00110);
  add(0x1FC02000, thread1);
  activate();
  setup_threads();
  psx_write_word(kTcb1 + 0x88, 0xBFC02000);
  psx_write_word(kTcb1 + 0x08 + 4 * 17, 0x1717);
  psx_write_word(kTcb1 + 0x94, 0x404);  // SR as saved: mode stack pushed
  // The scheduler starts the current thread from its TCB.
  psx_write_word(kTcb0 + 0x88, 0xBFC00100);
  psx_write_word(kTcb0 + 0x94, 0x404);
  EXPECT_EQ(psx_scheduler_run(&ctx), 3u);
  EXPECT_EQ(g_marker, 3u);
  EXPECT_EQ(psx_read_word(kTcb0 + 0x88), 0xBFC00110u) << "resume at ra";
  EXPECT_EQ(psx_read_word(kTcb0 + 0x08 + 4 * 16), 0x5151u);
  EXPECT_EQ(psx_read_word(kTcb0 + 0x94), 0x404u) << "SR stored pushed";
  EXPECT_EQ(psx_read_word(kTcb0 + 0x08 + 4 * 26), 0u) << "k0 slot untouched";
  EXPECT_EQ(psx_read_word(kCell), kTcb0) << "thread 0 current again";
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_F(Scheduler, ChangeThreadToItselfOrToAFreeTcb) {
  activate();
  setup_threads();
  ctx.gpr[4] = 3;
  ctx.gpr[5] = kTcb0;
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  psx_write_word(kTcb1, kTcbFree);
  psx_write_word(kTcb0 + 0x88, 0xBFC00999);
  psx_write_word(kTcb0 + 0x08 + 4 * 26, 0x2626);
  psx_write_word(kTcb0 + 0x94, 0x404);
  ctx.gpr[5] = kTcb1;
  EXPECT_EQ(psx_syscall(&ctx, 0), 1) << "fallback: reload the current thread";
  EXPECT_EQ(ctx.pc, 0xBFC00999u);
  EXPECT_EQ(ctx.gpr[26], 0x2626u);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u);
}

TEST_F(Scheduler, CriticalSections) {
  ctx.cop0[kCop0Sr] = 0x401;
  ctx.gpr[4] = 1;
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x400u);
  ctx.gpr[4] = 2;
  psx_syscall(&ctx, 0);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u);
}

// SYSCALL handler: v0 = 42, then the usual EPC return with RFE.
void syscall_handler(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ctx->gpr[2] = 42;
  ctx->gpr[26] = ctx->cop0[kCop0Epc] + 4;
  guest_rfe_return(ctx);
  psx_cyc_bb_defer_end();
}
// Caller: SYSCALL, then the instruction after it sets a marker.
void syscall_caller(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ctx->gpr[4] = 0x40;
  psx_syscall(ctx, 0);
  g_marker = ctx->gpr[2];  // the instruction after the SYSCALL
  ctx->pc = 0;
  psx_cyc_bb_defer_end();
}

TEST_F(Scheduler, SyscallHandlerReturnsToTheInstructionAfterTheSyscall) {
  add(0x00000080, syscall_handler);
  add(0x1FC00000, syscall_caller);
  activate();
  psx_write_word(0x80000080, 0x3C1A0000);  // any non-zero vector word
  ctx.cop0[kCop0Sr] = 0x401;
  psx_dispatch(&ctx, 0xBFC00000);
  EXPECT_EQ(g_marker, 42u);
  EXPECT_EQ(ctx.cop0[kCop0Cause] & 0x7C, 0x20u);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u);
  EXPECT_EQ(psx_get_in_exception(), 0);
}

TEST_F(Scheduler, SyscallWithoutHandlerEndsTheRun) {
  activate();
  ctx.gpr[4] = 0;
  EXPECT_EXIT(psx_syscall(&ctx, 0), ::testing::ExitedWithCode(1),
              "SYSCALL 0 with no handler @ PC=0x00000000");
}

TEST_F(Scheduler, UnknownDispatchEndsTheRunUnlessSwitchedOff) {
  activate();
  ctx.pc = 0xBFC0DEAD & ~3u;
  EXPECT_EXIT(psx_scheduler_run(&ctx), ::testing::ExitedWithCode(1),
              "FAIL-FAST unknown dispatch: addr=0xBFC0DEAC");
  ScopedEnv off("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0");
  ctx.pc = 0xBFC0DEAC;
  EXPECT_EQ(psx_scheduler_run(&ctx), 3u);
  EXPECT_EQ(g_pc0_reason, 4);
}

TEST_F(Scheduler, MisalignedTargetIsReportedWithItsForms) {
  activate();
  EXPECT_EXIT(psx_unknown_dispatch(&ctx, 0x80012346, 0x12346), ::testing::ExitedWithCode(1),
              "DISPATCH FATAL: misaligned target 0x80012346\n  aligned form: 0x80012344");
}

TEST_F(Scheduler, UnknownTargetsFollowCallStubPatterns) {
  activate();
  struct Row {
    const char* what;
    u32 words[3];
    u32 pc;
  };
  const Row rows[] = {
      {"LUI/ADDIU/JR t0", {0x3C08BFC0, 0x25081234, 0x01000008}, 0xBFC01234},
      {"J in the same segment", {0x08000400, 0, 0}, 0x80001000},
      {"ADDIU t2,zero,0xA0 / JR t2", {0x240A00A0, 0x01400008, 0x24090044}, 0xA0},
  };
  for (const Row& r : rows) {
    for (u32 i = 0; i < 3; ++i) psx_write_word(0x80004000 + 4 * i, r.words[i]);
    ctx.pc = 0;
    psx_unknown_dispatch(&ctx, 0x80004000, 0x4000);
    EXPECT_EQ(ctx.pc, r.pc) << r.what;
  }
  EXPECT_EQ(ctx.gpr[9], 0x44u) << "the stub's function number";
}

TEST_F(Scheduler, SavingTheSentinelAsResumePcIsFatal) {
  activate();
  setup_threads();
  EXPECT_EXIT(psx_save_context_to_tcb(&ctx, kTcb0, kExceptionSentinel),
              ::testing::ExitedWithCode(1), "exception sentinel 0x80000048 persisted in TCB");
}

TEST(BailLedger, SeventeenthCollidingKeyAddsToTheHomeSlot) {
  // Same site ra, wild pcs 4096 apart: every key hashes to one slot.
  psx_bail_ledger_clear();
  u32 unique0 = 0;
  psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, &unique0);
  for (u32 i = 0; i < 17; ++i) psx_bail_record(0x00ABCDE0, 0, 0x20000 + i * 1024 * 4, 0);
  u64 count = 0;
  u32 unique = 0, site = 0, wild = 0;
  psx_bail_ledger_top(&site, &wild, nullptr, nullptr, &count, &unique);
  EXPECT_EQ(unique, unique0 + 16);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(site, 0x00ABCDE0u);
  EXPECT_EQ(wild, 0x20000u);
}

// ---- Fiber model ----

void fiber_main(CPUState* ctx) {
  ctx->gpr[4] = 3;
  ctx->gpr[5] = kTcb1;
  ctx->gpr[16] = 0x5151;
  ctx->gpr[31] = 0xBFC00110;
  const s32 r = psx_syscall(ctx, 0);  // runs thread 1 until it switches back
  if (r == 0 && ctx->gpr[16] == 0x5151 && g_marker == 1) g_marker |= 2;
  psx_syscall(ctx, 0);  // a0, a1 came back from the TCB: thread 1 again
  if (g_marker == 7) g_marker |= 8;
  ctx->pc = 0;
}
void fiber_worker(CPUState* ctx) {
  g_marker |= 1;
  ctx->gpr[4] = 3;
  ctx->gpr[5] = kTcb0;
  ctx->gpr[31] = 0xBFC02010;
  psx_syscall(ctx, 0);  // back to the boot thread
  g_marker |= 4;        // resumed on its own fiber
  ctx->pc = 0;          // the thread ends: its fiber hands back
}

TEST_F(Scheduler, FiberModelRunsEachThreadOnItsOwnHostStack) {
  ScopedEnv fibers("PSX_HLE_SCHEDULER", "0");
  psx_hle_scheduler_set_default(1);  // decide the switch again
  ASSERT_EQ(psx_hle_scheduler_enabled(), 0);
  add(0x1FC00100, fiber_main);
  add(0x1FC02000, fiber_worker);
  activate();
  setup_threads();
  psx_write_word(kTcb1 + 0x88, 0xBFC02000);
  psx_write_word(kTcb1 + 0x94, 0x404);
  ctx.cop0[kCop0Sr] = 0x401;
  psx_dispatch(&ctx, 0xBFC00100);
  EXPECT_EQ(g_marker, 15u);
  EXPECT_EQ(psx_read_word(kCell), kTcb0);
  EXPECT_EQ(psx_read_word(kTcb1 + 0x88), 0xBFC02010u) << "thread 1 saved at its ra";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  psx_hle_scheduler_set_default(1);
}

// ---- End to end ----

u32 g_vblanks_seen = 0;

// ROM reset code: install the RAM vector, enable the vblank line and
// interrupts, then poll a RAM counter the handler increments.
void OpenBIOS_func_1FC00000(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x1FC00000;
  psx_icache_fetch(ctx, 0xBFC00000);
  psx_cyc_step(ctx, 0);
  g_debug_last_store_pc = 0xBFC00004;
  ctx->write_word(0x80000080, 0x3C1ABFC0);  // lui k0,0xBFC0
  ctx->write_word(0x80000084, 0x275A1000);  // addiu k0,k0,0x1000
  ctx->write_word(0x1F801074, 1);
  ctx->cop0[kCop0Sr] = 0x401;
L_loop:
  psx_icache_fetch(ctx, 0xBFC00020);
  ctx->gpr[8] = psx_cyc_load_word(ctx, 0x80001000, 8, 0);
  psx_cyc_step(ctx, (1u << 8) | (1u << 9));
  ctx->gpr[9] = ctx->gpr[8] < 3 ? 1 : 0;
  {
    const bool taken = ctx->gpr[9] != 0;
    psx_cyc_step(ctx, 1u << 9);
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, taken ? 0xBFC00020 : 0xBFC00030);
    if (taken) goto L_loop;
  }
  psx_cyc_step(ctx, 1u << 31);
  psx_cyc_step(ctx, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, ctx->gpr[31]);
  ctx->pc = ctx->gpr[31];
  psx_cyc_bb_defer_end();
}

// ROM exception handler at 0xBFC01000: acknowledge the vblank, count it.
void OpenBIOS_func_1FC01000(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x1FC01000;
  psx_cyc_step(ctx, 0);
  g_debug_last_store_pc = 0xBFC01000;
  ctx->write_word(0x1F801070, ~1u);
  ctx->gpr[8] = psx_cyc_load_word(ctx, 0x80001000, 8, 0);
  psx_cyc_step(ctx, 1u << 8);
  ctx->gpr[8] += 1;
  ctx->write_word(0x80001000, ctx->gpr[8]);
  ++g_vblanks_seen;
  ctx->gpr[26] = ctx->cop0[kCop0Epc];
  guest_rfe_return(ctx);
  psx_cyc_bb_defer_end();
}

TEST_F(Scheduler, BootFromResetTakesVblanksThroughTheGuestHandler) {
  add(0x1FC00000, OpenBIOS_func_1FC00000);
  add(0x1FC01000, OpenBIOS_func_1FC01000);
  activate();
  vblank_cycles = 3000;
  g_vblanks_seen = 0;
  ctx.pc = 0xBFC00000;
  ctx.cop0[kCop0Sr] = 0x00400000;
  ctx.gpr[29] = 0x801FFF00;
  EXPECT_EQ(psx_scheduler_run(&ctx), 3u);
  EXPECT_EQ(g_vblanks_seen, 3u);
  EXPECT_EQ(psx_read_word(0x80001000), 3u);
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
  EXPECT_GE(psx_cycle_count, 3u * 3000);
}
}  // namespace
