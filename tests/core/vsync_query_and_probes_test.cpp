// The VSync-query replacement and the interpreter probes (crossing probe,
// site statistics, marker): declines and fallbacks are counted, a replaced
// call leaves what the guest path leaves, and every JSON writer cuts its
// text to the buffer.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/vsync_query.h"
#include "core/xprobe.h"
#include "diag/device_trace.h"
#include "tests/core/core_fixture.h"

namespace {

// Exercises two counters-and-probes parts of the core against guest RAM and CPU state that the
// fixtures lay out by hand. Each fixture resets the process-wide state of its part before and
// after a test, so the counts asserted here start from zero. The tests drive the part through its
// calls, then read the result back as JSON, through total counters or straight from globals. The
// same JSON writers also go through a shared helper that offers them a buffer one byte too small
// and a null one.
constexpr u32 kFunc = 0x80030000;
constexpr u32 kCounter = 0x80060000, kGpuPtr = 0x80060004, kT1Ptr = 0x80060008,
              kT1Cache = 0x8006000C;
constexpr u32 kRa = 0x80031234;

// The writer produces bare object members without enclosing braces, so they are added here before
// parsing. Its return value is the text length and does not count the terminator.
nlohmann::json vsync_stats() {
  char buf[1024];
  const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
  return nlohmann::json::parse("{" + std::string(buf, static_cast<size_t>(n)) + "}");
}

// Every writer: one byte short gives the text less its last byte, no more
// (a writer whose text grows with each call only stays inside the buffer).
template <typename F>
void expect_cut_by_one(F writer, bool same_text = true) {
  std::string full(1 << 16, '\0');
  const int n = writer(full.data(), static_cast<int>(full.size()));
  ASSERT_GT(n, 1);
  // The block is exactly n bytes for a text of n characters, so the terminator takes the place of
  // the last character. An overrun would leave the allocation, where a memory checker can see it.
  auto small = std::make_unique<char[]>(static_cast<size_t>(n));
  const int m = writer(small.get(), n);
  // The returned count must be what was really stored, not the length the full text would have
  // had. Callers such as vsync_stats() build a string from that count.
  EXPECT_EQ(std::string(small.get()).size(), static_cast<size_t>(m));
  if (same_text) {
    EXPECT_EQ(m, n - 1);
    EXPECT_EQ(std::string(small.get()), full.substr(0, static_cast<size_t>(n - 1)));
  } else {
    EXPECT_LE(m, n - 1);
  }
  EXPECT_EQ(writer(nullptr, 10), 0);
}

class VsyncQuery : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    psx_vsync_query_hle_reset_for_tests();
    put_ram_word(kCounter & 0x1FFFFF, 1234);
    put_ram_word(kGpuPtr & 0x1FFFFF, 0x1F801814);
    put_ram_word(kT1Ptr & 0x1FFFFF, 0x1F801110);
    put_ram_word(kT1Cache & 0x1FFFFF, 77);
    // Register 29 is the stack pointer and 31 the return address. Registers 16 and 17 are
    // callee-saved and get recognisable values, so a replaced call that spoils them shows up.
    ctx.gpr[29] = 0x801FF000;
    ctx.gpr[31] = kRa;
    ctx.gpr[16] = 0x1616;
    ctx.gpr[17] = 0x1717;
  }
  void TearDown() override {
    psx_vsync_query_hle_reset_for_tests();
    CoreTest::TearDown();
  }
};

TEST_F(VsyncQuery, UnconfiguredDeclinesWithoutCounting) {
  ctx.gpr[4] = 0xFFFFFFFF;
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kFunc), 0);
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, 0), 0);
  const auto s = vsync_stats();
  EXPECT_EQ(s["calls"], 0);
  EXPECT_EQ(s["fallback_mode"], 0);
}

