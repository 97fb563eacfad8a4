// Trace commands: event-callback snapshots, dispatch statistics and the
// function-call trace, native overlays and the event ring, the log freeze
// and register watches, and one request per command of the family.
#include <cstring>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interp_watch.h"
#include "core/memory.h"
#include "diag/event_ring.h"
#include "overlay/overlay_loader.h"
#include "tests/diag/debug_trace_fixture.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

// Takes an offset into guest RAM, not a guest address, and does no bounds check, so callers must
// mask the address and make sure that four bytes fit. The bytes go in host order through memcpy,
// which also allows an offset that is not aligned.
void put_word(u32 ram_offset, u32 v) { std::memcpy(memory_get_ram_ptr() + ram_offset, &v, 4); }

// Starts each test with 2 MiB of zeroed guest RAM and leaves no page marked dirty. The bitmap is
// cleared in TearDown rather than SetUp because it is global state that a later test with another
// fixture could otherwise pick up.
class GuestRamCmds : public TraceCmds {
 protected:
  void SetUp() override {
    TraceCmds::SetUp();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
  }
  void TearDown() override {
    // Sixteen words of 32 bits give one bit to each 4 KiB page: 16 * 32 * 4096 is the whole
    // 0x200000 bytes of guest RAM.
    const u32 zero[16] = {};
    dirty_ram_set_bitmap_words(zero, 16);
    TraceCmds::TearDown();
  }
};

