// The state commands: core rings and the cycle watch, the PC probe, the
// I/O-port traces, interrupt/timer/DMA state and the CD-ROM views, run on
// this thread the way the emulation thread runs them.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "../disc/cdrom_fixture.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"
#include "gtest/gtest.h"

namespace {

using nlohmann::json;

// Runs the command synchronously on this thread, then copies the response out by its reported
// length. The returned string is the caller's own, so it stays valid when a later request produces
// a new response.
std::string request_text(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return std::string(text, len);
}

// Parsing runs with exceptions turned off, so malformed text yields a discarded value instead of a
// throw. That adds a non-fatal failure showing at most the first 400 characters, and the discarded
// value is still returned, so a caller that indexes into the result should first be sure of its
// shape.
json reply(const std::string& request) {
  const std::string text = request_text(request);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << request << " gave no JSON: " << text.substr(0, 400);
  return j;
}

// Keeps the order of the reply, so comparing the result with range() or a literal list checks
// which entries were chosen and also their order. Each entry must carry a numeric seq.
std::vector<u64> seqs(const json& entries) {
  std::vector<u64> out;
  for (const json& e : entries) out.push_back(e["seq"].get<u64>());
  return out;
}

std::vector<u64> range(u64 lo, u64 hi) {  // lo..hi-1
  std::vector<u64> out;
  for (u64 s = lo; s < hi; ++s) out.push_back(s);
  return out;
}

// Adds one per newline. The tests use it to pin the line layout of a dump, which parsing as JSON
// would not notice.
size_t line_count(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A dispatch of `target` at a fresh guest cycle, through the dispatcher's hook.
void dispatch(CPUState* ctx, u32 target, u64 advance = 10) {
  // The clock moves before the record is made, so two calls with the same target land on different
  // cycles and count as two dispatches. Calling fntrace_record directly, without the advance, is
  // how a test repeats one dispatch.
  psx_cycle_count += advance;
  fntrace_record(ctx, target);
}

// The watch, probe and trace state is global to the process and outlives a test, so this fixture
// resets it through the same commands that the tests exercise. Tests may then assume that nothing
// is armed except the port traces and that the port trace totals start at zero.
class StateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts back the two default read ranges, which matters after a test that has added ranges of
    // its own.
    io_port_trace_init();
    request_text(R"({"cmd":"cyc_watch_clear"})");
    request_text(R"({"cmd":"pc_probe_clear"})");
    request_text(R"({"cmd":"mmio_clear"})");
    request_text(R"({"cmd":"rtrace_clear"})");
    ctx_ = CPUState{};
    // Register 29 is the MIPS stack pointer; this places it just below the top of the 2 MB main
    // RAM.
    ctx_.gpr[29] = 0x801FFF00;
  }
  // Some tests register a CPUState that lives on their own stack. Passing null here stops the
  // server from holding a pointer to it after the test has returned. The watch and the probe are
  // cleared so that later dispatches in other tests do not reach them.
  void TearDown() override {
    request_text(R"({"cmd":"cyc_watch_clear"})");
    request_text(R"({"cmd":"pc_probe_clear"})");
    debug_server_set_cpu(nullptr);
  }
  CPUState ctx_{};
};