TEST_F(VsyncQuery, ReplacedCallLeavesTheCounterAndRestoresTheFrame) {
  psx_vsync_query_hle_configure(kFunc, kCounter, kGpuPtr, kT1Ptr, kT1Cache);
  ctx.gpr[4] = 0;
  // This refusal counts as a call and as a mode fallback. The next one, for kFunc + 4, is not
  // counted at all, because the address is compared before any counter moves.
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kFunc), 0) << "a0 = 0 runs translated";
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kFunc + 4), 0) << "another function";
  ctx.gpr[4] = 0xFFFFFFFF;
  const u64 c0 = psx_get_cycle_count();
  ASSERT_EQ(psx_vsync_query_hle_try(&ctx, kFunc), 1);
  EXPECT_GT(psx_get_cycle_count(), c0 + 20) << "the path's cycles are charged";
  EXPECT_EQ(ctx.pc, kRa);
  EXPECT_EQ(ctx.gpr[2], 1234u);
  EXPECT_EQ(ctx.gpr[29], 0x801FF000u);
  EXPECT_EQ(ctx.gpr[31], kRa);
  EXPECT_EQ(ctx.gpr[16], 0x1616u);
  EXPECT_EQ(ctx.gpr[17], 0x1717u);
  // The address works out as 0x801FF000 - 32 + 24 = 0x801FEFF8, the saved return address in a
  // 32-byte frame. The mask turns it into the RAM offset 0x1FEFF8.
  EXPECT_EQ(ram_word((0x801FF000 - 32 + 24) & 0x1FFFFF), kRa) << "the stack frame was written";
  // The game moved its pointer words: a counted fallback.
  put_ram_word(kT1Ptr & 0x1FFFFF, 0x1F801100);
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kFunc), 0);
  // Disabling comes while the T1 pointer word is still wrong, yet the refusal is counted under
  // mode and not under layout.
  psx_vsync_query_hle_set_enabled(0);
  EXPECT_EQ(psx_vsync_query_hle_try(&ctx, kFunc), 0);
  const auto s = vsync_stats();
  // The four calls are a0 = 0, the handled one, the moved pointer and the disabled one. Mode takes
  // the first and the last, layout the third, and kFunc + 4 is absent.
  EXPECT_EQ(s["calls"], 4);
  EXPECT_EQ(s["handled"], 1);
  EXPECT_EQ(s["fallback_mode"], 2);
  EXPECT_EQ(s["fallback_layout"], 1);
  EXPECT_EQ(s["enabled"], 0);
}

TEST_F(VsyncQuery, SiteListsIgnoreZeroDuplicatesAndOverflow) {
  psx_vsync_query_hle_add_event_horizon_site(0);
  // Fifty distinct addresses go in and 48 are kept. The zero before them takes no entry, and
  // repeating the first address afterwards does not change the count.
  for (u32 i = 0; i < 50; ++i) psx_vsync_query_hle_add_event_horizon_site(0x80010000 + 4 * i);
  psx_vsync_query_hle_add_event_horizon_site(0x80010000);
  psx_vsync_query_hle_add_extra_event_horizon_site(0x80020000);
  psx_vsync_query_hle_add_extra_event_horizon_site(0x80020000);
  const auto s = vsync_stats();
  EXPECT_EQ(s["horizon_sites"], 48);
  EXPECT_EQ(s["extra_horizon_sites"], 1);
  // Both start at 1, so the zeros below prove that the call wrote them.
  u64 hits = 1, cycles = 1;
  psx_vsync_query_hle_horizon_totals(&hits, &cycles);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(cycles, 0u);
  psx_vsync_query_hle_horizon_totals(nullptr, nullptr);
  // Any nonzero value is reduced to 1 in the reply.
  EXPECT_EQ(psx_vsync_query_hle_set_horizon_any(7), 1);
  expect_cut_by_one(psx_vsync_query_hle_stats_json);
}

// ---- Probes ----

class Probes : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    dirty_ram_xprobe_reset_for_tests();
  }
  void TearDown() override {
    dirty_ram_xprobe_reset_for_tests();
    CoreTest::TearDown();
  }
};

TEST_F(Probes, WatchTextParsesNumbersUntilTheFirstWord) {
  // Commas and semicolons separate numbers. Parsing stops at x, so 0x3 is never reached and two
  // entries remain.
  dirty_ram_xprobe_watch_set("0x1,0x2;x 0x3");
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 2);
  u32 pc = 0;
  EXPECT_EQ(dirty_ram_xprobe_watch_get(1, &pc), 1);
  EXPECT_EQ(pc, 2u);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, &pc), 0);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(2, &pc), 0);
  // One text mixes three bases and a tab separator: hexadecimal, octal 010 for 8, and decimal 12.
  // Setting a list replaces the earlier one, so the count is 3 and not 5.
  dirty_ram_xprobe_watch_set("0x8001A954 010\t12");
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 3);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(0, &pc), 1);
  EXPECT_EQ(pc, 0x0001A954u) << "masked to the physical address";
  EXPECT_EQ(dirty_ram_xprobe_watch_get(1, &pc), 1);
  EXPECT_EQ(pc, 8u) << "octal";
  // Thirty-three numbers are offered and the list stops at 32. A null text afterwards empties it.
  std::string many;
  for (int i = 1; i <= 33; ++i) many += std::to_string(i) + " ";
  dirty_ram_xprobe_watch_set(many.c_str());
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 32);
  dirty_ram_xprobe_watch_set(nullptr);
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 0);
}

