// Watch-family debug commands: CD-ROM reads, byte watchpoints, the write
// traces fed through the memory map, call focus and the freeze check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "diag/debug_trace_rings.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"
#include "diag/write_traces.h"
#include "platform/fd_writer.h"
#include "disc/cdrom.h"
#include "gtest/gtest.h"
#include "render_gl/speed_control.h"

namespace {

using nlohmann::json;

// Runs one command and returns its answer as JSON. The text is built from pointer and length, so
// it does not rely on a terminator, and it is copied before parsing, so the result does not depend
// on the response buffer.
json reply(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  // The third argument turns exceptions off. Bad text comes back as a discarded value, which the
  // next line reports as a non-fatal failure with at most 400 characters of the answer.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << request << " -> not JSON: " << text.substr(0, 400);
  return j;
}

// For requests that must be refused. It checks that ok is false and returns the error text. A
// reply without an error field gives an empty string, so the caller's comparison with a message
// fails.
std::string error_of(const std::string& request) {
  const json j = reply(request);
  EXPECT_EQ(j["ok"], false) << request;
  return j.value("error", "");
}

// A server state as debug_server_init leaves it, nothing armed, and a CPU
// whose registers are recognisable.
class WatchCmds : public ::testing::Test {
 protected:
  // The traces are re-initialised and disarmed before RAM is cleared and the CPU filled, so each
  // test starts with zero as the old value of main RAM and no entries left by an earlier test.
  void SetUp() override {
    debug_write_traces_init();
    write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, false);
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    std::memset(&cpu_, 0, sizeof cpu_);
    // Each register holds 0x1000 plus its own number, so a dumped value tells which register it
    // came from: a0 is register 4 and shows 0x1004, sp is 29 and shows 0x101D, ra is 31 and shows
    // 0x101F.
    for (u32 i = 0; i < 32; ++i) cpu_.gpr[i] = 0x1000 + i;
    cpu_.pc = 0x80012340;
    // Must be read before debug_server_set_cpu below, or TearDown would have no earlier pointer to
    // put back.
    saved_cpu_ = debug_cpu_ptr;
    debug_server_set_cpu(&cpu_);
    // Entries recorded during a test carry this frame number, so the expected 7 in the dumps comes
    // from here.
    s_frame_count = 7;
  }
  // Undoes the global state that SetUp and the tests change. The CPU pointer has to be put back
  // because cpu_ goes away with the fixture object.
  void TearDown() override {
    write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, false);
    debug_write_traces_init();  // empty rings for whoever reads them next
    debug_server_set_cpu(saved_cpu_);
    s_frame_count = 0;
    // Functions armed by the call focus test would otherwise stay armed for later tests.
    fntrace_arm_clear();
  }
  CPUState cpu_;
  CPUState* saved_cpu_ = nullptr;
};

// Pins the start state: 22 default ranges, the ring capacities and the reply's id, which is echoed
// when given (3) and is 0 when left out.
TEST_F(WatchCmds, DefaultRangesAndStatsAfterStart) {
  const json r = reply(R"({"cmd":"wtrace_ranges","id":3})");
  EXPECT_EQ(r["id"], 3);
  ASSERT_EQ(r["count"], 22);
  ASSERT_EQ(r["ranges"].size(), 22u);
  EXPECT_EQ(r["ranges"][0], json({{"slot", 0}, {"lo", "0x00079EB0"}, {"hi", "0x00079EC0"}}));
  EXPECT_EQ(r["ranges"][4]["hi"], "0x001B6830");
  EXPECT_EQ(r["ranges"][21], json({{"slot", 21}, {"lo", "0x00007260"}, {"hi", "0x00007270"}}));
  const json st = reply(R"({"cmd":"wtrace_stats"})");
  // Comparing the whole object also fails on an added or missing field, not just on a wrong value.
  // Key order does not matter.
  EXPECT_EQ(st, json::parse(R"({"id":0,"ok":true,"total":0,"capacity":262144,"oldest_seq":0,"newest_seq":0,"ranges":22})"));
  const json boot = reply(R"({"cmd":"wtrace_boot_stats"})");
  EXPECT_EQ(boot, json::parse(R"({"id":0,"ok":true,"total":0,"stored":0,"capacity":262144,"newest_seq":0,"ranges":1,"full":false})"));
  EXPECT_EQ(reply(R"({"cmd":"wtrace_trans_stats"})")["ranges"], 1);
  EXPECT_EQ(reply(R"({"cmd":"wtrace_all_stats"})")["capacity"], 4194304);
  EXPECT_EQ(reply(R"({"cmd":"call_focus_stats"})")["capacity"], 1048576);
  EXPECT_EQ(0u, write_trace_armed()) << "nothing records until a command arms it";
}