// One request per command (and the refusals): every reply is one JSON
// object answering the request's id, ok or with the expected error.
TEST_F(StateCommands, EveryReplyIsJsonWithTheRequestId) {
  // The rows run in order against one live server, so a row sees what earlier rows armed or
  // cleared. Several pass extreme values, such as a count of 0, an offset of -4 or a length of 0;
  // these must still be answered with ok rather than refused.
  struct Case {
    const char* request;
    const char* error;  // null: ok
  } cases[] = {
      {R"({"cmd":"d44_ring","id":7})", nullptr},
      {R"({"cmd":"irqctx_ring","id":7,"count":5,"frame_lo":0})", nullptr},
      {R"({"cmd":"sp_ring","id":7,"count":0})", nullptr},
      {R"({"cmd":"disp_ring","id":7,"count":999})", nullptr},
      {R"({"cmd":"cyc_watch","id":7})", "cyc_watch requires pc"},
      {R"({"cmd":"cyc_watch","id":7,"pc":"0x80010000","end":"0x80010100","n":3})", nullptr},
      {R"({"cmd":"cyc_watch_dump","id":7})", nullptr},
      {R"({"cmd":"cyc_watch_clear","id":7})", nullptr},
      {R"({"cmd":"pc_probe_arm","id":7})", "pc_probe_arm needs pcs=... and/or kx_intro=1..5"},
      {R"({"cmd":"pc_probe_arm","id":7,"pcs":"0x80010000"})", nullptr},
      {R"({"cmd":"pc_probe_dump","id":7})", nullptr},
      {R"({"cmd":"pc_probe_clear","id":7})", nullptr},
      {R"({"cmd":"mmio_dump","id":7,"addr":"0x1F801070","newest":1})", nullptr},
      {R"({"cmd":"mmio_clear","id":7})", nullptr},
      {R"({"cmd":"rtrace_dump","id":7,"frame_lo":1,"frame_hi":2})", nullptr},
      {R"({"cmd":"rtrace_clear","id":7})", nullptr},
      {R"({"cmd":"rtrace_arm","id":7,"hi":"0x10"})", "missing lo"},
      {R"({"cmd":"rtrace_arm","id":7,"lo":"0x10"})", "missing hi"},
      {R"({"cmd":"rtrace_ranges","id":7})", nullptr},
      {R"({"cmd":"rtrace_stats","id":7})", nullptr},
      {R"({"cmd":"irq_state","id":7})", nullptr},
      {R"({"cmd":"vblank_rate","id":7})", nullptr},
      {R"({"cmd":"cycles_to_next_event","id":7})", nullptr},
      {R"({"cmd":"timers_state","id":7})", nullptr},
      {R"({"cmd":"dma_state","id":7})", nullptr},
      {R"({"cmd":"dma_trace_dump","id":7,"count":3})", nullptr},
      {R"({"cmd":"dma_trace_clear","id":7})", nullptr},
      {R"({"cmd":"dma_cdrom_history","id":7,"newest":1})", nullptr},
      {R"({"cmd":"cdrom_state","id":7})", nullptr},
      {R"({"cmd":"cdrom_sector_dump","id":7,"offset":-4,"len":0})", nullptr},
      {R"({"cmd":"cdrom_sector_history","id":7,"lba":"0x10"})", nullptr},
      {R"({"cmd":"cdrom_sector_history_clear","id":7})", nullptr},
      {R"({"cmd":"cdrom_command_history","id":7,"frame_hi":5})", nullptr},
      {R"({"cmd":"cdrom_command_history_clear","id":7})", nullptr},
      {R"({"cmd":"cdrom_trace_dump","id":7,"count":2})", nullptr},
      {R"({"cmd":"cdrom_trace_clear","id":7})", nullptr},
      {R"({"cmd":"cdrom_timing_dump","id":7,"tail":4,"lba_lo":0,"lba_hi":100})", nullptr},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    // Fatal on purpose: the checks below index by key, which needs an object.
    ASSERT_TRUE(j.is_object()) << c.request;
    EXPECT_EQ(j["id"], 7) << c.request;
    EXPECT_EQ(j["ok"], c.error == nullptr) << c.request;
    if (c.error) EXPECT_EQ(j["error"], c.error) << c.request;
  }
}