// Builds a table of 28-byte records in guest RAM for each case, points the table's base and
// byte-size words at it, and checks how many records the snapshot lists and how many it could
// really read. The last step detaches the CPU to get the error reply.
TEST_F(GuestRamCmds, EventCallbackSnapshotReadsTheTableOfTables) {
  struct Case {
    // The count is bytes / 28 rounded down and capped at 32: 0x1C0 is 448 and gives 16, 0x400 is
    // 1024 and would give 36, and 27 gives 0. A record that runs past the end of RAM is still
    // counted but not read: from offset 0x1FFFF0 only 16 bytes remain, so none fits, while from
    // 0x1FFFC8 exactly 56 remain, so two fit.
    u32 base, bytes, count, read;  // read: EvCBs that lie inside RAM
  } cases[] = {
      {0x80080000, 0, 0, 0}, {0x80080000, 0x1C0, 16, 16}, {0x80080000, 0x400, 32, 32},
      {0x80080000, 27, 0, 0}, {0x801FFFF0, 56, 2, 0},      {0x801FFFC8, 0x400, 32, 2},
  };
  for (const Case& c : cases) {
    std::memset(memory_get_ram_ptr() + 0x80000, 0, 0x1000);
    // The snapshot finds the table through two words in low RAM: the base address at 0x120 and the
    // size in bytes at 0x124.
    put_word(0x120, c.base);
    put_word(0x124, c.bytes);
    for (u32 i = 0; i < 32; ++i) {
      // Masking with 0x1FFFFF turns the guest address into a RAM offset, so 0x801FFFC8 becomes
      // 0x1FFFC8.
      const u32 at = (c.base & 0x1FFFFF) + 28 * i;
      // The bounds test keeps put_word inside the RAM buffer for the two cases near its end. The
      // stamped value is nonzero for every index, which is what lets the loop below tell a record
      // that was read from one that was not.
      if (at + 28 <= 0x200000) put_word(at + 16, 0xF0000000 + i);  // fhandler
    }
    cpu_.gpr[4] = 0xA0;
    const std::string text = run(R"({"cmd":"evcb_snapshot","id":4})");
    // Parsing without exceptions yields a discarded value on bad JSON, so the assertion can print
    // the raw reply instead of the test ending in a throw.
    const json r = json::parse(text, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << text;
    const json& s = r["snapshot"];
    EXPECT_EQ(s["entry_count"], c.count) << c.bytes;
    ASSERT_EQ(s["entries"].size(), c.count) << c.bytes;
    u32 read = 0;
    // A record outside RAM is listed with a zero handler, so a nonzero handler means that its
    // stamped word was reached.
    for (const json& e : s["entries"]) read += e["fhandler"] != "0x00000000";
    EXPECT_EQ(read, c.read) << std::hex << c.base;
    // A snapshot taken on request carries the largest 64-bit value as its sequence number. It is
    // read as u64 because a signed or floating comparison could not tell it apart reliably.
    EXPECT_EQ(s["seq"].get<u64>(), 18446744073709551615ull);
    EXPECT_EQ(s["tag"], "entry");
    EXPECT_EQ(s["a0"], "0x000000A0");
  }
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(reply(R"({"cmd":"evcb_snapshot","id":2})"), json::parse(R"({"id":2,"ok":false,"error":"no cpu ptr"})"));
}

// Checks the empty reply first, then pushes five snapshots with alternating tags and reads back
// the last two and the per-tag totals.
TEST_F(TraceCmds, EventCallbackRingListsTheLastSnapshots) {
  EXPECT_EQ(reply(R"({"cmd":"evcb_walk_dump"})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"entry_count":0,"exit_count":0,"shown":0,"snapshots":[]})"));
  for (u32 i = 0; i < 5; ++i) {
    EventCallbackSnapshot s{};
    // Tags run 0, 1, 0, 1, 0, which makes three entries and two exits. The last two snapshots are
    // therefore seq 3, an exit, and seq 4, an entry.
    s.tag = i & 1;
    s.entry_count = 2;
    debug_evcb_ring_push(s);
  }
  const json r = reply(R"({"cmd":"evcb_walk_dump","count":2})");
  EXPECT_EQ(r["shown"], 2);
  EXPECT_EQ(r["snapshots"][1]["seq"], 4);
  EXPECT_EQ(r["snapshots"][0]["tag"], "exit");
  // The length of the list follows the snapshot's own entry_count of 2, even though the records
  // themselves were left zero.
  EXPECT_EQ(r["snapshots"][0]["entries"].size(), 2u);
  const json st = reply(R"({"cmd":"evcb_walk_stats"})");
  EXPECT_EQ(st["entry_count"], 3);
  EXPECT_EQ(st["exit_count"], 2);
  EXPECT_EQ(st["ring_cap"], 4096);
}

// Covers the lookup of a dispatched address and then the state of the function trace: a partial
// filter update, a clear that keeps the filter, and a disable.
TEST_F(TraceCmds, DispatchLookupAndFunctionTraceState) {
  EXPECT_EQ(reply(R"({"cmd":"dispatch_check","addr":"0"})")["found"], false);
  // The table is indexed by the word address modulo 4096, so 0x80010000 lands in slot 0 and
  // 0x80010004 in slot 1. Writing the slot directly bypasses the dispatch log, which is why the
  // total stays 0 and the tail is empty while the address is found.
  s_dispatch_unique[(0x80010000u >> 2) & 0xFFF] = 0x80010000;
  const json hit = reply(R"({"cmd":"dispatch_check","addr":"0x80010000"})");
  EXPECT_EQ(hit["found"], true);
  EXPECT_EQ(hit["total"], 0);
  EXPECT_EQ(reply(R"({"cmd":"dispatch_check","addr":"0x80010004"})")["found"], false);
  EXPECT_EQ(reply(R"({"cmd":"dispatch_tail","count":5})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"count":0,"addrs":[]})"));
  EXPECT_TRUE(reply(R"({"cmd":"dispatch_stats"})")["static_hits"].is_number());

  reply(R"({"cmd":"fn_filter","lo":"0x80010000","hi":"0x80020000"})");
  // Only the upper bound is sent, so the lower bound must survive from the request before.
  const json f = reply(R"({"cmd":"fn_filter","hi":"0x80030000"})");
  EXPECT_EQ(f["lo"], "0x80010000");
  EXPECT_EQ(f["hi"], "0x80030000");
  EXPECT_EQ(f["active"], 1);
  for (u32 i = 0; i < 3000; ++i) {
    FunctionEntryRecord e{};
    e.func = 0x80010000 + 4 * (i % 8);
    debug_fn_entry_push(e);
  }
  // Clearing drops the records and their total but must leave the filter range and the active flag
  // as they were.
  reply(R"({"cmd":"fn_clear"})");
  const json st = reply(R"({"cmd":"fn_stats"})");
  EXPECT_EQ(st["entry_total"], 0);
  EXPECT_EQ(st["filter_lo"], "0x80010000");
  EXPECT_EQ(st["active"], 1);
  reply(R"({"cmd":"fn_disable"})");
  EXPECT_EQ(reply(R"({"cmd":"fn_stats"})")["active"], 0);
  // The filter bounds are globals, so they are opened to the whole address range again for
  // whatever runs next.
  s_fn_filter_lo = 0;
  s_fn_filter_hi = 0xFFFFFFFFu;
}

// Pushes 3000 matching entry and exit records over eight function addresses, then checks the
// limits, the ranges and the order of the dump and tail commands.
TEST_F(TraceCmds, FunctionRingDumps) {
  for (u32 i = 0; i < 3000; ++i) {
    FunctionEntryRecord e{};
    e.func = 0x80010000 + 4 * (i % 8);
    debug_fn_entry_push(e);
    FunctionExitRecord x{};
    x.func = e.func;
    // Links the exit to the entry pushed just before it. With eight functions in rotation, two
    // exits of the same function have entry_seq values 8 apart.
    x.entry_seq = i;
    debug_fn_exit_push(x);
  }
  // A dump stops at 2048 records, although 5000 were asked for and 3000 were pushed.
  EXPECT_EQ(reply(R"({"cmd":"fn_entry_dump","count":5000})")["emitted"], 2048);
  // An inverted sequence range is echoed as sent and selects nothing; the bounds are not swapped.
  const json inv = reply(R"({"cmd":"fn_entry_dump","seq_lo":"20","seq_hi":"10"})");
  EXPECT_EQ(inv["seq_lo"], 20);
  EXPECT_EQ(inv["seq_hi"], 10);
  EXPECT_TRUE(inv["entries"].empty());
  // The upper address bound is exclusive. Only 0x80010004 matches, so neighbouring results differ
  // by 8 in entry_seq; if 0x80010008 matched as well, the first two would differ by 1.
  const json by_addr = reply(R"({"cmd":"fn_exit_dump","addr_lo":"0x80010004","addr_hi":"0x80010008","count":4})");
  ASSERT_EQ(by_addr["emitted"], 4);
  EXPECT_EQ(by_addr["entries"][1]["entry_seq"], by_addr["entries"][0]["entry_seq"].get<u64>() + 8);
  // A negative count is raised to 1, which leaves the newest of the 3000 records, seq 2999.
  const json tail = reply(R"({"cmd":"fn_entry_tail","count":-1})");
  ASSERT_EQ(tail["emitted"], 1);
  EXPECT_EQ(tail["entries"][0]["seq"], 2999);
  EXPECT_EQ(reply(R"({"cmd":"fn_entry_tail","count":999})")["emitted"], 256);
}

// Marks pages dirty and fills them, then checks which runs are written, that folder names leading
// elsewhere are refused, and that equal contents share one file.
TEST_F(GuestRamCmds, OverlayDumpWritesCrcNamedFilesInsideTheFolder) {
  // Two dirty runs above 0x98000 holding the same bytes, and one below.
  const u32 words[16] = {1u << 5, 0, 0, 0, 0, 1u << 0 | 1u << 1, 0, 1u << 3};  // pages 5, 160-161, 227
  // A page number is word * 32 + bit: bits 0 and 1 of word 5 are pages 160 and 161, one run of
  // 8192 bytes from 0xA0000, and bit 3 of word 7 is page 227 at 0xE3000. Page 5, at 0x5000, lies
  // below the default lower limit.
  dirty_ram_set_bitmap_words(words, 16);
  for (u32 a : {0xA0000u, 0xA1000u, 0xE3000u}) std::memset(memory_get_ram_ptr() + a, 0x5A, 0x1000);
  std::memset(memory_get_ram_ptr() + 0xE3000, 0x5A, 0x1000);
  const json r = reply(R"({"cmd":"overlay_dump","dir":"ovl"})");
  ASSERT_EQ(r["regions"].size(), 2u);
  EXPECT_EQ(r["regions"][0]["addr"], "0x000A0000");
  EXPECT_EQ(r["regions"][0]["size"], 8192);
  const std::string file = r["regions"][0]["file"];
  EXPECT_EQ(file.size(), 12u);
  EXPECT_EQ(fs::file_size(dir_ / "ovl" / file), 8192u);
  // Lowering the limit to 0 brings page 5 in as the third region.
  EXPECT_EQ(reply(R"({"cmd":"overlay_dump","dir":"ovl","lo":"0"})")["regions"].size(), 3u);
  // The limit is now just past the last dirty page, which ends at 0xE4000. Nothing is written, yet
  // the default folder is created and stays empty.
  EXPECT_EQ(reply(R"({"cmd":"overlay_dump","lo":"0xE4000"})")["regions"].size(), 0u);
  EXPECT_TRUE(fs::is_empty(dir_ / "overlays"));
  // Four forms that could leave the folder or nest below it: a parent step, an absolute path, a
  // subfolder and a bare parent name.
  for (const char* bad : {"../up", "/tmp/abs", "a/b", ".."}) {
    const json refused = reply(std::string(R"({"cmd":"overlay_dump","dir":")") + bad + "\"}");
    EXPECT_EQ(refused["ok"], false) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "up"));
  // Same bytes, same name: the second run's file replaces the first.
  const u32 twin[16] = {0, 0, 0, 0, 0, 1u << 0, 0, 1u << 3};
  // Page 161 is now clean, so both runs are one page of 0x5A bytes. The two regions must match in
  // length as well as contents for their names to be equal.
  dirty_ram_set_bitmap_words(twin, 16);
  const json t = reply(R"({"cmd":"overlay_dump","dir":"twin"})");
  ASSERT_EQ(t["regions"].size(), 2u);
  EXPECT_EQ(t["regions"][0]["file"], t["regions"][1]["file"]);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "twin"), fs::directory_iterator{}), 1);
}

