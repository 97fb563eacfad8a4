// Functions written by hand in the exact shape the code generator emits:
// prologue, resume labels, block ends with flush and interrupt check,
// continuation-passing calls, epilogue. They must compile against the
// translated-code header unchanged and run under a small dispatch loop.
#include "tests/core/core_fixture.h"

namespace {

// 80010000 addiu sp,sp,-8 / sw ra,4(sp) / jal 80010100 / addiu a0,zero,5
// 80010010 lw ra,4(sp) / addiu sp,sp,8 / jr ra / nop
void func_80010000(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  if (ctx->pc != 0) {
    const u32 resume = ctx->pc;
    ctx->pc = 0;
    if (resume == 0x80010010u) goto L_80010010;
  }
  g_psx_last_fn_entry = 0x80010000u;
  psx_icache_fetch(ctx, 0x80010000u);
  psx_cyc_step(ctx, (1u << 29));
  ctx->gpr[29] = ctx->gpr[29] + 0xFFFFFFF8u;
  psx_cyc_step(ctx, (1u << 29) | (1u << 31));
  g_debug_last_store_pc = 0x80010004u;
  ctx->write_word(ctx->gpr[29] + 4u, ctx->gpr[31]);
  psx_cyc_step(ctx, (1u << 31));
  ctx->gpr[31] = 0x80010010u;
  psx_cyc_step(ctx, (1u << 4));
  ctx->gpr[4] = 5u;
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, 0x80010100u);
  ctx->pc = 0x80010100u;
  goto epilogue;
L_80010010:
  psx_icache_fetch(ctx, 0x80010010u);
  ctx->gpr[31] = psx_cyc_load_word(ctx, ctx->gpr[29] + 4u, 31u, (1u << 29));
  psx_cyc_step(ctx, (1u << 29));
  ctx->gpr[29] = ctx->gpr[29] + 8u;
  {
    const u32 target = ctx->gpr[31];
    psx_cyc_step(ctx, (1u << 31));
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, target);
    ctx->pc = target;
  }
  goto epilogue;
epilogue:
  psx_cyc_bb_defer_end();
}

// 80010100 addu v0,zero,zero
// 80010104 addu v0,v0,a0 / addiu a0,a0,-1 / bne a0,zero,80010104 / nop
// 80010114 jr ra / nop
void func_80010100(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  g_psx_last_fn_entry = 0x80010100u;
  psx_icache_fetch(ctx, 0x80010100u);
  psx_cyc_step(ctx, (1u << 2));
  ctx->gpr[2] = 0;
L_80010104:
  psx_icache_fetch(ctx, 0x80010104u);
  psx_cyc_step(ctx, (1u << 2) | (1u << 4));
  ctx->gpr[2] = ctx->gpr[2] + ctx->gpr[4];
  psx_cyc_step(ctx, (1u << 4));
  ctx->gpr[4] = ctx->gpr[4] + 0xFFFFFFFFu;
  {
    const bool taken = ctx->gpr[4] != 0;
    psx_icache_fetch(ctx, 0x80010110u);
    psx_cyc_step(ctx, (1u << 4));
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, taken ? 0x80010104u : 0x80010114u);
    if (taken) goto L_80010104;
  }
  psx_icache_fetch(ctx, 0x80010114u);
  {
    const u32 target = ctx->gpr[31];
    psx_cyc_step(ctx, (1u << 31));
    psx_cyc_step(ctx, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(ctx, target);
    ctx->pc = target;
  }
  psx_cyc_bb_defer_end();
}

struct Entry {
  u32 address;
  void (*fn)(CPUState*);
  bool top;  // function entry (called with pc 0) or inner label
};
constexpr Entry kTable[] = {
    {0x80010000u, func_80010000, true},
    {0x80010010u, func_80010000, false},
    {0x80010100u, func_80010100, true},
};

// Runs until the guest returns to `stop`; returns the number of dispatches.
int run_until(CPUState* ctx, u32 start, u32 stop) {
  int dispatches = 0;
  u32 pc = start;
  while (pc != stop && dispatches < 100) {
    const Entry* e = nullptr;
    for (const Entry& row : kTable)
      if (row.address == pc) e = &row;
    if (e == nullptr) return -1;
    ctx->pc = e->top ? 0 : pc;
    e->fn(ctx);
    pc = ctx->pc;
    ++dispatches;
  }
  return dispatches;
}

using TranslatedShape = CoreTest;

TEST_F(TranslatedShape, ContinuationPassingCallReturnsThroughTheResumeLabel) {
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0xDEAD0000u;
  EXPECT_EQ(run_until(&ctx, 0x80010000u, 0xDEAD0000u), 3);
  EXPECT_EQ(ctx.gpr[2], 15u);  // 5 + 4 + 3 + 2 + 1
  EXPECT_EQ(ctx.gpr[29], 0x801FFF00u);
  EXPECT_EQ(ram_word(0x1FFEFC), 0xDEAD0000u);
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_debug_last_store_pc, 0x80010004u);
  // 4 (call) + 23 (leaf) + 8 (lw) + 1 + 0 (jr paid by the load's credit) + 1.
  EXPECT_EQ(psx_cycle_count, 37u);
}

TEST_F(TranslatedShape, ResumeDoesNotRecordAFunctionEntry) {
  ctx.gpr[29] = 0x801FFF00u;
  put_ram_word(0x1FFF04, 0xDEAD0000u);
  g_psx_last_fn_entry = 0;
  ctx.pc = 0x80010010u;
  func_80010000(&ctx);
  EXPECT_EQ(g_psx_last_fn_entry, 0u);
  EXPECT_EQ(ctx.pc, 0xDEAD0000u);
}

TEST_F(TranslatedShape, InstructionCacheMissesAddToTheRun) {
  psx_icache_reset();  // on unless PSX_ICACHE starts with '0'
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0xDEAD0000u;
  run_until(&ctx, 0x80010000u, 0xDEAD0000u);
  // Four lines (80010000, 80010010, 80010100, 80010110) miss once each,
  // every time at word 0: 7 cycles each.
  const u64 first = psx_cycle_count;
  EXPECT_EQ(first, 37u + 4 * 7);
  psx_cycles_reset_for_boot();
  psx_devices_service_to_now();
  core_fresh_cpu(&ctx);
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0xDEAD0000u;
  run_until(&ctx, 0x80010000u, 0xDEAD0000u);
  EXPECT_EQ(psx_cycle_count, 37u) << "second run hits every line (first run " << first << ")";
  g_psx_icache_active = 0;
}
}  // namespace
