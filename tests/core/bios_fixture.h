// A small test BIOS image: hand-written translated functions in a sorted
// dispatch table, activated as the machine's backend.
#pragma once
#include <algorithm>
#include <vector>

#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/traps.h"
#include "tests/core/core_fixture.h"

class BiosTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    psx_cycles_set_devices_for_tests(nullptr, 0);  // the machine's own devices
    psx_cycles_reset_for_boot();
    interrupts_init();
    vblank_cycles = 564480;
    psx_irq_set_cause_ptr(&ctx.cop0[kCop0Cause]);
    memory_set_sr_ptr(&ctx.cop0[kCop0Sr]);
    psx_devices_service_to_now();
    rows_.clear();
    image_ = BiosImage{0x500, 0x600, 0x10000, 0, 0, 0x80000, 0, 0, "", "TESTBIOS", 1};
    data_ = BiosDispatchData{nullptr, 0, 0x30000, 0x1000, 0x1FC0A500};
    // One kernel body: RAM 0x500..0x503, copied from ROM offset 0x10000.
    static BiosKernelBody bodies[] = {{0x500, 0x500, 0x504}, {0, 0, 0}};
    backend_ = BiosBackend{&image_, dispatch, psx_dispatch_impl, bodies, 1, "", "TESTBIOS"};
    fntrace_set_game_range(0, 0);
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    memory_set_sr_ptr(nullptr);
    psx_bios_set_dispatch_data(nullptr);
    psx_bios_active = nullptr;
    g_psx_bios_hle_hook = nullptr;
    CoreTest::TearDown();
  }
  static void dispatch(CPUState* c, u32 pc) { psx_dispatch_impl(c, pc, 0); }

  void add(u32 key, void (*fn)(CPUState*)) { rows_.push_back({key, 0, fn}); }
  void activate() {
    std::sort(rows_.begin(), rows_.end(),
              [](const BiosDispatchRow& a, const BiosDispatchRow& b) { return a.key < b.key; });
    data_.table = rows_.data();
    data_.rows = static_cast<u32>(rows_.size());
    ASSERT_EQ(psx_bios_activate(&backend_), 1);
    psx_bios_set_dispatch_data(&data_);
  }
  // RAM vector words that compute handler = (hi << 16) + lo into k0.
  void install_vector(u32 handler) {
    const u32 hi = (handler >> 16) + ((handler & 0x8000) ? 1 : 0);
    psx_write_word(0x80000080, 0x3C1A0000 | hi);
    psx_write_word(0x80000084, 0x275A0000 | (handler & 0xFFFF));
  }

  std::vector<BiosDispatchRow> rows_;
  BiosImage image_;
  BiosDispatchData data_;
  BiosBackend backend_;
};

// The tail of a guest exception handler: jr k0 with RFE in its delay slot.
inline void guest_rfe_return(CPUState* ctx) {
  const u32 target = ctx->gpr[26];
  psx_cyc_step(ctx, 1u << 26);
  psx_cyc_step(ctx, 0);
  u32& sr = ctx->cop0[kCop0Sr];
  sr = (sr & ~0x0Fu) | ((sr >> 2) & 0x0F);
  psx_rfe_mark_escape();
  psx_cyc_batch_flush();
  psx_check_interrupts_at(ctx, target);
  ctx->pc = target;
}