// Walks through the overlay switches and the event ring. The switches are globals, so the test
// sets or clears them itself around its checks.
TEST_F(TraceCmds, OverlaySwitchesAndEventRing) {
  g_event_step_conservative = 0;
  EXPECT_EQ(reply(R"({"cmd":"overlay_native_event_granularity","mode":"conservative"})")["event_granularity"],
            "conservative");
  EXPECT_EQ(reply(R"({"cmd":"overlay_native_event_granularity","id":3})"),
            json::parse(R"j({"id":3,"ok":false,"error":"missing mode (conservative|normal)"})j"));
  // The request without a mode sits between the two checks, so this shows that a refused request
  // leaves the switch as it was.
  EXPECT_EQ(g_event_step_conservative, 1);
  // The match is case-sensitive, and a mode other than the exact word conservative selects normal
  // instead of failing.
  EXPECT_EQ(reply(R"({"cmd":"overlay_native_event_granularity","mode":"Conservative"})")["event_granularity"],
            "normal");
  EXPECT_EQ(g_event_step_conservative, 0);
  // A rate limit of 0 is raised to 1.
  EXPECT_EQ(reply(R"({"cmd":"overlay_irq_ratelimit","n":0})")["ratelimit"], 1);
  reply(R"({"cmd":"overlay_irq_suppress_off"})");
  reply(R"({"cmd":"overlay_native_block","addr":"0x80100000"})");
  // Clear is applied before the new address is added, so 0x80100000 from the previous request is
  // gone and one entry remains. It is listed as a physical address, without the 0x80000000 segment
  // bits.
  const json blk = reply(R"({"cmd":"overlay_native_block","clear":1,"addr":"0x80120000"})");
  EXPECT_EQ(blk["count"], 1);
  EXPECT_EQ(blk["blocked"][0], "0x00120000");
  reply(R"({"cmd":"overlay_native_block","clear":1})");

  event_ring_clear();
  for (int i = 0; i < 5000; ++i) event_ring_record(1, 0);
  // The tail reply holds at most 4000 events whatever n asks for, while total still counts all
  // 5000. The exact size is left open, and only an empty list is ruled out.
  const json tail = reply(R"({"cmd":"event_ring_tail","n":10000})");
  EXPECT_EQ(tail["ring"]["total"], 5000);
  EXPECT_LE(tail["ring"]["events"].size(), 4000u);
  EXPECT_GT(tail["ring"]["events"].size(), 0u);
  // The file dump is not subject to the tail's limit and must contain every one of the 5000
  // events.
  const json dump = reply(R"({"cmd":"event_ring_dump","path":"ev.json"})");
  EXPECT_EQ(dump["entries"], 5000);
  EXPECT_EQ(json::parse(diagtest::read_text(dir_ / "ev.json")).size(), 5000u);
  EXPECT_EQ(reply(R"({"cmd":"event_ring_dump","path":"../ev.json"})")["ok"], false);
  EXPECT_EQ(reply(R"({"cmd":"overlay_fp_dump","path":"/tmp/fp.json"})")["ok"], false);
  EXPECT_EQ(reply(R"({"cmd":"event_ring_clear"})")["cleared"], true);
  EXPECT_EQ(event_ring_total(), 0u);
  const json ac = reply(R"({"cmd":"autocompile_status"})");
  // The wedged flag is checked only with autocapture off, since its value is otherwise up to the
  // state of that feature during the run.
  if (ac["autocapture_enabled"] == 0) EXPECT_EQ(ac["autocapture"]["wedged"], 0);
  EXPECT_TRUE(ac["compile"].is_object());
}