// Ranges live in a packed list of at most 64 slots. The test walks through append, the limit,
// replacing the set, deletion and an empty range.
TEST_F(WatchCmds, RangeSetEdits) {
  // Slots 0 to 21 hold the defaults, so the new range gets 22. The 0x8 segment prefix is dropped
  // on the way in: 0x80079EB0 is stored as 0x00079EB0. It repeats the range in slot 0, which is
  // allowed.
  const json add = reply(R"({"cmd":"wtrace_add","lo":"0x80079EB0","hi":"0x80079EC0"})");
  EXPECT_EQ(add["slot"], 22);
  EXPECT_EQ(add["lo"], "0x00079EB0");
  EXPECT_EQ(add["hi"], "0x00079EC0");
  EXPECT_EQ(s_wtrace_ranges[22].lo, 0x00079EB0u);
  EXPECT_EQ(error_of(R"({"cmd":"wtrace_arm","hi":"10"})"), "missing lo");
  EXPECT_EQ(error_of(R"({"cmd":"wtrace_arm","lo":"10"})"), "missing hi");
  // A bare decimal number keeps its value.
  EXPECT_EQ(reply(R"({"cmd":"wtrace_add","lo":4096,"hi":"0x2000"})")["lo"], "0x00001000");
  // Two adds succeeded above, so 24 slots are taken and the loop adds 40 more. The check inside is
  // an ASSERT because an add that took no slot would make the loop run forever.
  while (s_wtrace_range_count < 64) {
    const int before = s_wtrace_range_count;
    reply(R"({"cmd":"wtrace_add","lo":"1","hi":"2"})");
    ASSERT_EQ(s_wtrace_range_count, before + 1) << "an add below the limit takes a slot";
  }
  // The request has neither lo nor hi, yet the answer is about the limit: a full list is reported
  // ahead of missing arguments.
  EXPECT_EQ(error_of(R"({"cmd":"wtrace_add"})"), "max ranges reached");

  // wtrace_range replaces the whole set, so 64 ranges become one. The uncached 0xA0000100 is
  // reduced to 0x100, which lies below hi.
  reply(R"({"cmd":"wtrace_range","lo":"0xA0000100","hi":"0x200"})");
  ASSERT_EQ(s_wtrace_range_count, 1);
  reply(R"({"cmd":"wtrace_add","lo":"0x300","hi":"0x400"})");
  reply(R"({"cmd":"wtrace_add","lo":"0x500","hi":"0x600"})");
  // Deleting slot 0 moves the later ranges down, so a slot number is valid just until the next
  // delete: 0x300 was in slot 1 and is now in slot 0.
  EXPECT_EQ(reply(R"({"cmd":"wtrace_del","slot":0})")["ok"], true);
  const json left = reply(R"({"cmd":"wtrace_ranges"})");
  EXPECT_EQ(left["count"], 2);
  EXPECT_EQ(left["ranges"][0]["lo"], "0x00000300");
  EXPECT_EQ(left["ranges"][1]["lo"], "0x00000500");
  // Two ranges are left, so slot 2 is the first number past the end. A missing slot is refused in
  // the same way as a negative one.
  for (const char* bad : {R"({"cmd":"wtrace_del"})", R"({"cmd":"wtrace_disarm","slot":2})",
                          R"({"cmd":"wtrace_del","slot":-1})"})
    EXPECT_EQ(error_of(bad), "invalid slot") << bad;

  // Both bounds reduce to 0x1000, which makes the range empty. The command still succeeds, but it
  // leaves no ranges and the ranged trace disarmed.
  const json same = reply(R"({"cmd":"wtrace_range","lo":"0x80001000","hi":"0x00001000"})");
  EXPECT_EQ(same["ok"], true);
  EXPECT_EQ(reply(R"({"cmd":"wtrace_ranges"})")["count"], 0);
  EXPECT_EQ(0u, write_trace_armed() & kArmRanged);
}

// Eight byte watchpoints exist. A new one takes the lowest free slot, and the same address may be
// held by two slots.
TEST_F(WatchCmds, WatchSlots) {
  std::vector<int> slots;
  // The raw string stops inside the address. The loop digit completes it, giving 0x80010000 to
  // 0x80010007.
  for (u32 i = 0; i < 8; ++i)
    slots.push_back(reply(R"({"cmd":"watch","addr":"0x8001000)" + std::to_string(i) + "\"}")["slot"]);
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(error_of(R"({"cmd":"watch","addr":"0x80020000"})"), "all watchpoint slots full (max 8)");
  EXPECT_EQ(reply(R"({"cmd":"unwatch","addr":"0x80010000"})")["ok"], true);
  // Slot 0 was just freed and is used again. The address string has no 0x prefix and is still read
  // as hexadecimal.
  const json again = reply(R"({"cmd":"watch","addr":"80010005"})");
  EXPECT_EQ(again["slot"], 0);
  EXPECT_EQ(again["addr"], "0x80010005");
  // Slots 0 and 5 watch the same address: unwatch clears the lower one.
  reply(R"({"cmd":"unwatch","addr":"0x80010005"})");
  EXPECT_FALSE(s_watchpoints[0].active);
  EXPECT_TRUE(s_watchpoints[5].active);
  EXPECT_EQ(error_of(R"({"cmd":"unwatch","addr":"0x1234"})"), "watchpoint not found");
  EXPECT_EQ(error_of(R"({"cmd":"watch"})"), "missing addr");
  EXPECT_EQ(error_of(R"({"cmd":"unwatch"})"), "missing addr");
}