TEST_F(Probes, CrossingsOfWatchedTargetsAreCountedPerFrame) {
  ScopedEnv none("PSX_XPROBE_WATCH", nullptr);
  // No watch list: nothing recorded, never tripped.
  dirty_ram_xprobe_arm(1, 0, 0);
  for (int i = 0; i < 5; ++i) dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80020000, 0);
  EXPECT_EQ(g_xdet_seq, 0u);

  dirty_ram_xprobe_watch_set("0x8001A954");
  dirty_ram_xprobe_arm(0, 0, 0);
  s_frame_count = 10;
  ctx.gpr[4] = 0x44;
  // The last argument tells the two sides of a call apart: 0 records a0 on the way in, 1 records
  // v0 on the way out. That is why a0 and v0 are set just before their own note.
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80020000, 0);
  ctx.gpr[2] = 0x22;
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80020000, 1);
  dirty_ram_xprobe_call_note(&ctx, 0x80011111, 0x80020000, 0);  // not watched
  s_frame_count = 11;
  dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80020000, 0);
  EXPECT_EQ(g_xdet_seq, 3u);

  char buf[1 << 16];
  const int n = dirty_ram_xprobe_json(buf, sizeof buf);
  const auto j = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)));
  EXPECT_EQ(j["tripped"], 0);
  // The frame is that of the latest note, 11, even though nothing tripped.
  EXPECT_EQ(j["trip_frame"], 11);
  ASSERT_EQ(j["watched"].size(), 3u);
  EXPECT_EQ(j["watched"][0]["ds"], "0x00000044") << "a0 before the call";
  EXPECT_EQ(j["watched"][1]["ds"], "0x00000022") << "v0 after it";
  EXPECT_EQ(j["watched"][1]["site"], 21);
  ASSERT_GE(j["summary"].size(), 2u);
  EXPECT_EQ(j["summary"][0]["f"], 10);
  // Frame 10 had three notes, but the one for 0x80011111 is not watched, so both counts are 2.
  EXPECT_EQ(j["summary"][0]["cr"], 2);
  EXPECT_EQ(j["summary"][0]["a954"], 2);
  EXPECT_EQ(j["detail"].size(), 3u);
  EXPECT_EQ(j["detail"][0]["ist"].get<std::string>().rfind("0x", 0), 0u);
  s_frame_count = 0;
  // Each call may lengthen this text, so the helper checks only the bound and not the exact
  // characters.
  expect_cut_by_one(dirty_ram_xprobe_json, false);
}

TEST_F(Probes, SiteStatisticsAndMarker) {
  char buf[8192];
  const int n = dirty_ram_re954_json(buf, sizeof buf);
  std::string text(buf, static_cast<size_t>(n));
  ASSERT_GE(text.size(), 2u);
  text.resize(text.size() - 2);  // the trailing ",\n"
  const auto j = nlohmann::json::parse("{" + text + "}");
  EXPECT_TRUE(j.contains("reentry_interp_8001A954"));
  EXPECT_TRUE(j.contains("dispatch_8001A954"));
  EXPECT_TRUE(j["dispatch_80046264"]["history"].is_array());
  expect_cut_by_one(dirty_ram_re954_json);

  s_frame_count = 5;
  // The log must be running for the first marker. The frozen flag is cleared again at the end,
  // since it is a global that other tests share.
  g_insn_log_frozen = 0;
  const u64 seq = g_dirty_ram_insn_log_seq;
  EXPECT_EQ(dirty_ram_log_marker(0x80010000, 0x80020000, 60), 5u);
  EXPECT_EQ(g_dirty_ram_insn_log.seq, seq) << "the record's number is the count before it";
  EXPECT_EQ(g_dirty_ram_insn_log_seq, seq + 1);
  EXPECT_EQ(g_dirty_ram_insn_log.transferred, 4);
  EXPECT_EQ(g_dirty_ram_insn_log.target, 0x80020000u);
  g_insn_log_frozen = 1;
  // With the log frozen the call still returns a value, but the last record keeps the pc of the
  // first marker.
  EXPECT_EQ(dirty_ram_log_marker(1, 2, 60), 1u);
  EXPECT_EQ(g_dirty_ram_insn_log.pc, 0x80010000u) << "frozen: unchanged";
  g_insn_log_frozen = 0;
  s_frame_count = 0;
}

}  // namespace