// Feeds backslashes and quotes through the loader's folder and game names. A quote copied without
// escaping would end the JSON string early and make the reply unreadable.
TEST_F(TraceCmds, LoaderStatusEscapesEchoedNames) {
  const fs::path cache = dir_ / "ca\\che\"dir";
  overlay_loader_init(cache.c_str(), "GAME\"\\ID", 0);
  const std::string text = run(R"({"cmd":"overlay_loader_status"})");
  const json r = json::parse(text, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << text;
  EXPECT_EQ(r["game_id"], "GAME\"\\ID");
  EXPECT_EQ(r["cache_dir"], cache.string());
  EXPECT_EQ(r["active"], 1);
  EXPECT_TRUE(r.contains("image_warm_pending"));
}

// Follows the freeze flag through its whole cycle: a dispatch to address 0 sets it, both freeze
// commands clear it, and the totals show which dispatches were recorded meanwhile.
TEST_F(TraceCmds, DispatchToZeroFreezesTheTraceUntilReopened) {
  // The target 0xFFFFFFFF selects record-all, so the addresses below need no arming of their own.
  reply(R"({"cmd":"fntrace_arm","target":"0xFFFFFFFF"})");
  reply(R"({"cmd":"fntrace_clear"})");
  g_insn_log_frozen = 0;
  CPUState ctx{};
  fntrace_record(&ctx, 0x80010000);
  // This dispatch is itself recorded and then freezes the trace. The two after it are dropped, so
  // the total is 2 and not 4.
  fntrace_record(&ctx, 0x00000000);
  fntrace_record(&ctx, 0x80010008);
  fntrace_record(&ctx, 0x80010010);
  EXPECT_EQ(reply(R"({"cmd":"insn_freeze_status"})")["frozen"], 1);
  EXPECT_EQ(reply(R"({"cmd":"fntrace_dump"})")["total"], 2);
  reply(R"({"cmd":"insn_freeze","addr":"0x80040000","nth":3})");
  // Without arguments the address is kept, here as a physical address, but nth goes back to 1
  // instead of staying 3. The request also reopens the log, as the status check shows.
  const json kept = reply(R"({"cmd":"insn_freeze"})");
  EXPECT_EQ(kept["freeze_addr"], "0x00040000");
  EXPECT_EQ(kept["nth"], 1);
  EXPECT_EQ(reply(R"({"cmd":"insn_freeze_status"})")["frozen"], 0);
  fntrace_record(&ctx, 0x80010010);
  EXPECT_EQ(reply(R"({"cmd":"fntrace_dump"})")["total"], 3);
  fntrace_record(&ctx, 0x80000020);  // physical part below 0x40
  // The reply keeps the segment bits of the target, unlike the freeze address above. This command
  // reopens the log too, after the dispatch to 0x80000020 froze it.
  EXPECT_EQ(reply(R"({"cmd":"insn_freeze_target","target":"0x80050000"})")["freeze_on_target"], "0x80050000");
  EXPECT_EQ(g_insn_log_frozen, 0);
  // The armed targets and the freeze address outlive the test, so both are cleared here.
  reply(R"({"cmd":"fntrace_arm_clear"})");
  reply(R"({"cmd":"insn_freeze","addr":"0"})");
}

// Checks the reply shapes of the register snapshot and the two watches. No watch is expected to
// hit, as the test runs no guest code.
TEST_F(TraceCmds, RegisterWatches) {
  const json snap = reply(R"({"cmd":"insn_freeze_snapshot"})");
  EXPECT_EQ(snap["valid"], 0);
  ASSERT_EQ(snap["regs"].size(), 32u);
  EXPECT_EQ(snap["regs"].begin().key(), "a0") << "keys come back sorted; check names, not order";
  EXPECT_EQ(snap["regs"]["ra"], "0x00000000");
  // A lower bound alone leaves the upper one at 0, so the range is empty and the watch stays
  // unarmed.
  const json s3 = reply(R"({"cmd":"s3_smear_watch","lo":"0x80010000"})");
  EXPECT_EQ(s3["hi"], "0x00000000");
  EXPECT_EQ(s3["armed"], false);
  EXPECT_EQ(reply(R"({"cmd":"s3_smear_watch","lo":"0x80010000","hi":"0x80020000"})")["armed"], true);
  // A request without bounds only queries: the range set just before is still there.
  EXPECT_EQ(reply(R"({"cmd":"s3_smear_watch"})")["lo"], "0x80010000");
  const json ra = reply(R"({"cmd":"ra_load_watch","value":"0x8004A000"})");
  EXPECT_EQ(ra["watch"], "0x8004A000");
  EXPECT_EQ(ra["regs"].size(), 32u);
}

// The cases form one sequence, each starting from the watch state the previous one left, so they
// cannot be reordered or run singly.
TEST_F(TraceCmds, CallReturnWatchSteps) {
  // In order: an empty range disarms with a note; a real range arms; a lone nonzero lower bound is
  // refused and the old range stays armed; no arguments lists the entries; disarm 0 counts as such
  // a query; disarm true disarms; the range is armed again; and a lone zero lower bound disarms
  // with a note but still succeeds.
  struct Case {
    const char* request;
    bool ok;
    const char* armed;  // "true", "false" or null (absent)
    bool note, entries;
  } cases[] = {
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80010000"})", true, "false", true, false},
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80020000"})", true, "true", false, false},
      {R"({"cmd":"callret_watch","lo":"0x80011000"})", false, "true", true, false},
      {R"({"cmd":"callret_watch"})", true, "true", false, true},
      {R"({"cmd":"callret_watch","disarm":0})", true, "true", false, true},
      {R"({"cmd":"callret_watch","disarm":true})", true, "false", false, false},
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80020000"})", true, "true", false, false},
      {R"({"cmd":"callret_watch","lo":"0"})", true, "false", true, false},
  };
  for (const Case& c : cases) {
    const json r = reply(c.request);
    EXPECT_EQ(r["ok"], c.ok) << c.request;
    EXPECT_EQ(r["armed"], std::string(c.armed) == "true") << c.request;
    EXPECT_EQ(r.contains("note"), c.note) << c.request;
    EXPECT_EQ(r.contains("entries"), c.entries) << c.request;
  }
  // The last case must clear both bounds, not only the one that it named.
  EXPECT_EQ(g_callret_lo, 0u);
  EXPECT_EQ(g_callret_hi, 0u);
}

