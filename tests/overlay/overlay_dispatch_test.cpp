// Interrupt checks made from overlay code, entries inside a function, the
// bad-entry report, the lazy-miss cache and the selection diagnostics.
#include <dlfcn.h>
#include <nlohmann/json.hpp>

#include "core/interrupts.h"
#include "core/memory.h"
#include "tests/overlay/overlay_fixture.h"

namespace ovltest {
namespace {

// Fields stand in the order in which the loader reports its counters, and the rows of the case
// table below rely on that order.
struct CiCounts {
  u64 unit, suppressed, none, sr, not_deliverable, entered;
};
CiCounts ci_counts() {
  CiCounts c{};
  overlay_loader_get_ci_skip_diag(&c.unit, &c.suppressed, &c.none, &c.sr, &c.not_deliverable, &c.entered);
  return c;
}

// The interrupt registers and the call depth are globals, so they are cleared after each test,
// before the machine itself is taken down.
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
    // The rows read unit, suppressed, none, sr, not_deliverable, entered. With a rate limit of 3,
    // nine calls let 9 / 3 = 3 checks through, which find nothing pending, and suppress 6. In the
    // last two rows 4 is the CD-ROM bit alone and is suppressed, while 5 adds vblank, so the check
    // goes on and stops at the status register.
    CiCounts want;
  } cases[] = {
      {"rate limit 3", nullptr, "3", nullptr, 0, 0, 9, {0, 6, 3, 0, 0, 0}},
      {"rate limit 0 means 1", nullptr, "0", nullptr, 0, 0, 3, {0, 0, 3, 0, 0, 0}},
      {"suppress wins", "1", "3", nullptr, 0, 0, 3, {0, 3, 0, 0, 0, 0}},
      {"CD-ROM only", nullptr, nullptr, "1", 4, 4, 2, {0, 2, 0, 0, 0, 0}},
      {"CD-ROM and vblank", nullptr, nullptr, "1", 5, 5, 2, {0, 0, 0, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    // The switches are set before the loader is reset and started, so each case runs with its own
    // values and counts from zero.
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
  // A depth above zero means a unit call is running: the call must be counted under unit and go no
  // further.
  g_call_unit_depth = 1;
  overlay_ci_at_wrapper(&ctx, 0x80100000);
  EXPECT_EQ(ci_counts().unit, 1u);
  EXPECT_EQ(ci_counts().none, 0u);
}

// Offset of the guest code in RAM; the guest sees it at 0x80120000.
constexpr u32 kOff = 0x120000;

// Three nops and a return; the native side records the pc it was entered
// with and reports entries it has no resume point for.
class OverlayEntry : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // 0x03E00008 is jr ra and the last word is its delay slot. The checksum taken over these 16
    // bytes goes into the manifest, whose range has the same start and length, so changing the
    // words means changing both.
    const u32 words[4] = {0, 0, 0x03E00008, 0};
    std::memcpy(memory_get_ram_ptr() + kOff, words, sizeof words);
    crc_ = crc32_compute(words, sizeof words);
    init_loader();
    // The body accepts a pc of 0 or 0x80120004. Any other value goes to the function in slot 16 of
    // the table with owner 7, and the body returns without touching pc. The start value 0xFFFFFFFF
    // means the function never ran.
    const std::string body =
        "uint32_t seen_pc = 0xFFFFFFFF;\n"
        "typedef void (*bad_fn)(CPUState*, uint32_t, uint32_t);\n"
        "void func_80120000(CPUState* c) {\n"
        "  seen_pc = c->pc;\n"
        "  if (c->pc != 0 && c->pc != 0x80120004u) { ((bad_fn)g_table[16])(c, 7, c->pc); return; }\n"
        "  c->pc = c->gpr[31];\n}\n";
    // Libraries stay mapped for the process: a folder of its own per run, or
    // a repeated run would read the counter of the library mapped before.
    static int runs = 0;
    so_ = root_ / ("lib" + std::to_string(++runs)) / "00120000_00000001.so";
    ASSERT_TRUE(build_library(so_, overlay_source(body)));
    write_text(manifest_of(so_), manifest_line(0x80120000, crc_, 0x80120000, 16));
    ASSERT_EQ(load_one_dll(so_.c_str()), 1) << overlay_loader_last_msg();
    // The native body returns by copying register 31 to pc, so a finished call shows as pc equal
    // to kStop.
    ctx.gpr[31] = kStop;
  }
  // RTLD_NOLOAD hands out only a library that is already mapped, so this reads the variable of the
  // loader's own copy. The handle adds a reference, which dlclose gives back. The result is 0 if
  // the library isn't mapped.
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
  // The first run left kStop in pc, and an exact entry passes pc on unchanged, so it is cleared
  // again.
  ctx.pc = 0;
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120000), 1);
  EXPECT_EQ(seen_pc(), 0u);  // an exact entry leaves pc as handed over
}