// A watchpoint keeps the last byte it saw. A check compares that with RAM, sends an event on a
// difference and stores the new byte, so the next check finds nothing to report.
TEST_F(WatchCmds, WatchpointCheckReportsEachChangeOnceToAClient) {
  // The byte is set before the watch command because arming takes the current value as the
  // baseline, here 0x11.
  memory_get_ram_ptr()[0x100] = 0x11;
  reply(R"({"cmd":"watch","addr":"0x80000100"})");
  memory_get_ram_ptr()[0x100] = 0x22;
  // Between begin and end the events gather in the response buffer, where the test can read them
  // although no client is connected.
  debug_server_begin_reply();
  watchpoints_check(0);  // no client: nothing happens
  // With no client the baseline stays at 0x11, so the change is still pending and the first check
  // with a client reports it.
  EXPECT_EQ(s_watchpoints[0].value, 0x11);
  watchpoints_check(1);
  watchpoints_check(1);
  debug_server_end_reply();
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  // One newline means one event from the two checks. It is an ASSERT because the parse below
  // throws if a second object follows the first.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(json::parse(text),
            json::parse(R"({"event":"watchpoint","addr":"0x80000100","old":"0x11","new":"0x22","frame":7})"));
}

// Follows guest stores from the memory map into the ranged ring. The first store happens before
// arming and leaves no entry, but its 0x55 stays in RAM and shows up later as an old value.
TEST_F(WatchCmds, RangedTraceRecordsGuestStoresOnceArmed) {
  const u32 hooks_before = g_ram_store_hooks_armed;
  psx_write_word(0x80001004, 0x55);  // not armed yet
  EXPECT_EQ(s_wtrace_seq, 0u);
  reply(R"({"cmd":"wtrace_range","lo":"0x80001000","hi":"0x80001010"})");
  // Arming raises the shared hook count by one. The test compares with the count taken at the
  // start, so it does not assume that it began at zero.
  EXPECT_EQ(g_ram_store_hooks_armed, hooks_before + 1);
  // Both values differ from cpu_.pc, so the dump shows that pc and func come from these globals
  // while cpu_pc comes from the CPU state.
  g_debug_last_store_pc = 0x80045678;
  g_debug_current_func_addr = 0x80045000;
  psx_write_word(0x80001004, 0xCAFEBABE);
  // Physical 0x100F is below hi, 0x1010, and is recorded. The next store hits 0x1010 itself and is
  // not, because hi is exclusive.
  psx_write_byte(0xA000100F, 0x77);   // last byte of the range, uncached mirror
  psx_write_half(0x80001010, 0x1234);  // just past it
  // Gives the third entry another frame than the first two, which the frame filters below depend
  // on.
  s_frame_count = 9;
  psx_write_half(0x80001000, 0xBEEF);

  const json d = reply(R"({"cmd":"wtrace_dump"})");
  ASSERT_EQ(d["total"], 3);
  ASSERT_EQ(d["emitted"], 3);
  const json& e = d["entries"][0];
  EXPECT_EQ(e["seq"], 0);
  EXPECT_EQ(e["addr"], "0x00001004");
  EXPECT_EQ(e["old"], "0x00000055");
  EXPECT_EQ(e["new"], "0xCAFEBABE");
  EXPECT_EQ(e["pc"], "0x80045678");
  EXPECT_EQ(e["func"], "0x80045000");
  EXPECT_EQ(e["cpu_pc"], "0x80012340");
  EXPECT_EQ(e["ra"], "0x0000101F");
  EXPECT_EQ(e["sp"], "0x0000101D");
  EXPECT_EQ(e["a0"], "0x00001004");
  EXPECT_EQ(e["s5"], "0x00001015");
  EXPECT_EQ(e["frame"], 7);
  EXPECT_EQ(e["w"], 4);
  // The store came from the CPU and not from a DMA channel, which is shown as -1.
  EXPECT_EQ(e["dma_ch"], -1);
  EXPECT_EQ(d["entries"][1]["addr"], "0x0000100F");
  EXPECT_EQ(d["entries"][1]["w"], 1);

  // The entries are seq 0 at 0x1004 and seq 1 at 0x100F, both in frame 7, and seq 2 at 0x1000 in
  // frame 9. A count of 0 still returns one entry. frame_hi is inclusive, so 7 keeps frame 7,
  // while addr_hi is exclusive, so 0x1004 leaves out seq 0.
  struct Case {
    const char* request;
    std::vector<int> seqs;
  } cases[] = {
      {R"({"cmd":"wtrace_dump","newest":1})", {2, 1, 0}},
      {R"({"cmd":"wtrace_dump","count":0})", {0}},
      {R"({"cmd":"wtrace_dump","frame_lo":8})", {2}},
      {R"({"cmd":"wtrace_dump","frame_hi":7})", {0, 1}},
      {R"({"cmd":"wtrace_dump","addr_lo":"0x80001008"})", {1}},
      {R"({"cmd":"wtrace_dump","addr_hi":"0x1004"})", {2}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    const json r = reply(c.request);
    for (const json& x : r["entries"]) got.push_back(x["seq"]);
    EXPECT_EQ(got, c.seqs) << c.request;
  }

  reply(R"({"cmd":"wtrace_disarm_all"})");
  EXPECT_EQ(g_ram_store_hooks_armed, hooks_before) << "stores take the quick path again";
  psx_write_word(0x80001004, 1);
  // The sequence number stays at 3: disarming stops recording but does not rewind what was
  // recorded.
  EXPECT_EQ(s_wtrace_seq, 3u);
  reply(R"({"cmd":"wtrace_clear"})");
  EXPECT_EQ(reply(R"({"cmd":"wtrace_dump"})")["entries"], json::array());
  EXPECT_EQ(reply(R"({"cmd":"wtrace_stats"})")["ranges"], 0);
}

// Ranges that overlap (or repeat) still give one entry per store.
TEST_F(WatchCmds, AStoreInOverlappingRangesIsRecordedOnce) {
  reply(R"({"cmd":"wtrace_range","lo":"0x80002000","hi":"0x80002010"})");
  reply(R"({"cmd":"wtrace_add","lo":"0x80002008","hi":"0x80002020"})");
  reply(R"({"cmd":"wtrace_add","lo":"0x80002000","hi":"0x80002010"})");
  const struct {
    const char* name;
    u32 addr;
  } stores[] = {{"first range only", 0x80002004}, {"in all three", 0x8000200C}, {"second range only", 0x80002018}};
  // Counts along with the stores, so a store recorded once per matching range would push
  // s_wtrace_seq ahead of it.
  u64 seq = 0;
  for (const auto& c : stores) {
    psx_write_word(c.addr, 0x11223344);
    EXPECT_EQ(s_wtrace_seq, ++seq) << c.name;
  }
  const json d = reply(R"({"cmd":"wtrace_dump"})");
  ASSERT_EQ(d["entries"].size(), 3u);
  EXPECT_EQ(d["entries"][1]["addr"], "0x0000200C");
  EXPECT_EQ(d["entries"][2]["addr"], "0x00002018");
}

// The same stores go to two traces that behave differently when full: the ranged ring overwrites
// its oldest entries, while the boot trace keeps the first ones and just goes on counting.
TEST_F(WatchCmds, FullStoresWrapOrOnlyCount) {
  reply(R"({"cmd":"wtrace_range","lo":"0x5000","hi":"0x5004"})");
  reply(R"({"cmd":"wtrace_boot_reset"})");
  // Three more stores than the ring holds, so seq 0, 1 and 2 are overwritten and 3 becomes the
  // oldest.
  const u32 n = kWtraceSlots + 3;
  // Each store writes its own index, so an entry's new value equals its seq. That is why the
  // second oldest entry, seq 4, must show 0x00000004.
  for (u32 i = 0; i < n; ++i) psx_write_word(0x80005000, i);
  const json st = reply(R"({"cmd":"wtrace_stats"})");
  EXPECT_EQ(st["total"], n);
  EXPECT_EQ(st["oldest_seq"], 3);
  EXPECT_EQ(st["newest_seq"], n - 1);
  const json oldest = reply(R"({"cmd":"wtrace_dump","count":2})");
  EXPECT_EQ(oldest["available"], kWtraceSlots);
  EXPECT_EQ(oldest["entries"][0]["seq"], 3);
  EXPECT_EQ(oldest["entries"][1]["new"], "0x00000004");
  const json newest = reply(R"({"cmd":"wtrace_dump","count":2,"newest":1})");
  EXPECT_EQ(newest["entries"][0]["seq"], n - 1);
  EXPECT_EQ(newest["entries"][1]["seq"], n - 2);
  const json boot = reply(R"({"cmd":"wtrace_boot_stats"})");
  EXPECT_EQ(boot["total"], n);
  EXPECT_EQ(boot["stored"], kWtraceBootSlots);
  EXPECT_EQ(boot["full"], true);
  // The newest stored boot entry is the one that filled the last slot. The stores after it appear
  // in total but have no entry.
  EXPECT_EQ(reply(R"({"cmd":"wtrace_boot_dump","newest":1,"count":1})")["entries"][0]["seq"], kWtraceBootSlots - 1);
}

// What a freeze dump writes for a ring section.
json freeze_section(void (*writer)(platform::FdWriter&, u32), u32 limit) {
  // The writer works on a file descriptor, so a temporary file catches its output and is read
  // back.
  FILE* f = std::tmpfile();
  char buf[4096];
  platform::FdWriter w(fileno(f), buf, sizeof buf);
  writer(w, limit);
  // Bytes still in buf reach the file with this flush. Without it the text read back could be cut
  // short.
  EXPECT_TRUE(w.flush());
  // The writes moved the file position to the end, so reading has to start over from the
  // beginning.
  std::rewind(f);
  std::string text;
  // c is an int so that EOF stays distinct from a byte of 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return json::parse(text);
}

TEST_F(WatchCmds, FreezeDumpSectionsHoldTheNewestEntries) {
  // With nothing recorded the section is still a valid empty array.
  EXPECT_EQ(freeze_section(debug_server_freeze_dump_wtrace_all_json, 262144), json::array());
  // The reset commands of the all-writes, boot and transition traces also arm them, so the stores
  // that follow are recorded.
  reply(R"({"cmd":"wtrace_all_reset"})");
  reply(R"({"cmd":"wtrace_range","lo":"0x6000","hi":"0x6010"})");
  for (u32 i = 0; i < 3; ++i) psx_write_word(0x80006000 + 4 * i, i + 1);
  // A limit of 2 over three entries keeps the newest two, listed oldest first: seq 1, then seq 2,
  // which holds the value 3.
  const json all = freeze_section(debug_server_freeze_dump_wtrace_all_json, 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["seq"], 1);
  EXPECT_EQ(all[1]["new"], "0x00000003");
  const json ranged = freeze_section(debug_server_freeze_dump_wtrace_json, 65536);
  ASSERT_EQ(ranged.size(), 3u);
  EXPECT_EQ(ranged[2]["addr"], "0x00006008");
  EXPECT_EQ(ranged[2]["cpu_pc"], "0x80012340");
}

// The summary folds the boot entries into one record per address, with counts, first and last
// values and the list of changes.
TEST_F(WatchCmds, BootSummaryOfOneAddress) {
  reply(R"({"cmd":"wtrace_boot_reset"})");
  EXPECT_EQ(reply(R"({"cmd":"wtrace_boot_summary"})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"stored":0,"distinct":0,"overflow":false,"entries":[]})"));
  // Four byte stores get seq 0 to 3. The first writes 0 over 0 and still counts as a write, which
  // gives 4 writes and 3 nonzero ones, the first nonzero at seq 1.
  for (u32 v : {0x00u, 0xFFu, 0xFFu, 0x10u}) psx_write_byte(0x80002000, v);
  psx_write_byte(0x80002001, 0x01);
  // addr_hi is exclusive, so 0x2001 leaves just 0x2000 in the list. The filter does not touch
  // total and stored, which still count all five stores.
  const json s = reply(R"({"cmd":"wtrace_boot_summary","addr_hi":"0x80002001"})");
  EXPECT_EQ(s["total"], 5);
  EXPECT_EQ(s["stored"], 5);
  ASSERT_EQ(s["distinct"], 1);
  const json& e = s["entries"][0];
  EXPECT_EQ(e["addr"], "0x00002000");
  EXPECT_EQ(e["writes"], 4);
  EXPECT_EQ(e["nonzero_writes"], 3);
  EXPECT_EQ(e["first_nonzero_new"], "0x000000FF");
  EXPECT_EQ(e["first_nonzero_seq"], 1);
  EXPECT_EQ(e["has_ff"], true);
  EXPECT_EQ(e["has_ffff"], false);
  // A value equal to the one before it is not listed again, so 00, FF, FF, 10 gives three
  // transitions.
  EXPECT_EQ(e["transitions"], json({"0x00000000", "0x000000FF", "0x00000010"}));
  EXPECT_EQ(e["transition_count"], 3);
  EXPECT_EQ(e["min_new"], "0x00000000");
  EXPECT_EQ(e["max_new"], "0x000000FF");
  EXPECT_EQ(e["or_new"], "0x000000FF");
  EXPECT_EQ(e["first_seq"], 0);
  EXPECT_EQ(e["last_seq"], 3);
  EXPECT_EQ(e["last_new"], "0x00000010");

  // Two addresses were written, but there is room for one. The second is dropped and overflow says
  // so.
  const json one = reply(R"({"cmd":"wtrace_boot_summary","max_addrs":1})");
  EXPECT_EQ(one["distinct"], 1);
  EXPECT_EQ(one["overflow"], true);
  const json d = reply(R"({"cmd":"wtrace_boot_dump","newest":1,"count":2})");
  ASSERT_EQ(d["emitted"], 2);
  EXPECT_EQ(d["entries"][0]["addr"], "0x00002001");
  // Boot entries are smaller than ranged ones and carry no saved registers such as s0.
  EXPECT_FALSE(d["entries"][0].contains("s0"));
  reply(R"({"cmd":"wtrace_boot_reset"})");
  EXPECT_EQ(reply(R"({"cmd":"wtrace_boot_stats"})")["total"], 0);
}

// Sends the same stores to both traces. The all-writes trace takes the four of them, while the
// transition trace takes two, 0 to 5 and 5 to 6.
TEST_F(WatchCmds, AllWritesAndTransitions) {
  reply(R"({"cmd":"wtrace_all_reset"})");
  reply(R"({"cmd":"wtrace_trans_reset"})");
  psx_write_word(0x80003000, 5);
  psx_write_word(0x80003000, 5);        // no change: not a transition
  // Shown with its full address in the all-writes dump, unlike main RAM, which is shown without
  // its segment. It adds no transition entry.
  psx_write_word(0x1F800010, 0xABCD);  // scratchpad
  psx_write_word(0x80003000, 6);
  const json all = reply(R"({"cmd":"wtrace_all_dump"})");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["entries"][2]["addr"], "0x1F800010");
  EXPECT_EQ(all["entries"][2]["new"], "0x0000ABCD");
  EXPECT_EQ(reply(R"({"cmd":"wtrace_all_dump","count":0})")["emitted"], 1);
  EXPECT_EQ(reply(R"({"cmd":"wtrace_all_dump","newest":1,"count":1})")["entries"][0]["seq"], 3);

  const json t = reply(R"({"cmd":"wtrace_trans_dump"})");
  ASSERT_EQ(t["total"], 2);
  EXPECT_EQ(t["entries"][0]["new"], "0x00000005");
  EXPECT_EQ(t["entries"][1]["old"], "0x00000005");
  EXPECT_EQ(t["entries"][1]["s3"], "0x00001013");
  // seq_lo is accepted as decimal or hexadecimal text, and a value past the newest entry gives an
  // empty list. With newest set, seq_lo has no effect, so both entries come back.
  struct Case {
    const char* request;
    std::vector<int> seqs;
  } cases[] = {
      {R"({"cmd":"wtrace_trans_dump","seq_lo":"1"})", {1}},
      {R"({"cmd":"wtrace_trans_dump","seq_lo":"0x1"})", {1}},
      {R"({"cmd":"wtrace_trans_dump","seq_lo":"99"})", {}},
      {R"({"cmd":"wtrace_trans_dump","seq_lo":"1","newest":1})", {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    const json r = reply(c.request);
    for (const json& x : r["entries"]) got.push_back(x["seq"]);
    EXPECT_EQ(got, c.seqs) << c.request;
  }
}

// A call to an armed function is recorded along with fields read from the object that a0 points
// to.
TEST_F(WatchCmds, CallFocusFromArmedDispatch) {
  // The object a0 points to, with recognisable fields.
  u8* ram = memory_get_ram_ptr();
  const u32 obj = 0x4000;
  // The word at offset 0x30 is reported as two halves. RAM is little-endian, so the low half
  // 0xAAAA comes first as obj30_0 and 0xBBBB follows as obj30_1.
  const u32 w10 = 0x11223344, w30 = 0xBBBBAAAA;
  std::memcpy(ram + obj + 0x10, &w10, 4);
  std::memcpy(ram + obj + 0x30, &w30, 4);
  ram[obj + 0x35] = 0x35;
  ram[obj + 0xEA] = 0xEA;
  // The object is written through its RAM offset, but the guest sees it through the 0x80000000
  // segment.
  cpu_.gpr[4] = 0x80000000 | obj;
  fntrace_arm(0x80050000);
  fntrace_record(&cpu_, 0x80050000);
  fntrace_record(&cpu_, 0x80060000);  // not armed
  const json d = reply(R"({"cmd":"call_focus_dump"})");
  ASSERT_EQ(d["total"], 1);
  const json& e = d["entries"][0];
  EXPECT_EQ(e["func"], "0x80050000");
  EXPECT_EQ(e["obj"], "0x80004000");
  EXPECT_EQ(e["obj10"], "0x11223344");
  EXPECT_EQ(e["obj30_0"], 0xAAAA);
  EXPECT_EQ(e["obj30_1"], 0xBBBB);
  EXPECT_EQ(e["obj35"], 0x35);
  EXPECT_EQ(e["objea"], 0xEA);
  EXPECT_EQ(e["frame"], 7);

  s_frame_count = 100;
  // Recorded directly, without arming this address, to get a second entry with seq 1 in frame 100.
  call_focus_record(&cpu_, 0x80070000);
  // The two entries are in frames 7 and 100. frame_hi is exclusive here, unlike in wtrace_dump, so
  // 100 keeps just the first. A reversed seq window is empty and not an error.
  struct Case {
    const char* request;
    int emitted;
  } cases[] = {
      {R"({"cmd":"call_focus_dump","func":"0xFFFFFFFF"})", 0},  // the window wraps to nothing
      {R"({"cmd":"call_focus_dump","func":"0x80050000"})", 1},
      {R"({"cmd":"call_focus_dump","frame_lo":"100"})", 1},
      {R"({"cmd":"call_focus_dump","frame_lo":"0x64"})", 1},
      {R"({"cmd":"call_focus_dump","frame_hi":"100"})", 1},
      {R"({"cmd":"call_focus_dump","seq_lo":"2","seq_hi":"1"})", 0},
      {R"({"cmd":"call_focus_dump","count":1000,"newest":1})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.request)["emitted"], c.emitted) << c.request;
  // The upper bound is cut to one past the newest entry: two entries exist, so 99 becomes 2.
  EXPECT_EQ(reply(R"({"cmd":"call_focus_dump","seq_lo":"1","seq_hi":"99"})")["seq_hi"], 2);
  reply(R"({"cmd":"call_focus_reset"})");
  EXPECT_EQ(reply(R"({"cmd":"call_focus_dump"})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"available":0,"oldest":0,"seq_lo":0,"seq_hi":0,"entries":[],"emitted":0})"));
}

// Stands in for the function-entry ring. It is a global because hot_function_histogram takes a
// plain function, which cannot carry its own data.
std::vector<u32> g_funcs;
bool fake_entry(u64 seq, u32* func) {
  // Past the end there is no entry, which the reader reports with false instead of touching func.
  if (seq >= g_funcs.size()) return false;
  *func = g_funcs[seq];
  return true;
}

TEST(FreezeCheck, HotFunctionsKeepSixteenSlots) {
  HotHistogram h;
  g_funcs.clear();
  hot_function_histogram(0, 256, fake_entry, &h);
  EXPECT_EQ(h.used, 0);
  EXPECT_EQ(h.examined, 0u);
  // Seventeen functions once each: the last replaces slot 0.
  for (u32 i = 1; i <= 17; ++i) g_funcs.push_back(0x80010000 + i * 16);
  hot_function_histogram(g_funcs.size(), 256, fake_entry, &h);
  EXPECT_EQ(h.used, 16);
  EXPECT_EQ(h.slots[0].func, 0x80010000u + 17 * 16);
  // The minimum is the first function, the one that lost its slot, so min and max cover the
  // examined entries and not just the slots kept.
  EXPECT_EQ(h.min, 0x80010010u);
  EXPECT_EQ(h.max, 0x80010110u);
  // Counts sort highest first; a window of 2 sees only the last two.
  g_funcs = {5, 7, 7, 9, 9, 9};
  hot_function_histogram(g_funcs.size(), 65536, fake_entry, &h);
  ASSERT_EQ(h.used, 3);
  EXPECT_EQ(h.slots[0].func, 9u);
  EXPECT_EQ(h.slots[1].func, 7u);
  EXPECT_EQ(h.slots[2].count, 1u);
  hot_function_histogram(g_funcs.size(), 2, fake_entry, &h);
  EXPECT_EQ(h.examined, 2u);
  // Sixteen functions seen twice keep out a newcomer.
  g_funcs.clear();
  // Fills the 16 slots with 100 to 115, each counted twice. A single 999 then finds no slot with a
  // count of one to replace.
  for (u32 i = 0; i < 32; ++i) g_funcs.push_back(100 + i % 16);
  g_funcs.push_back(999);
  hot_function_histogram(g_funcs.size(), 65536, fake_entry, &h);
  for (int i = 0; i < h.used; ++i) EXPECT_NE(h.slots[i].func, 999u);
}

// With the server started, every call through the dispatcher is a
// function entry: the freeze check's hot list and the entry tail see it.
TEST_F(WatchCmds, DispatchedCallsFeedTheFunctionEntryRing) {
  debug_trace_rings_init();
  debug_trace_rings_reset_for_tests();
  // Calls reach the ring while the server is live, so without this the counts below would say
  // nothing about the dispatcher.
  ASSERT_NE(g_debug_server_live, 0u);
  s_fn_filter_active = 0;
  for (u32 func : {0x80010000u, 0x80020000u, 0x80020000u}) fntrace_record(&cpu_, func);
  const json h = reply(R"({"cmd":"freeze_check","window":16})");
  EXPECT_EQ(h["fn_entry_total"], 3);
  ASSERT_EQ(h["hist"].size(), 2u);
  EXPECT_EQ(h["recent_func_min"], "0x80010000");
  EXPECT_EQ(h["recent_func_max"], "0x80020000");
  const json tail = reply(R"({"cmd":"fn_entry_tail","count":1})");
  ASSERT_EQ(tail["entries"].size(), 1u);
  EXPECT_EQ(tail["entries"][0]["func"], "0x80020000");
  EXPECT_EQ(tail["entries"][0]["ra"], "0x0000101F");
  EXPECT_EQ(tail["entries"][0]["a0"], "0x00001004");
  EXPECT_EQ(tail["entries"][0]["frame"], 7);
  // The function-trace filter keeps calls outside its window out.
  s_fn_filter_lo = 0x80020000u;
  s_fn_filter_hi = 0x80030000u;
  s_fn_filter_active = 1;
  // 0x80010000 lies below the window and is dropped, while 0x80028000 lies inside it, so the total
  // goes from 3 to 4.
  fntrace_record(&cpu_, 0x80010000u);
  fntrace_record(&cpu_, 0x80028000u);
  EXPECT_EQ(reply(R"({"cmd":"freeze_check","window":16})")["fn_entry_total"], 4);
  // The filter is global and TearDown does not reset it, so the test opens it to the full address
  // range again.
  s_fn_filter_active = 0;
  s_fn_filter_lo = 0;
  s_fn_filter_hi = 0xFFFFFFFFu;
  debug_trace_rings_reset_for_tests();
}

// Covers the clamping of window to 1 through 65536, the answer for an empty ring, and the freeze
// frame setting.
TEST_F(WatchCmds, FreezeCheckAndCaptureFreeze) {
  debug_trace_rings_init();
  debug_trace_rings_reset_for_tests();
  const json f = reply(R"({"cmd":"freeze_check","window":0})");
  EXPECT_EQ(f["window"], 1);
  EXPECT_EQ(f["fn_entry_total"], 0);
  EXPECT_EQ(f["recent_total"], 0);
  EXPECT_EQ(f["recent_func_min"], "0x00000000");
  EXPECT_EQ(f["hist"], json::array());
  EXPECT_EQ(f["frame_count"], 7);
  EXPECT_EQ(f["paused"], 0);
  EXPECT_EQ(reply(R"({"cmd":"freeze_check","window":100000})")["window"], 65536);
  // The function-entry ring feeds the histogram.
  for (u32 func : {0x80010000u, 0x80020000u, 0x80020000u}) {
    // Pushes records straight into the ring, so this part does not depend on the dispatcher or its
    // filter.
    FunctionEntryRecord rec{};
    rec.func = func;
    ASSERT_TRUE(debug_fn_entry_push(rec));
  }
  const json h = reply(R"({"cmd":"freeze_check","window":16})");
  EXPECT_EQ(h["fn_entry_total"], 3);
  ASSERT_EQ(h["hist"].size(), 2u);
  EXPECT_EQ(h["recent_func_max"], "0x80020000");
  debug_trace_rings_reset_for_tests();

  // The rows run in order and share the stored freeze frame. The first sets 10 at frame 5, so
  // nothing is frozen yet. The next two leave it alone and are frozen at 10 and 11. Zero or a
  // negative number turns it off, which is also how the test leaves it.
  struct Case {
    const char* request;
    u64 frame;
    u32 freeze_frame;
    int frozen;
  } cases[] = {
      {R"({"cmd":"capture_freeze","frame":10})", 5, 10, 0},
      {R"({"cmd":"capture_freeze"})", 10, 10, 1},
      {R"({"cmd":"capture_freeze"})", 11, 10, 1},
      {R"({"cmd":"capture_freeze","frame":0})", 11, 0, 0},
      {R"({"cmd":"capture_freeze","frame":-3})", 11, 0, 0},
  };
  for (const Case& c : cases) {
    s_frame_count = c.frame;
    const json r = reply(c.request);
    EXPECT_EQ(r["freeze_frame"], c.freeze_frame) << c.request;
    EXPECT_EQ(r["cur_frame"], c.frame) << c.request;
    EXPECT_EQ(r["frozen"], c.frozen) << c.request << " at " << c.frame;
  }
}

TEST_F(WatchCmds, CdromAndLoadSwitches) {
  // The rate and the turbo switch are global, so both are read first and put back after use.
  const int rate = cdrom_get_instant_rate();
  // 10000 is cut to 4096. The request without n changes nothing and reports the current rate.
  EXPECT_EQ(reply(R"({"cmd":"cdrom_instant_rate","n":10000})")["instant_max_per_frame"], 4096);
  EXPECT_EQ(reply(R"({"cmd":"cdrom_instant_rate"})")["instant_max_per_frame"], 4096);
  cdrom_set_instant_rate(rate);
  const int turbo = g_turbo_loads_enabled;
  // Values other than 0 and 1 are ignored, and the answer gives the unchanged setting.
  for (const char* r : {R"({"cmd":"turbo_loads","n":2})", R"({"cmd":"turbo_loads","n":-5})"})
    EXPECT_EQ(reply(r)["enabled"], turbo) << r;
  EXPECT_EQ(reply(R"({"cmd":"turbo_loads","n":1})")["enabled"], 1);
  g_turbo_loads_enabled = turbo;
  EXPECT_EQ(reply(R"({"cmd":"cd_overwrite"})"),
            json::parse(R"({"id":0,"ok":true,"overwrites":0,"first":{"prev_int":0,"new_int":0,"frame":0},)"
                        R"("last":{"prev_int":0,"new_int":0,"frame":0}})"));
  const json none = reply(R"({"cmd":"cd_read_log","lba_lo":100,"lba_hi":50})");
  EXPECT_EQ(none["entries"], json::array());
  EXPECT_EQ(reply(R"({"cmd":"cd_read_log","tail":0})")["count"], 0);
  // A count of 0 may still return one burst. The check is an upper bound because the log may be
  // empty or hold earlier entries.
  EXPECT_LE(reply(R"({"cmd":"cdrom_bursts","count":0})")["bursts"].size(), 1u);
  EXPECT_LE(reply(R"({"cmd":"load_transitions","count":1000})")["edges"].size(), 512u);
}

// Every command of the family, valid and refused, answers one JSON object.
TEST_F(WatchCmds, EveryReplyParses) {
  // The requests share state and run in this order, so the dumps after an arming or reset command
  // have entries to print. Malformed numbers, negative counts and oversized limits are mixed in.
  const char* requests[] = {
      R"({"cmd":"cd_read_log","id":1})",
      R"({"cmd":"cd_read_log","tail":-1,"max_entries":2})",
      R"({"cmd":"cdrom_instant_rate","n":0})",
      R"({"cmd":"cd_overwrite"})",
      R"({"cmd":"cdrom_bursts","count":500})",
      R"({"cmd":"cdrom_timing"})",
      R"({"cmd":"cdrom_timing","reset":1})",
      R"({"cmd":"turbo_loads"})",
      R"({"cmd":"turbo_audio_sink","n":7})",
      R"({"cmd":"load_transitions"})",
      R"({"cmd":"watch","addr":"0x1F801070"})",
      R"({"cmd":"watch"})",
      R"({"cmd":"unwatch","addr":"zz"})",
      R"({"cmd":"wtrace_arm","lo":"0x100","hi":"0x200"})",
      R"({"cmd":"wtrace_arm","lo":"0x100"})",
      R"({"cmd":"wtrace_disarm","slot":99})",
      R"({"cmd":"wtrace_disarm","slot":0})",
      R"({"cmd":"wtrace_range","lo":"0x80000000","hi":"0x80200000"})",
      R"({"cmd":"wtrace_range"})",
      R"({"cmd":"wtrace_ranges"})",
      R"({"cmd":"wtrace_dump","count":5000,"frame_lo":"x"})",
      R"({"cmd":"wtrace_stats"})",
      R"({"cmd":"wtrace_reset"})",
      R"({"cmd":"wtrace_clear"})",
      R"({"cmd":"wtrace_boot_reset"})",
      R"({"cmd":"wtrace_boot_dump","count":-4})",
      R"({"cmd":"wtrace_boot_summary","max_addrs":99999})",
      R"({"cmd":"wtrace_boot_stats"})",
      R"({"cmd":"wtrace_all_reset"})",
      R"({"cmd":"wtrace_all_dump","addr_lo":"0x1F800000"})",
      R"({"cmd":"wtrace_all_stats"})",
      R"({"cmd":"wtrace_trans_reset"})",
      R"({"cmd":"wtrace_trans_dump","seq_lo":"junk"})",
      R"({"cmd":"wtrace_trans_stats"})",
      R"({"cmd":"call_focus_dump","func_lo":"0x80000000","func_hi":"0x80100000"})",
      R"({"cmd":"call_focus_stats"})",
      R"({"cmd":"call_focus_reset"})",
      R"({"cmd":"freeze_check","window":-1})",
      R"({"cmd":"capture_freeze","frame":"0x20"})",
      R"({"cmd":"wtrace_disarm_all"})",
      R"({"cmd":"wtrace_add","lo":"1","hi":"2"})",
      R"({"cmd":"wtrace_del"})",
  };
  for (const char* r : requests) {
    // Address 0x100 lies in both ranges armed above, 0x100 to 0x200 and the whole of RAM, so dumps
    // are checked with entries in them.
    psx_write_word(0x80000100, 0x1234);  // something for the armed traces
    const json j = reply(r);
    ASSERT_TRUE(j.is_object()) << r;
    // Looks for the presence of ok and not its value, since refused requests must also answer in
    // this form.
    EXPECT_TRUE(j.contains("ok")) << r;
  }
}

}  // namespace