// One request per command of the family, valid and invalid forms alike:
// every reply is one JSON object with the request's id.
TEST_F(GuestRamCmds, EveryReplyOfTheFamilyParses) {
  // The overlay commands below need a loader with a cache folder, and this one lies inside the
  // test's own directory.
  overlay_loader_init((dir_ / "cache").c_str(), "GAME", 0);
  // The requests run in this order and share state. Wrong types, negative and oversized counts and
  // missing arguments are mixed in on purpose, because a refusal must be well-formed JSON too.
  const char* requests[] = {
      R"({"cmd":"restore_trace","count":-5})", R"({"cmd":"restore_trace_window","byte_seq":3})",
      R"({"cmd":"restore_trace_window"})", R"({"cmd":"restore_trace_clear"})",
      R"({"cmd":"thread_trace","kind":"zz","tcb":""})", R"({"cmd":"thread_trace_clear"})",
      R"({"cmd":"thread_ctx_ring","count":"abc"})", R"({"cmd":"probe_trace","count":99999999})",
      R"({"cmd":"probe_clear"})", R"({"cmd":"sreg_trace_dump","seq_lo":"18446744073709551615"})",
      R"({"cmd":"sreg_trace_find"})", R"({"cmd":"sreg_trace_stats"})", R"({"cmd":"sreg_trace_clear"})",
      R"({"cmd":"dirty_ram_stats"})", R"({"cmd":"dirty_ram_unsupported"})",
      R"({"cmd":"dirty_block_log","target_lo":"zz"})", R"({"cmd":"dirty_flow_log"})",
      R"({"cmd":"dirty_insn_log","changed_only":1})", R"({"cmd":"dirty_insn_dump_file","path":"a\\b"})",
      R"({"cmd":"dirty_block_dump_file"})", R"({"cmd":"dirty_insn_gate"})", R"({"cmd":"fntrace_arm"})",
      R"({"cmd":"fntrace_arm","target":"0x80010000"})", R"({"cmd":"fntrace_arm_clear"})",
      R"({"cmd":"fntrace_armed"})", R"({"cmd":"fntrace_clear"})", R"({"cmd":"fntrace_dump","count":0})",
      R"({"cmd":"unknown_dispatch_log"})", R"({"cmd":"unknown_dispatch_log","tail":100000})",
      R"({"cmd":"bioscall_dump"})", R"({"cmd":"bioscall_dump","tail":5})", R"({"cmd":"bios_info"})",
      R"({"cmd":"hle_dump"})", R"({"cmd":"hle_dump","tail":3,"since":"999999"})",
      R"({"cmd":"card_trace_dump"})", R"({"cmd":"card_txn_dump","count":-1})",
      R"({"cmd":"card_read_summary"})", R"({"cmd":"card_read_summary_reset"})",
      R"({"cmd":"card_data_writes","count":0})", R"({"cmd":"card_data_writes_reset"})",
      R"({"cmd":"sio_irq_dump"})", R"({"cmd":"sio_irq_window"})", R"({"cmd":"sio_irq_window","byte_seq":0})",
      R"({"cmd":"imask_trace","only_b7c":1})", R"({"cmd":"card_handoff"})",
      R"({"cmd":"card_mgr_trace","before":-9})", R"({"cmd":"card_mgr_clear"})", R"({"cmd":"evcb_snapshot"})",
      R"({"cmd":"evcb_walk_dump","count":0})", R"({"cmd":"evcb_walk_stats"})", R"({"cmd":"dispatch_stats"})",
      R"({"cmd":"dispatch_check"})", R"({"cmd":"dispatch_tail"})", R"({"cmd":"fn_filter"})",
      R"({"cmd":"fn_disable"})", R"({"cmd":"fn_clear"})", R"({"cmd":"fn_stats"})",
      R"({"cmd":"fn_entry_dump","addr_lo":"q"})", R"({"cmd":"fn_entry_tail"})", R"({"cmd":"fn_exit_dump"})",
      R"({"cmd":"overlay_dump","dir":"../x"})", R"({"cmd":"overlay_dump"})",
      R"({"cmd":"overlay_loader_status"})", R"({"cmd":"overlay_candidates"})",
      R"({"cmd":"overlay_candidates","pc":"0x80100000","lazy":1})",
      R"({"cmd":"overlay_candidates","pc":"0x80100000"})", R"({"cmd":"overlay_native_ring"})",
      R"({"cmd":"overlay_irq_suppress_on"})", R"({"cmd":"overlay_irq_suppress_off"})",
      R"({"cmd":"overlay_irq_ratelimit","n":-4})", R"({"cmd":"overlay_native_event_granularity"})",
      R"({"cmd":"overlay_native_event_granularity","mode":"normal"})", R"({"cmd":"event_ring_dump"})",
      R"({"cmd":"event_ring_dump","path":""})", R"({"cmd":"event_ring_tail","n":0})",
      R"({"cmd":"event_ring_clear"})", R"({"cmd":"overlay_diff_on"})", R"({"cmd":"overlay_diff_off"})",
      R"({"cmd":"overlay_shadow_dump"})", R"({"cmd":"overlay_shadow_detail"})", R"({"cmd":"overlay_fp_dump"})",
      R"({"cmd":"overlay_native_on"})", R"({"cmd":"overlay_native_off"})",
      R"({"cmd":"overlay_native_block","addr":"zz"})", R"({"cmd":"overlay_cps_probe","addr":"0x80100000"})",
      R"({"cmd":"overlay_capture_dump"})", R"({"cmd":"autocompile_status"})", R"({"cmd":"autocompile_run"})",
      R"({"cmd":"overlay_rescan"})", R"({"cmd":"insn_freeze","nth":"x"})", R"({"cmd":"insn_freeze_status"})",
      R"({"cmd":"insn_freeze_target"})", R"({"cmd":"insn_freeze_snapshot"})", R"({"cmd":"s3_smear_watch"})",
      R"({"cmd":"callret_watch","lo":"0x1"})", R"({"cmd":"ra_load_watch"})",
  };
  for (const char* req : requests) {
    std::string r(req);
    // Puts the id just before the closing brace. The leading comma is valid because every request
    // already has at least the cmd key.
    r.insert(r.size() - 1, ",\"id\":77");
    const std::string text = run(r);
    const json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r << " -> " << text.substr(0, 300);
    EXPECT_EQ(j["id"], 77) << r;
    // Either outcome is accepted here; only the presence and type of the flag matter.
    EXPECT_TRUE(j["ok"].is_boolean()) << r;
  }
  // The list above leaves native overlays off and may leave other switches set, so the global ones
  // are put back for later tests.
  reply(R"({"cmd":"overlay_native_on"})");
  reply(R"({"cmd":"overlay_irq_suppress_off"})");
  reply(R"({"cmd":"fntrace_arm_clear"})");
  reply(R"({"cmd":"callret_watch","disarm":1})");
}

}  // namespace