// Point mode has no end address: each dispatch of the anchor is one hit, and the watch disarms
// itself once n hits are stored.
TEST_F(StateCommands, CycleWatchPointModeStoresMaxHitsThenDisarms) {
  const json armed = reply(R"({"cmd":"cyc_watch","pc":"0x80012340","n":16})");
  EXPECT_EQ(armed["anchor"], "0x80012340");
  // The watch works on the physical address, with the segment bits removed: 0x80012340 becomes
  // 0x00012340. Entries report their pc in that form too.
  EXPECT_EQ(armed["anchor_phys"], "0x00012340");
  EXPECT_EQ(armed["region"], 0);
  ASSERT_NE(g_dispatch_watch_armed, 0u);
  dispatch(&ctx_, 0x80012340);
  fntrace_record(&ctx_, 0x80012340);  // the same dispatch reported twice counts once
  // Odd values of i hit the anchor, giving 20 more matches after the first one. The 16th hit comes
  // at i = 29, so the matches at 31 to 39 arrive after the watch has disarmed and must not be
  // stored.
  for (int i = 0; i < 40; ++i) dispatch(&ctx_, i % 2 ? 0x80012340 : 0x80099990);
  const json dump = reply(R"({"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(dump["hits"], 16);
  EXPECT_EQ(dump["armed"], 0);
  ASSERT_EQ(dump["entries"].size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(dump["entries"][i]["hit_index"], i);
    EXPECT_EQ(dump["entries"][i]["pc"], "0x00012340");
  }
  // Point mode stores the cycle count at the hit, so later entries hold larger values. Here the
  // second hit comes 20 cycles after the first.
  EXPECT_LT(dump["entries"][0]["cycles"].get<u64>(), dump["entries"][1]["cycles"].get<u64>());
  EXPECT_EQ(g_dispatch_watch_armed, 0u) << "the dispatcher stops calling in";
}

// With an end address, an entry holds the cycles elapsed from the anchor to the end, and n counts
// completed regions.
TEST_F(StateCommands, CycleWatchRegionModeMeasuresAnchorToEnd) {
  reply(R"({"cmd":"cyc_watch","pc":"0x80010000","end":"0x80010800","n":2})");
  dispatch(&ctx_, 0x80010800);  // an end outside a region is ignored
  dispatch(&ctx_, 0x80010000);
  // Neither the anchor nor the end, so it only adds time. The first region is 100 + 250 = 350
  // cycles; the 10 cycles added before the anchor was recorded are not part of it.
  dispatch(&ctx_, 0x80010400, 100);
  dispatch(&ctx_, 0x80010800, 250);
  dispatch(&ctx_, 0x80010000);
  dispatch(&ctx_, 0x80010800, 40);
  const json dump = reply(R"({"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(dump["region"], 1);
  EXPECT_EQ(dump["armed"], 0);
  ASSERT_EQ(dump["entries"].size(), 2u);
  EXPECT_EQ(dump["entries"][0]["cycles"], 350);
  EXPECT_EQ(dump["entries"][1]["cycles"], 40);
  // A region entry is stored when the end is reached, so its pc is the end address and not the
  // anchor.
  EXPECT_EQ(dump["entries"][1]["pc"], "0x00010800");
}

// The dirty-RAM break shares the cycle watch's hook, so the dispatcher
// feeds it as well while it is armed.
TEST_F(StateCommands, DispatchesReachTheDirtyRamBreak) {
  // The hit count lives for the whole run (earlier tests may have hit it).
  const u64 hits_before = reply(R"({"cmd":"dirty_break_state"})")["hits"].get<u64>();
  // The range covers 0x80050000 up to 0x80050100, so of the two dispatches below only 0x80050010
  // falls inside. That hit makes the break inactive.
  reply(R"({"cmd":"dirty_break_range","lo":"0x80050000","hi":"0x80050100"})");
  ASSERT_NE(g_dispatch_watch_armed, 0u);
  dispatch(&ctx_, 0x80040000);
  dispatch(&ctx_, 0x80050010);
  const json state = reply(R"({"cmd":"dirty_break_state"})");
  EXPECT_EQ(state["hits"].get<u64>(), hits_before + 1);
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["target"], "0x80050010");
  // The flag is shared by the users of the hook. It drops to zero here because SetUp cleared the
  // watch and the probe, and the break was the last one active.
  EXPECT_EQ(g_dispatch_watch_armed, 0u);
}

// The table covers the limits: n is held to 1..1024 and is 16 when absent, and an end below the
// anchor is ignored, which leaves the watch in point mode.
TEST_F(StateCommands, CycleWatchFieldsAndRefusal) {
  struct Case {
    const char* request;
    int max_hits, region;
  } cases[] = {
      {R"({"cmd":"cyc_watch","pc":"0x80010000","n":0})", 1, 0},
      {R"({"cmd":"cyc_watch","pc":"0x80010000","n":5000})", 1024, 0},
      {R"({"cmd":"cyc_watch","pc":"0x80010000","end":"0x80000000"})", 16, 0},
      {R"({"cmd":"cyc_watch","pc":"0x80010000","end":"0x80010010"})", 16, 1},
  };
  for (const Case& c : cases) {
    const json j = reply(c.request);
    EXPECT_EQ(j["max_hits"], c.max_hits) << c.request;
    EXPECT_EQ(j["region"], c.region) << c.request;
  }
  // The last row left a region watch armed that ends at 0x80010010. The dump after this refusal
  // must still show it, so the arguments have to be checked before any state is changed.
  EXPECT_EQ(reply(R"({"cmd":"cyc_watch","n":3})")["error"], "cyc_watch requires pc");
  const json still = reply(R"({"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(still["armed"], 1) << "a refused request leaves the watch as it was";
  EXPECT_EQ(still["end"], "0x80010010");
  request_text(R"({"cmd":"cyc_watch_clear"})");
  EXPECT_EQ(line_count(request_text(R"({"cmd":"cyc_watch_dump"})")), 2u) << "header and ]} only";
  EXPECT_EQ(reply(R"({"cmd":"cyc_watch_dump"})")["max_hits"], 16) << "clear keeps max_hits";
}

TEST_F(StateCommands, PcProbeArmsListsAndCountsHits) {
  // Ten slots with two listed addresses means that kx_intro=4 supplies eight. The listed ones
  // follow them, so 0x80012344 is slot 9. The requested n of 100 is cut to 64.
  json j = reply(R"({"cmd":"pc_probe_arm","kx_intro":4,"pcs":"0x80044580, 0x80012344","n":100})");
  EXPECT_EQ(j["n_pcs"], 10);
  EXPECT_EQ(j["sample_max"], 64);
  EXPECT_EQ(j["kx_intro"], 4);
  // Register 8 is t0 in the MIPS convention and register 4 is a0. The first hit has t0 at zero and
  // the second has it at 5, so each of the two counters gets one; last_t0 and last_mode come from
  // the second hit.
  ctx_.gpr[8] = 0;
  dispatch(&ctx_, 0x80012344);
  ctx_.gpr[8] = 5;
  ctx_.gpr[4] = 0x1234;
  dispatch(&ctx_, 0x80012344);
  const json dump = reply(R"({"cmd":"pc_probe_dump"})");
  EXPECT_EQ(dump["armed"], 1);
  ASSERT_EQ(dump["slots"].size(), 10u);
  EXPECT_EQ(dump["slots"][0]["pc"], "0x0006A608");
  const json& slot = dump["slots"][9];
  EXPECT_EQ(slot["pc"], "0x00012344");
  EXPECT_EQ(slot["count"], 2);
  EXPECT_EQ(slot["t0_zero"], 1);
  EXPECT_EQ(slot["t0_nonzero"], 1);
  EXPECT_EQ(slot["last_t0"], "0x00000005");
  EXPECT_EQ(slot["last_mode"], "0x00001234");
  EXPECT_EQ(dump["samples_n"], 2);
  EXPECT_EQ(dump["samples"].size(), 2u);

  std::string twenty;
  // Builds twenty decimal addresses with a trailing comma, starting at 2147549188 (0x80010004).
  // This checks that decimal is accepted as well as hex and that the list stops at 16 slots.
  for (int i = 1; i <= 20; ++i) twenty += std::to_string(0x80010000 + i * 4) + ",";
  EXPECT_EQ(reply(R"({"cmd":"pc_probe_arm","pcs":")" + twenty + R"("})")["n_pcs"], 16);
  // Unlike cyc_watch, a refused arm does not keep the earlier setup: sixteen slots were armed just
  // above, and the dump below shows none.
  EXPECT_EQ(reply(R"({"cmd":"pc_probe_arm"})")["ok"], false);
  const std::string cleared = request_text(R"({"cmd":"pc_probe_dump"})");
  const json empty = json::parse(cleared);
  EXPECT_EQ(empty["armed"], 0) << "a refused arm leaves the probe disarmed";
  EXPECT_EQ(empty["n_pcs"], 0);
  EXPECT_EQ(empty["samples_n"], 0);
  EXPECT_EQ(line_count(cleared), 3u);
  EXPECT_EQ(g_dispatch_watch_armed, 0u);
}

TEST_F(StateCommands, ReadTraceRangesStatsAndLimit) {
  const json stats = reply(R"({"cmd":"rtrace_stats"})");
  EXPECT_EQ(stats["ranges"], 2);
  EXPECT_EQ(stats["total"], 0);
  EXPECT_EQ(stats["capacity"], 262144);
  const std::string ranges = request_text(R"({"cmd":"rtrace_ranges"})");
  EXPECT_EQ(line_count(ranges), 5u);
  EXPECT_EQ(json::parse(ranges)["ranges"][1]["lo"], "0x1F801070");
  // Arming the same range again takes a new slot each time, with no merging. Slots 0 and 1 are the
  // defaults, so six requests fill slots 2 to 7.
  for (int i = 0; i < 6; ++i) {
    // The low bound is given through another address segment, and the reply shows it reduced to
    // the physical 0x1F801100.
    const json j = reply(R"({"cmd":"rtrace_arm","lo":"0x9F801100","hi":"0x1F801110"})");
    EXPECT_EQ(j["slot"], 2 + i);
    EXPECT_EQ(j["lo"], "0x1F801100");
  }
  // All eight slots are in use. This request also lacks lo and hi, yet the full table is what gets
  // reported, so that check comes before the argument checks.
  EXPECT_EQ(reply(R"({"cmd":"rtrace_arm"})")["error"], "max ranges reached");
  io_port_trace_init();  // back to the two defaults
}

// The memory map feeds both rings once they are armed: every port write,
// and the port reads inside a read range.
TEST_F(StateCommands, PortAccessesReachTheTraces) {
  // Trace entries take their pc and return address (register 31) from the registered CPU, so
  // recognisable values are set before any port is touched.
  CPUState cpu{};
  cpu.pc = 0x80020000;
  cpu.gpr[31] = 0x80030000;
  debug_server_set_cpu(&cpu);
  psx_write_word(0x1F801060, 0xB88);  // RAM size register
  (void)psx_read_word(0x1F801074);    // I_MASK: in a default read range
  (void)psx_read_word(0x1F801060);    // outside every read range
  const json w = reply(R"({"cmd":"mmio_dump"})");
  ASSERT_EQ(w["total"], 1);
  EXPECT_EQ(w["entries"][0]["addr"], "0x1F801060");
  EXPECT_EQ(w["entries"][0]["val"], "0x00000B88");
  EXPECT_EQ(w["entries"][0]["ra"], "0x80030000");
  EXPECT_EQ(w["entries"][0]["w"], 4);
  const json r = reply(R"({"cmd":"rtrace_dump"})");
  // Two reads were made, but the one at 0x1F801060 lies outside the ranges, so a single entry is
  // expected.
  ASSERT_EQ(r["total"], 1);
  EXPECT_EQ(r["entries"][0]["addr"], "0x1F801074");
  EXPECT_EQ(r["entries"][0]["cpu_pc"], "0x80020000");

  // A GP1 word write also lands in the GP1 ring.
  debug_media_rings_init();
  psx_write_word(0x1F801814, 0x08000001);  // display mode
  const json g = reply(R"({"cmd":"gp1_dump"})");
  ASSERT_EQ(g["total"], 1);
  EXPECT_EQ(g["entries"][0]["val"], "0x08000001");
  EXPECT_EQ(g["entries"][0]["cpu_pc"], "0x80020000");
  // The GP1 write is recorded in both rings, which makes it the second entry here after the RAM
  // size write.
  ASSERT_EQ(reply(R"({"cmd":"mmio_dump"})")["total"], 2);
  // After the clear, one write is made while armed and one while disarmed, so the total of 1
  // checked below belongs to the first.
  request_text(R"({"cmd":"mmio_clear"})");
  psx_write_word(0x1F801060, 0xB88);

  const u32 armed = g_io_trace_armed;
  g_io_trace_armed = 0;
  psx_write_word(0x1F801060, 0xB88);
  // The flag is global, so it is restored before the check to keep later tests recording.
  g_io_trace_armed = armed;
  EXPECT_EQ(reply(R"({"cmd":"mmio_dump"})")["total"], 1) << "nothing is recorded while disarmed";
}

// A ring too large for the response limit answers with what fits and says
// it was cut, instead of an empty reply.
// Reads a large reply with the parser's event interface: the top-level
// numbers and flags, the entry count and the first entry's seq, without
// building a document of a hundred thousand objects.
struct DumpSummary : nlohmann::json_sax<json> {
  std::map<std::string, u64> top;
  bool truncated = false;
  size_t entries = 0;
  // Starts at the largest value so that a reply with no seq at all cannot pass for one that begins
  // at a real sequence number.
  u64 first_seq = ~0ull;
  // Counts open objects only, not arrays. The reply object is depth 1, and an object inside its
  // entries array is depth 2.
  int depth = 0;
  std::string last_key;

  // Numbers at depth 1 are stored under the latest key. The seq is taken only while the first
  // entry is open, when entries is 1, so later entries do not overwrite it.
  bool number(u64 v) {
    if (depth == 1) top[last_key] = v;
    if (depth == 2 && last_key == "seq" && entries == 1) first_seq = v;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool v) override {
    if (depth == 1 && last_key == "truncated") truncated = v;
    return true;
  }
  bool number_integer(number_integer_t v) override { return number(u64(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Reaching depth 2 means a new entry has opened. The count goes up at the start of the object,
    // so it is already 1 while the first entry's fields are read.
    if (++depth == 2) ++entries;
    return true;
  }
  bool key(string_t& k) override {
    last_key = k;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse and makes sax_parse return false, which the caller asserts on.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Overfills the write ring by ten entries, so sequence numbers 0 to 9 are overwritten and 10 is
// the oldest left: the total is 262154 with 262144 available.
TEST_F(StateCommands, FullPortRingsAreCutBelowTheReplyLimit) {
  for (u32 i = 0; i < 262144 + 10; ++i) debug_server_trace_mmio_write(0x1F801814, i, 4);
  const std::string text = request_text(R"({"cmd":"mmio_dump","count":262144})");
  EXPECT_LT(text.size(), kDebugReplyCap);
  DumpSummary sum;
  ASSERT_TRUE(json::sax_parse(text, &sum)) << "the cut reply is still JSON";
  EXPECT_TRUE(sum.truncated);
  EXPECT_EQ(sum.top["total"], 262154u);
  EXPECT_EQ(sum.top["available"], 262144u);
  EXPECT_GT(sum.top["emitted"], 100000u);
  EXPECT_EQ(sum.entries, sum.top["emitted"]);
  // The reply still begins at the oldest available entry, so it is the newest entries that are
  // left out when the reply is cut.
  EXPECT_EQ(sum.first_seq, 10u) << "oldest first";
  const json newest = reply(R"({"cmd":"mmio_dump","count":3,"newest":1})");
  // Sequence numbers start at 0, so the newest is total - 1 = 262153, and newest=1 lists downwards
  // from there. The small reply fits and carries no truncated field.
  EXPECT_EQ(seqs(newest["entries"]), (std::vector<u64>{262153, 262152, 262151}));
  EXPECT_FALSE(newest.contains("truncated"));
  // A count of 0 is raised to 1 rather than giving an empty list.
  EXPECT_EQ(reply(R"({"cmd":"mmio_dump","count":0})")["emitted"], 1);
}

TEST_F(StateCommands, DmaTraceDumpShowsTheNewestCountOldestFirst) {
  // Clearing restarts the numbering as well, so the totals and sequence numbers below can be
  // exact.
  dma_debug_clear_trace();
  for (int i = 0; i < 100; ++i) dma_write(0x1F8010F4, 0);  // DICR writes
  json j = reply(R"({"cmd":"dma_trace_dump","count":10})");
  EXPECT_EQ(j["total"], 100);
  EXPECT_EQ(j["oldest"], 0);
  EXPECT_EQ(seqs(j["entries"]), range(90, 100));
  EXPECT_EQ(j["entries"][0]["kind"], "write");
  // DICR is shared by the DMA channels, so the entry carries -1 instead of a channel number.
  EXPECT_EQ(j["entries"][0]["ch"], -1);
  for (int i = 100; i < 20000; ++i) dma_write(0x1F8010F4, 0);
  j = reply(R"({"cmd":"dma_trace_dump","count":20000})");
  // The ring holds 16384 entries. After 20000 writes the oldest one left is 20000 - 16384 = 3616,
  // and the requested count of 20000 is cut to what the ring holds.
  EXPECT_EQ(j["oldest"], 20000 - 16384);
  EXPECT_EQ(j["emitted"], 16384);
  EXPECT_EQ(j["entries"][0]["seq"], 3616);
  dma_debug_clear_trace();
}

TEST_F(StateCommands, CoreRingsShowTheNewestRecordsOldestFirst) {
  // The counters are process-wide. They are set to small values so that exact sequence numbers can
  // be checked, then put back at the end.
  const u64 saved_d44 = g_d44_seq, saved_sp = g_spdom_seq;
  g_d44_seq = 0;
  for (u32 i = 0; i < 40; ++i) psx_write_word(0x80079D44, i);
  json j = reply(R"({"cmd":"d44_ring"})");
  EXPECT_EQ(j["total"], 40);
  // No count is given, so the default of 32 applies: of sequence numbers 0 to 39, the last 32 are
  // 8 to 39.
  EXPECT_EQ(seqs(j["entries"]), range(8, 40));
  // Entry 31 is the newest, number 39. The loop wrote i, so the new value is 39 (0x27) and the old
  // one is 38 (0x26).
  EXPECT_EQ(j["entries"][31]["new"], "0x00000027");
  EXPECT_EQ(j["entries"][31]["old"], "0x00000026");
  g_d44_seq = 0;
  EXPECT_TRUE(reply(R"({"cmd":"d44_ring"})")["entries"].empty());
  g_spdom_seq = 3;
  // Fills three slots by hand to match the counter of 3. Asking for ten must then give only these
  // three and nothing from unused slots.
  for (u64 s = 0; s < 3; ++s) g_spdom_ring[s] = SpDomEntry{s, 100 + s, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(seqs(reply(R"({"cmd":"sp_ring","count":10})")["entries"]), range(0, 3));
  g_d44_seq = saved_d44;
  g_spdom_seq = saved_sp;
}

TEST_F(StateCommands, InterruptViewsWithoutACpuAndWithNothingEnabled) {
  debug_server_set_cpu(nullptr);
  const json irq = reply(R"({"cmd":"irq_state"})");
  EXPECT_EQ(irq["cop0_sr"], "0x00000000");
  EXPECT_EQ(irq["IEc"], 0);
  EXPECT_EQ(irq["BEV"], 0);
  CPUState cpu{};
  // COP0 register 12 is the status register. The value sets bit 0 (IEc), bit 10 (IM2) and bit 22
  // (BEV), the three flags checked below.
  cpu.cop0[12] = 0x00400401;
  debug_server_set_cpu(&cpu);
  const json on = reply(R"({"cmd":"irq_state"})");
  EXPECT_EQ(on["IEc"], 1);
  EXPECT_EQ(on["IM2"], 1);
  EXPECT_EQ(on["BEV"], 1);
  const u32 mask = i_mask;
  // With every interrupt masked, no device has an event to wait for, and each reports 4294967295,
  // the largest 32-bit value. The mask is restored right after the request, before any check runs.
  i_mask = 0;
  const json next = reply(R"({"cmd":"cycles_to_next_event"})");
  i_mask = mask;
  for (const char* dev : {"timers", "cdrom", "dma", "sio"}) EXPECT_EQ(next[dev], 4294967295u) << dev;
  EXPECT_EQ(reply(R"({"cmd":"timers_state"})")["timers"].size(), 3u);
  EXPECT_EQ(reply(R"({"cmd":"dma_state"})")["channels"].size(), 7u);
}

class StateCdrom : public cdrom_fixture::CdromTest {
 protected:
  // Seeks to an LBA and starts reading, then takes n sector interrupts. The ASSERT returns from
  // this helper only, so after a timeout the calling test carries on with a recorded failure.
  void read_sectors(u32 first, int n) {
    // LBA 0 sits 150 frames (two seconds) into the disc, and the drive takes minute, second and
    // frame in BCD at 75 frames a second. For LBA 14, p is 164, which gives 00:02:14.
    const u32 p = first + 150;
    auto bcd = [](u32 v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); };
    // Command 0x02 is Setloc, which sets the target position, so it has to come before 0x06
    // (ReadN), which starts reading.
    answer(0x02, {bcd(p / 4500), bcd(p / 75 % 60), bcd(p % 75)});
    answer(0x06);
    for (int i = 0; i < n; ++i) {
      // A result of ~0ull means that no interrupt flag appeared.
      ASSERT_NE(~0ull, run_until_flag());
      run(5000);
      responses();
      ack();
    }
  }
};

TEST_F(StateCdrom, SectorHistorySelectsOneLbaByHexOrNumber) {
  mount(cdrom_fixture::image_path("state_hist", true));
  cdrom_debug_clear_sector_history();
  // Reads LBAs 14 to 17, so 16 should appear once in the cleared history. The same LBA is then
  // selected as the hex string 0x10 and as the number 16, and both must give identical entries.
  read_sectors(14, 4);
  const json hex = reply(R"({"cmd":"cdrom_sector_history","lba":"0x10"})");
  const json num = reply(R"({"cmd":"cdrom_sector_history","lba":16})");
  ASSERT_EQ(hex["emitted"], 1);
  EXPECT_EQ(hex["entries"], num["entries"]);
  EXPECT_EQ(hex["entries"][0]["lba"], 16);
  const json all = reply(R"({"cmd":"cdrom_sector_history"})");
  ASSERT_GE(all["emitted"].get<int>(), 4);
  EXPECT_GT(all["entries"][0]["seq"].get<u64>(), all["entries"][1]["seq"].get<u64>()) << "newest first";

  const json dump = reply(R"({"cmd":"cdrom_sector_dump","len":5000})");
  // A raw sector is 2352 bytes, and 2340 is what remains without the 12 sync bytes. The requested
  // 5000 must be cut to the data that exists.
  EXPECT_LE(dump["len"].get<int>(), 2340);
  EXPECT_EQ(dump["hex"].get<std::string>().size(), dump["len"].get<size_t>() * 2);
  // An offset beyond the data gives an empty dump, not an error.
  const json past = reply(R"({"cmd":"cdrom_sector_dump","offset":100000})");
  EXPECT_EQ(past["len"], 0);
  EXPECT_EQ(past["hex"], "");

  const std::string timing = request_text(R"({"cmd":"cdrom_timing_dump","tail":2})");
  EXPECT_EQ(line_count(timing), 4u) << timing;
  EXPECT_EQ(json::parse(timing)["entries"].size(), 2u);

  EXPECT_GT(reply(R"({"cmd":"cdrom_command_history"})")["emitted"].get<int>(), 0);
  reply(R"({"cmd":"cdrom_command_history_clear"})");
  const json none = reply(R"({"cmd":"cdrom_command_history"})");
  EXPECT_TRUE(none["entries"].empty());
  EXPECT_EQ(none["emitted"], 0);
}

TEST_F(StateCdrom, TraceDumpShowsTheNewestCountOldestFirst) {
  cdrom_debug_clear_trace();
  for (int i = 0; i < 70000; ++i) cdrom_read(cdrom_fixture::kPort0);
  const json j = reply(R"({"cmd":"cdrom_trace_dump","count":100})");
  EXPECT_EQ(j["total"], 70000);
  // The ring keeps 65536 entries, so after 70000 reads the oldest is number 4464. The dump of 100
  // comes from the other end, 69900 to 69999.
  EXPECT_EQ(j["oldest"], 70000 - 65536);
  EXPECT_EQ(seqs(j["entries"]), range(69900, 70000));
  EXPECT_EQ(j["entries"][0]["kind"], "read");
}

}  // namespace