TEST_F(OverlayEntry, ABadEntryIsLeftToTheInterpreter) {
  u64 native = 0, interpreted = 0;
  // 0x80120008 lies inside the 16-byte range, so the native function is entered, but it has no
  // resume point there and reports the entry. The dispatch then returns 0 and counts as
  // interpreted, not native.
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120008), 0);
  u32 owner = 0, pc = 0;
  u64 count = 0;
  overlay_loader_bad_entry_stats(&owner, &pc, &count);
  EXPECT_EQ(owner, 7u);
  EXPECT_EQ(pc, 0x80120008u);
  EXPECT_EQ(count, 1u);
  // The flag raised by the report must be down again after the dispatch, or it would spill into
  // the next one.
  EXPECT_EQ(g_native_bad_entry, 0);
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interpreted, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(native, 0u);
  EXPECT_EQ(interpreted, 1u);
}

TEST_F(OverlayEntry, TheProbeRecordsTheRangeLookupOfItsAddress) {
  struct Probe {
    u32 address, count, found;
    s32 index, nrange, matched, outcome, in_range;
  };
  auto probe = [] {
    Probe p;
    overlay_loader_cps_probe_get(&p.address, &p.count, &p.found, &p.index, &p.nrange, &p.matched,
                                 &p.outcome, &p.in_range);
    return p;
  };
  overlay_loader_cps_probe_set(0x80120004);
  Probe p = probe();
  // The probe keeps the address without its top bits, so 0x80120004 and 0x00120004 arm it alike.
  EXPECT_EQ(p.address, 0x00120004u);
  // Index -2 means no lookup has happened yet, as distinct from -1, a lookup that found nothing.
  // Outcome -1 means no refusal was recorded.
  EXPECT_EQ(p.index, -2);
  EXPECT_EQ(p.outcome, -1);
  struct Case {
    const char* what;
    int native_on;
    bool block;
    int result;
    s32 outcome;
  } cases[] = {
      {"runs natively", 1, false, 1, -1},
      {"native switch off", 0, false, 0, 4},
      {"block list", 1, true, 0, 4},
  };
  for (const Case& c : cases) {
    // Arming again sets the count back, which is why each case expects exactly 1.
    overlay_loader_cps_probe_set(0x80120004);
    overlay_loader_set_native_exec(c.native_on);
    overlay_loader_native_block_clear();
    // The block list names the function's entry, yet it also stops a dispatch to an address inside
    // that function.
    if (c.block) overlay_loader_native_block_add(0x80120000);
    ctx.gpr[31] = kStop;
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80120004), c.result) << c.what;
    p = probe();
    EXPECT_EQ(p.count, 1u) << c.what;
    EXPECT_EQ(p.index, 0) << c.what;
    EXPECT_EQ(p.found, 0x00120000u) << c.what;
    // The range and match fields are the same in all three cases: the lookup completes before the
    // switch or the block list turns the call down.
    EXPECT_EQ(p.nrange, 1) << c.what;
    EXPECT_EQ(p.in_range, 1) << c.what;
    EXPECT_EQ(p.matched, 1) << c.what;
    EXPECT_EQ(p.outcome, c.outcome) << c.what;
  }
  overlay_loader_set_native_exec(1);
  overlay_loader_native_block_clear();
  // Other addresses, and the exact entry (no range lookup), leave it alone.
  ctx.pc = 0;
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120000), 1);
  ASSERT_EQ(overlay_loader_dispatch(&ctx, 0x80120008), 0);
  EXPECT_EQ(probe().count, 1u);
  // An address nothing covers.
  overlay_loader_cps_probe_set(0x00121000);
  EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80121000), 0);
  p = probe();
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.index, -1);
  EXPECT_EQ(p.found, 0u);
  EXPECT_EQ(p.in_range, 0);
  EXPECT_EQ(p.matched, -1);
  EXPECT_EQ(p.outcome, 0);
}

TEST_F(OverlayEntry, CandidateDumpOfOneAddress) {
  std::vector<char> buf(1 << 14);
  auto dump = [&](u32 address) {
    const int n = overlay_loader_dump_candidates_at(address, buf.data(), static_cast<int>(buf.size()));
    // The return value is the length of the text without its terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf.data())));
    return nlohmann::json::parse(buf.data());
  };
  for (u32 address : {0x80120000u, 0x00120000u}) {
    const auto d = dump(address);
    ASSERT_EQ(d.size(), 1u) << address;
    EXPECT_EQ(d[0]["index"], 0);
    EXPECT_EQ(d[0]["addr"], "0x80120000");
    EXPECT_EQ(d[0]["nranges"], 1);
    EXPECT_EQ(d[0]["match"], 1);
    EXPECT_EQ(d[0]["device_touch"], 0);
    // The same fields as the whole-table dump, plus the two.
    overlay_loader_dump_candidates(buf.data(), static_cast<int>(buf.size()));
    auto all = nlohmann::json::parse(buf.data());
    ASSERT_EQ(all.size(), 1u);
    // With these two fields added, the whole-table record must equal the single one; key order
    // doesn't matter to the comparison.
    all[0]["index"] = 0;
    all[0]["device_touch"] = 0;
    EXPECT_EQ(all[0], d[0]);
  }
  // Candidates are listed by their entry address only, so an address inside the function finds
  // none.
  EXPECT_TRUE(dump(0x80120004).empty());
  // Four bytes can't hold a record, but the result must still be valid JSON: an empty array and
  // its terminator take three.
  char small[4];
  overlay_loader_dump_candidates_at(0x80120000, small, sizeof small);
  EXPECT_STREQ(small, "[]");
}

}  // namespace
}  // namespace ovltest
