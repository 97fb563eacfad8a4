// The kernel's event calls B(07h)..B(0Dh) run natively on the guest's event
// control blocks: what each call leaves in the blocks, returns and costs.
#include "tests/core/bios_fixture.h"

namespace {

constexpr u32 kTable = 0x80008000;  // four 28-byte blocks
constexpr u32 kBlocks = 4;
constexpr u32 kAnchor = 0x1FC01234;
constexpr u32 kHandler = 0x80030100;  // in the shell window (ROM 0x1FC0A500 + 0x100)
constexpr u32 kWaiting = 0x1000, kActive = 0x2000, kDelivered = 0x4000;

u32 s_handler_calls = 0, s_handler_ra = 0;

// A delivered event's handler: returns through ra like translated code.
void event_handler(CPUState* ctx) {
  ++s_handler_calls;
  s_handler_ra = ctx->gpr[31];
  ctx->pc = ctx->gpr[31];
}

class EventCalls : public BiosTest {
 protected:
  void SetUp() override {
    BiosTest::SetUp();
    s_handler_calls = s_handler_ra = 0;
    image_.deliver_event_anchor = kAnchor;
    add(0x1FC0A600, event_handler);
    activate();
    psx_bios_hle_configure(1, 0);
    psx_write_word(0xA0000120, kTable);
    psx_write_word(0xA0000124, 28 * kBlocks);
    for (u32 a = kTable; a < kTable + 28 * kBlocks; a += 4) psx_write_word(a, 0);
  }
  // One B0 call; returns v0 and the cycles it charged.
  u32 call(u32 fn, u32 a0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u64* cycles = nullptr) {
    ctx.gpr[9] = fn;
    ctx.gpr[4] = a0, ctx.gpr[5] = a1, ctx.gpr[6] = a2, ctx.gpr[7] = a3;
    ctx.gpr[31] = 0x80012340;
    ctx.gpr[2] = 0xDEAD;
    const u64 before = psx_get_cycle_count();
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xB0), 1) << "B(" << fn << ") runs natively";
    if (cycles) *cycles = psx_get_cycle_count() - before;
    return ctx.gpr[2];
  }
  u32 status(u32 block) { return psx_read_word(kTable + 28 * block + 4); }
};

TEST_F(EventCalls, OpenEnableDeliverTestDisableClose) {
  u64 cycles = 0;
  // OpenEvent takes the first free block: class, spec, mode, handler, waiting.
  EXPECT_EQ(call(0x08, 0xF0000003, 0x0020, 0x2000, 0, &cycles), 0xF1000000u);
  EXPECT_EQ(cycles, 46u);
  EXPECT_EQ(call(0x08, 0xF0000009, 0x0004, 0x1000, kHandler, &cycles), 0xF1000001u);
  EXPECT_EQ(cycles, 46u + 6);
  EXPECT_EQ(psx_read_word(kTable), 0xF0000003u);
  EXPECT_EQ(psx_read_word(kTable + 8), 0x0020u);
  EXPECT_EQ(psx_read_word(kTable + 12), 0x2000u);
  EXPECT_EQ(psx_read_word(kTable + 28 + 16), kHandler);
  EXPECT_EQ(status(0), kWaiting);

  // Delivery reaches only enabled blocks of the same class and spec.
  EXPECT_EQ(call(0x07, 0xF0000003, 0x0020, 0, 0, &cycles), 0u);
  EXPECT_EQ(status(0), kWaiting) << "still disabled";
  EXPECT_EQ(cycles, 36u + 12 * kBlocks);
  EXPECT_EQ(call(0x0C, 0xF1000000, 0, 0, 0, &cycles), 1u);
  EXPECT_EQ(cycles, 40u);
  EXPECT_EQ(status(0), kActive);
  EXPECT_EQ(call(0x07, 0xF0000003, 0x0021), 0u);
  EXPECT_EQ(status(0), kActive) << "other spec";
  EXPECT_EQ(call(0x07, 0xF0000003, 0x0020), 0u);
  EXPECT_EQ(status(0), kDelivered) << "mode 0x2000 marks it";

  // TestEvent takes a delivery back once.
  EXPECT_EQ(call(0x0B, 0xF1000000, 0, 0, 0, &cycles), 1u);
  EXPECT_EQ(cycles, 40u);
  EXPECT_EQ(status(0), kActive);
  EXPECT_EQ(call(0x0B, 0xF1000000), 0u);

  // Mode 0x1000 calls the handler, returning to the image's anchor, and
  // leaves the caller's ra as it was.
  call(0x0C, 0xF1000001);
  EXPECT_EQ(call(0x07, 0xF0000009, 0x0004), 0u);
  EXPECT_EQ(s_handler_calls, 1u);
  EXPECT_EQ(s_handler_ra, kAnchor);
  EXPECT_EQ(ctx.gpr[31], 0x80012340u);
  EXPECT_EQ(status(1), kActive);

  // DisableEvent only touches an open block; CloseEvent frees it.
  EXPECT_EQ(call(0x0D, 0xF1000001), 1u);
  EXPECT_EQ(status(1), kWaiting);
  EXPECT_EQ(call(0x0D, 0xF1000003), 1u);
  EXPECT_EQ(status(3), 0u) << "a free block stays free";
  EXPECT_EQ(call(0x09, 0xF1000001, 0, 0, 0, &cycles), 1u);
  EXPECT_EQ(cycles, 36u);
  EXPECT_EQ(status(1), 0u);
}

TEST_F(EventCalls, FullTableAndCallsLeftToTheBios) {
  for (u32 i = 0; i < kBlocks; ++i) EXPECT_EQ(call(0x08, 0xF0000001, i, 0x2000, 0), 0xF1000000u | i);
  u64 cycles = 0;
  EXPECT_EQ(call(0x08, 0xF0000001, 9, 0x2000, 0, &cycles), 0xFFFFFFFFu);
  EXPECT_EQ(cycles, 40u + 6 * kBlocks);
  // WaitEvent, and anything outside 07h..0Dh, goes to the translated BIOS.
  for (u32 fn : {0x06u, 0x0Au, 0x0Eu}) {
    ctx.gpr[9] = fn;
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xB0), 0) << fn;
  }
  // So does every call when the kernel has no event table yet.
  psx_write_word(0xA0000120, 0);
  ctx.gpr[9] = 0x08;
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0xB0), 0);
}

}  // namespace
