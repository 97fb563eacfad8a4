// Interrupt check and exception delivery.
#include "core/dirty_ram_interp.h"
#include "tests/core/bios_fixture.h"

namespace {

struct Seen {
  int calls;
  u32 epc, sr, cause, k0, in_exc, reason, sentinel_word;
  s32 save_safe;  // a save at a block edge of the handler's own code
};

// Whether a save may resume at pc, asked as the dirty-RAM pump asks it at
// a block edge (pump site 1).
s32 save_safe_at_block_edge(u32 pc) {
  const u32 resume = g_dirty_safe_resume_pc;
  const s32 site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = pc;
  g_cosim_dirty_pump_site = 1;
  const s32 safe = psx_irq_resume_context_snapshot_safe_at(pc);
  g_dirty_safe_resume_pc = resume;
  g_cosim_dirty_pump_site = site;
  return safe;
}
Seen g_seen;
// What the handler does before returning: acknowledge these I_STAT bits,
// re-enable interrupts, and whether it ends with RFE.
u32 g_ack = 0xFFFFFFFF;
bool g_reenable = false;
bool g_rfe = true;

void handler(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ++g_seen.calls;
  g_seen.epc = ctx->cop0[kCop0Epc];
  g_seen.sr = ctx->cop0[kCop0Sr];
  g_seen.cause = ctx->cop0[kCop0Cause];
  g_seen.k0 = ctx->gpr[26];
  g_seen.in_exc = static_cast<u32>(psx_get_in_exception());
  g_seen.reason = static_cast<u32>(g_exc_escape_reason);
  g_seen.sentinel_word = psx_read_word(kExceptionSentinel);
  g_seen.save_safe = save_safe_at_block_edge(0x80009300);
  ctx->gpr[2] = 0x0BAD;  // clobbered; the delivery puts it back
  if (g_ack != 0xFFFFFFFF) psx_write_word(0x1F801070, ~g_ack);
  if (g_reenable) {
    ctx->cop0[kCop0Sr] |= 1;
    psx_check_interrupts_at(ctx, 0x80009300);
  }
  ctx->gpr[26] = ctx->cop0[kCop0Epc];
  if (g_rfe)
    guest_rfe_return(ctx);
  else
    ctx->pc = 0;
  psx_cyc_bb_defer_end();
}

// A handler that leaves through the guest's register-restore routine: the
// routine's final jump is followed by the restore escape, and the handler
// goes on at the pc it produced, in a fresh dispatch.
int g_restore_steps = 0;
void restore_routine_handler(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ++g_restore_steps;
  ctx->pc = 0xBFC00300;  // where the restore routine jumps
  psx_restore_state_escape();
  ADD_FAILURE() << "the restore escape returned";
  psx_cyc_bb_defer_end();
}
void after_restore(CPUState* ctx) {
  g_psx_cyc_bb_defer += 1;
  ++g_restore_steps;
  ctx->gpr[26] = ctx->cop0[kCop0Epc];
  guest_rfe_return(ctx);
  psx_cyc_bb_defer_end();
}

class Delivery : public BiosTest {
 protected:
  void SetUp() override {
    BiosTest::SetUp();
    g_seen = {};
    g_ack = 0xFFFFFFFF;
    g_reenable = false;
    g_rfe = true;
    add(0x9234, handler);
    add(0x1FC00180, handler);
    activate();
    install_vector(0x80009234);
    ctx.gpr[2] = 0x1234;
  }
  s32 cooldown_left() {
    s32 left = -1;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, &left, nullptr, nullptr);
    return left;
  }
};

TEST_F(Delivery, PendingVblankIsDeliveredWithTheNextPcAsEpc) {
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x401;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.epc, 0x80012340u);
  EXPECT_EQ(g_seen.sr, 0x404u) << "mode stack pushed";
  EXPECT_EQ(g_seen.cause & 0x7C, 0u);
  EXPECT_EQ(g_seen.cause & 0x400, 0x400u);
  EXPECT_EQ(g_seen.in_exc, 1u);
  EXPECT_EQ(g_seen.save_safe, 0) << "no save resumes inside a handler";
  EXPECT_EQ(save_safe_at_block_edge(0x80009300), 1);
  EXPECT_EQ(g_seen.k0, 0x80009234u) << "the vector's register gets the handler";
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u) << "RFE popped it";
  EXPECT_EQ(ctx.gpr[2], 0x1234u) << "same pc: registers restored";
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_F(Delivery, BevSendsTheExceptionToRom) {
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x00400401;
  ctx.gpr[26] = 0x77;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.k0, 0x77u) << "no register is set for the ROM vector";
}

