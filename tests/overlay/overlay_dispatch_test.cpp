// Interrupt checks made from overlay code, entries inside a function, the
// bad-entry report and the lazy-miss cache.
#include <dlfcn.h>

#include "core/interrupts.h"
#include "core/memory.h"
#include "tests/overlay/overlay_fixture.h"

namespace ovltest {
namespace {

struct CiCounts {
  u64 unit, suppressed, none, sr, not_deliverable, entered;
};
CiCounts ci_counts() {
  CiCounts c{};
  overlay_loader_get_ci_skip_diag(&c.unit, &c.suppressed, &c.none, &c.sr, &c.not_deliverable, &c.entered);
  return c;
}

class OverlayIrq : public OverlayTest {
 protected:
  void TearDown() override {
    i_stat = 0;
    i_mask = 0;
    g_call_unit_depth = 0;
    OverlayTest::TearDown();
  }
};

TEST_F(OverlayIrq, SwitchesGateTheChecksOfOverlayCode) {
  struct Case {
    const char* what;
    const char* suppress;
    const char* ratelimit;
    const char* no_cdrom;
    u32 stat, mask;
    int calls;
    CiCounts want;
  } cases[] = {
      {"rate limit 3", nullptr, "3", nullptr, 0, 0, 9, {0, 6, 3, 0, 0, 0}},
      {"rate limit 0 means 1", nullptr, "0", nullptr, 0, 0, 3, {0, 0, 3, 0, 0, 0}},
      {"suppress wins", "1", "3", nullptr, 0, 0, 3, {0, 3, 0, 0, 0, 0}},
      {"CD-ROM only", nullptr, nullptr, "1", 4, 4, 2, {0, 2, 0, 0, 0, 0}},
      {"CD-ROM and vblank", nullptr, nullptr, "1", 5, 5, 2, {0, 0, 0, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    ScopedEnv s1("PSX_OVERLAY_IRQ_SUPPRESS", c.suppress);
    ScopedEnv s2("PSX_OVERLAY_IRQ_RATELIMIT", c.ratelimit);
    ScopedEnv s3("PSX_OVERLAY_IRQ_NO_CDROM", c.no_cdrom);
    overlay_loader_reset_for_tests();
    init_loader();
    i_stat = c.stat;
    i_mask = c.mask;
    ctx.cop0[kCop0Sr] = 0;  // interrupts off: a check that gets that far stops there
    for (int i = 0; i < c.calls; ++i) overlay_ci_wrapper(&ctx);
    const CiCounts got = ci_counts();
    EXPECT_EQ(got.suppressed, c.want.suppressed) << c.what;
    EXPECT_EQ(got.none, c.want.none) << c.what;
    EXPECT_EQ(got.sr, c.want.sr) << c.what;
    EXPECT_EQ(got.entered, 0u) << c.what;
  }
  // Inside a unit call for the interpreter nothing is checked at all.
  overlay_loader_reset_for_tests();
  init_loader();
  g_call_unit_depth = 1;
  overlay_ci_at_wrapper(&ctx, 0x80100000);
  EXPECT_EQ(ci_counts().unit, 1u);
  EXPECT_EQ(ci_counts().none, 0u);
}

constexpr u32 kOff = 0x120000;

// Three nops and a return; the native side records the pc it was entered
// with and reports entries it has no resume point for.
class OverlayEntry : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    const u32 words[4] = {0, 0, 0x03E00008, 0};
    std::memcpy(memory_get_ram_ptr() + kOff, words, sizeof words);
    crc_ = crc32_compute(words, sizeof words);
    init_loader();
    const std::string body =
        "uint32_t seen_pc = 0xFFFFFFFF;\n"
        "typedef void (*bad_fn)(CPUState*, uint32_t, uint32_t);\n"
        "void func_80120000(CPUState* c) {\n"
        "  seen_pc = c->pc;\n"
        "  if (c->pc != 0 && c->pc != 0x80120004u) { ((bad_fn)g_table[16])(c, 7, c->pc); return; }\n"
        "  c->pc = c->gpr[31];\n}\n";
    so_ = root_ / "lib" / "00120000_00000001.so";
    ASSERT_TRUE(build_library(so_, overlay_source(body)));
    write_text(manifest_of(so_), manifest_line(0x80120000, crc_, 0x80120000, 16));
    ASSERT_EQ(load_one_dll(so_.c_str()), 1) << overlay_loader_last_msg();
    ctx.gpr[31] = kStop;
  }
  u32 seen_pc() {
    void* h = dlopen(so_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    const u32 v = h ? *static_cast<u32*>(dlsym(h, "seen_pc")) : 0;
    if (h) dlclose(h);
    return v;
  }
  fs::path so_;
  u32 crc_ = 0;
};

TEST_F(OverlayEntry, AnAddressInsideTheFunctionEntersItThere) {
  ctx.pc = 0;
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120004), 1);
  EXPECT_EQ(seen_pc(), 0x80120004u);
  EXPECT_EQ(ctx.pc, kStop);
  ctx.pc = 0;
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120000), 1);
  EXPECT_EQ(seen_pc(), 0u);  // an exact entry leaves pc as handed over
}

TEST_F(OverlayEntry, ABadEntryIsLeftToTheInterpreter) {
  u64 native = 0, interpreted = 0;
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120008), 0);
  u32 owner = 0, pc = 0;
  u64 count = 0;
  overlay_loader_bad_entry_stats(&owner, &pc, &count);
  EXPECT_EQ(owner, 7u);
  EXPECT_EQ(pc, 0x80120008u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(g_native_bad_entry, 0);
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interpreted, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(native, 0u);
  EXPECT_EQ(interpreted, 1u);
}

}  // namespace
}  // namespace ovltest