TEST_F(Delivery, MaskedBySrTakesTheFastExit) {
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x400;
  u64 fast_sr0 = 0, fast_sr1 = 0;
  psx_interrupt_check_path_diag(nullptr, &fast_sr0, nullptr, nullptr, nullptr, nullptr);
  psx_check_interrupts_at(&ctx, 0x80012340);
  psx_interrupt_check_path_diag(nullptr, &fast_sr1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(fast_sr1, fast_sr0 + 1);
}

// Quiet block ends count one empty fast exit each, every one of them, also
// the paced maintenance check and the one that first reads the idle switch.
TEST_F(Delivery, QuietChecksCountEveryFastExit) {
  ctx.cop0[kCop0Sr] = 0x401;
  g_idle_skip_enabled = -1;
  u64 entry0 = 0, none0 = 0, entry1 = 0, none1 = 0;
  psx_interrupt_check_path_diag(&entry0, nullptr, &none0, nullptr, nullptr, nullptr);
  const s32 m0 = psx_interrupt_fast_maintenance();
  const s32 n = 16384 + 3;
  for (s32 i = 0; i < n; ++i) psx_check_interrupts_at(&ctx, 0x80012340);
  psx_interrupt_check_path_diag(&entry1, nullptr, &none1, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_idle_skip_enabled, 0) << "the switch was read";
  EXPECT_EQ(entry1 - entry0, u64(n));
  EXPECT_EQ(none1 - none0, u64(n));
  EXPECT_EQ(psx_interrupt_fast_maintenance() - m0, n);
  EXPECT_EQ(g_seen.calls, 0);
  // A batch still open at the check is folded before it decides.
  g_psx_cyc_batch = 5;
  const u64 before = psx_cycle_count;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, before + 5);
}

TEST_F(Delivery, SoftwareInterruptIsDeliveredWithoutIStat) {
  ctx.cop0[kCop0Sr] = 0x101;
  ctx.cop0[kCop0Cause] = 0x100;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(Delivery, NoTrustedResumePcUsesTheSentinel) {
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x401;
  psx_write_word(kExceptionSentinel, 0xFFFFFFFF);
  psx_check_interrupts(&ctx);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.epc, kExceptionSentinel);
  EXPECT_EQ(g_seen.sentinel_word, 0u);
  EXPECT_EQ(g_seen.reason, 3u);
}

TEST_F(Delivery, CooldownDependsOnWhatTheHandlerAcknowledged) {
  struct Row {
    const char* what;
    u32 pending;
    u32 ack;
    s32 cooldown;
  };
  const Row rows[] = {
      {"nothing acknowledged", 0x1, 0, 8192},
      {"SIO acknowledged", 0x80, 0x80, 0},
      {"vblank acknowledged", 0x1, 0x1, 128},
  };
  for (const Row& r : rows) {
    SetUp();
    i_stat = r.pending;
    i_mask = r.pending;
    ctx.cop0[kCop0Sr] = 0x401;
    g_ack = r.ack;
    psx_check_interrupts_at(&ctx, 0x80012340);
    EXPECT_EQ(g_seen.calls, 1) << r.what;
    EXPECT_EQ(cooldown_left(), r.cooldown) << r.what;
    TearDown();
  }
}

TEST_F(Delivery, OneNestedDeliveryThenRefusal) {
  i_stat = 1;
  i_mask = 0x3;
  ctx.cop0[kCop0Sr] = 0x401;
  g_reenable = true;
  g_ack = 0;  // leave the line pending so the inner check sees it
  const u64 depth_refusals = g_nestgate_depth;
  psx_check_interrupts_at(&ctx, 0x80012340);
  // Outer handler re-enables: the inner delivery (depth 2) re-enables too,
  // and its own check is refused at depth 2.
  EXPECT_EQ(g_seen.calls, 2);
  EXPECT_GE(g_nestgate_depth, depth_refusals + 1);
  EXPECT_EQ(psx_get_in_exception(), 0);
}

TEST_F(Delivery, DispatchEntryChecksOncePerCycleAndPc) {
  // A delivery whose handler acknowledges nothing arms the cooldown; the
  // next checks take the evaluation path (which latches) and stop there.
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x401;
  g_ack = 0;
  psx_check_interrupts_at(&ctx, 0x80012340);
  ASSERT_EQ(g_seen.calls, 1);
  u64 e0 = 0, e1 = 0;
  psx_interrupt_check_path_diag(&e0, nullptr, nullptr, nullptr, nullptr, nullptr);
  psx_check_interrupts_dispatch_entry(&ctx, 0x80011A4C);
  psx_check_interrupts_dispatch_entry(&ctx, 0x00011A4C);
  psx_interrupt_check_path_diag(&e1, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(e1, e0 + 1);
  EXPECT_EQ(g_seen.calls, 1) << "cooldown";
}

TEST_F(Delivery, RestoreRoutineEscapeContinuesTheHandlerElsewhere) {
  add(0x1FC00200, restore_routine_handler);
  add(0x1FC00300, after_restore);
  activate();
  install_vector(0xBFC00200);
  g_restore_steps = 0;
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x401;
  const u64 seq = g_irqctx_seq;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_restore_steps, 2);
  EXPECT_EQ(psx_irqctx_ring()[seq % kIrqCtxRingSize].redirects, 1u);
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(Delivery, HandlerWithoutRfeStillPopsTheModeStack) {
  i_stat = 1;
  i_mask = 1;
  ctx.cop0[kCop0Sr] = 0x401;
  g_rfe = false;
  psx_check_interrupts_at(&ctx, 0x80012340);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(ctx.cop0[kCop0Sr], 0x401u);
}
}  // namespace
