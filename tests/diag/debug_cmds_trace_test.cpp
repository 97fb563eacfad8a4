// Trace commands: restore/thread/probe and saved-register traces, the
// interpreter's logs, the function trace, unknown dispatches, BIOS calls,
// and the card and SIO traces.
#include <cstring>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/traps.h"
#include "core/xprobe.h"
#include "diag/crash_support_rings.h"
#include "input/card_data_writes.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "tests/diag/debug_trace_fixture.h"

namespace {

using namespace tracetest;

// The seq set here is provisional: push_restore replaces it with the number of the slot the record
// ends up in.
RestoreTraceEntry restore_rec(u32 kind, u32 byte_seq) {
  RestoreTraceEntry e{};
  e.seq = s_restore_trace_seq;
  e.kind = kind;
  e.byte_seq = byte_seq;
  return e;
}

// Stores a hand-made record in the restore ring. It logs a real event first, so that storage and
// counter advance the normal way, and then overwrites that event in place. This gives the test
// control of byte_seq, which the logging call does not take.
void push_restore(const RestoreTraceEntry& e) {
  debug_server_log_restore_event(e.kind, 0, 1);  // takes the ring and the slot
  // The counter has already moved past the new record, so its slot is that of the counter minus
  // one: after the first push the counter is 1 and the slot is 0.
  RestoreTraceEntry& slot = s_restore_trace[(s_restore_trace_seq - 1) % kRestoreTraceSlots];
  slot = e;
  // Copying the record also replaced its sequence number, which must agree with the slot's
  // position in the ring.
  slot.seq = s_restore_trace_seq - 1;
}

// Fixes the complete reply of each command when nothing has been recorded, including which keys
// are present. It relies on the fixture handing over empty rings.
TEST_F(TraceCmds, EmptyRingsAnswerTheirFixedShapes) {
  const json r = reply(R"({"cmd":"restore_trace","id":3})");
  EXPECT_EQ(r, json::parse(R"({"id":3,"ok":true,"total":0,"available":0,"entries":[]})"));
  EXPECT_EQ(reply(R"({"cmd":"thread_trace","id":1})"),
            json::parse(R"({"id":1,"ok":true,"total":0,"available":0,"entries":[],"emitted":0,"oldest_seq":0})"));
  const std::string probe = run(R"({"cmd":"probe_trace","id":2})");
  // Compared as raw text, since this reply is streamed and its line breaks are part of what is
  // checked; parsing would hide them.
  EXPECT_EQ(probe, "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n");
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_stats","id":1})"),
            json::parse(R"({"id":1,"ok":true,"total":0,"available":0,"capacity":262144})"));
  EXPECT_EQ(run(R"({"cmd":"sreg_trace_find","id":4,"tcb":"80001000","zero":0})"),
            "{\"id\":4,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n");
  EXPECT_EQ(reply(R"({"cmd":"dirty_block_log","id":1})"),
            json::parse(R"({"id":1,"ok":true,"total":0,"available":0,"target_lo":"0x00000000",
                            "target_hi":"0xFFFFFFFF","entries":[],"emitted":0})"));
  EXPECT_EQ(reply(R"({"cmd":"restore_trace_window","id":6})"),
            json::parse(R"({"id":6,"ok":false,"error":"missing byte_seq"})"));
}

// Logs one event of each kind, then checks the names, the captured registers and the handling of
// count.
TEST_F(TraceCmds, RestoreTraceListsAndNamesKinds) {
  // Kinds 1 to 4 have names. The values 14 and 0 have none and must give unknown instead of
  // indexing outside a name table.
  const u32 kinds[] = {1, 2, 3, 4, 14, 0};
  const char* names[] = {"restore_escape", "rfe_escape", "restore_resume", "rfe_resume", "unknown", "unknown"};
  // Register 31 is the MIPS return address. The logging call is not given it, so it must read it
  // from the attached CPU.
  cpu_.gpr[31] = 0x80011230;
  // The target carries the kind in its low digits, and only kind 2 gets a jmp of 1, so entry 1 can
  // be checked for target 0x80010002 and jmp 1 without doubt about which event it is.
  for (u32 k : kinds) debug_server_log_restore_event(k, 0x80010000 + k, k == 2 ? 1 : 2);
  const json all = reply(R"({"cmd":"restore_trace","count":100000})");
  ASSERT_EQ(all["entries"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(all["entries"][i]["name"], names[i]);
    EXPECT_EQ(all["entries"][i]["seq"], i);
  }
  EXPECT_EQ(all["entries"][1]["jmp"], 1);
  EXPECT_EQ(all["entries"][1]["target"], "0x80010002");
  EXPECT_EQ(all["entries"][1]["ra"], "0x80011230");
  // A smaller count keeps the newest events but lists them oldest first: of seq 0 to 5 the reply
  // has 4 and 5.
  const json last = reply(R"({"cmd":"restore_trace","count":2})");
  ASSERT_EQ(last["entries"].size(), 2u);
  EXPECT_EQ(last["entries"][0]["seq"], 4);
  // Zero is taken literally here and gives an empty list, whereas the saved-register dump raises
  // it to 1.
  EXPECT_TRUE(reply(R"({"cmd":"restore_trace","count":0})")["entries"].empty());
  EXPECT_EQ(reply(R"({"cmd":"restore_trace_clear","id":9})"), json::parse(R"({"id":9,"ok":true})"));
  EXPECT_EQ(reply(R"({"cmd":"restore_trace"})")["total"], 0);
}

// Fills the ring with byte numbers 0 to 29 and checks how before and after are defaulted and
// clamped.
TEST_F(TraceCmds, RestoreWindowSelectsByteSequences) {
  for (u32 b = 0; b < 30; ++b) push_restore(restore_rec(1, b));
  // Both ends of the window are inclusive. 5 - 8 stops at 0 and an after of -1 acts as 0, giving 0
  // to 5. The defaults of 8 before and 16 after turn 10 into 2 to 26, which is 25 records. A
  // before of -4 also acts as 0, and a window beyond the last record simply ends there.
  struct Case {
    const char* request;
    u32 first, count;
  } cases[] = {
      {R"({"cmd":"restore_trace_window","byte_seq":5,"before":8,"after":-1})", 0, 6},
      {R"({"cmd":"restore_trace_window","byte_seq":10})", 2, 25},
      {R"({"cmd":"restore_trace_window","byte_seq":10,"before":-4,"after":0})", 10, 1},
      {R"({"cmd":"restore_trace_window","byte_seq":29,"before":0,"after":100})", 29, 1},
  };
  for (const Case& c : cases) {
    const json r = reply(c.request);
    ASSERT_EQ(r["emitted"], c.count) << c.request;
    EXPECT_EQ(r["entries"][0]["byte_seq"], c.first) << c.request;
  }
}

// Ten events with repeating addresses let each filter pick a known subset, and the sequence
// numbers show the order of the reply.
TEST_F(TraceCmds, ThreadTraceFiltersAndOrders) {
  CPUState ctx{};
  for (u32 i = 0; i < 10; ++i)
    debug_server_log_thread_event(i == 3 ? 14 : 30, &ctx, 0x100 + (i % 3), 0x200 + (i % 2), 0x80010000 + i);
  // The first address argument cycles through 0x100, 0x101 and 0x102, so 0x101 belongs to events
  // 1, 4 and 7.
  const json tcb = reply(R"({"cmd":"thread_trace","tcb":"0x101"})");
  ASSERT_EQ(tcb["emitted"], 3);
  EXPECT_EQ(tcb["entries"][0]["seq"], 1);
  EXPECT_EQ(tcb["entries"][2]["seq"], 7);
  // With newest set, the order is reversed as well: 9, 8, 7 and not the last three in ascending
  // order.
  const json newest = reply(R"({"cmd":"thread_trace","newest":1,"count":3})");
  ASSERT_EQ(newest["emitted"], 3);
  EXPECT_EQ(newest["entries"][0]["seq"], 9);
  EXPECT_EQ(newest["entries"][2]["seq"], 7);
  // The kind is read as decimal 14, which only event 3 has. It has no name, so the event is
  // reported as unknown but still listed.
  const json kind = reply(R"({"cmd":"thread_trace","kind":"14"})");
  ASSERT_EQ(kind["emitted"], 1);
  EXPECT_EQ(kind["entries"][0]["name"], "unknown");
  EXPECT_EQ(kind["entries"][0]["target_pc"], "0x80010003");
  // Only events 8 and 9 remain from this start, so fewer than the five asked for are returned.
  const json from = reply(R"({"cmd":"thread_trace","seq_lo":"8","count":5})");
  EXPECT_EQ(from["emitted"], 2);
  EXPECT_EQ(reply(R"({"cmd":"thread_trace_clear"})")["ok"], true);
  EXPECT_EQ(reply(R"({"cmd":"thread_trace"})")["total"], 0);
}

// Writes the ring directly, as if 300 records had been logged, to check that the dump starts at
// the oldest one still held.
TEST_F(TraceCmds, ThreadContextRingKeepsTheLast256) {
  // The counter is a global that the test overwrites, so its value is kept here and put back at
  // the end.
  const u64 saved = g_thread_ctx_ring_seq;
  g_thread_ctx_ring_seq = 300;
  // With 300 records logged and 256 slots, 300 - 256 = 44 is the oldest left. Each record goes in
  // slot s % 256, so 44 to 299 fill every slot once. The operation follows the low bit of s: the
  // first, 44, is a save and the last, 299, a restore.
  for (u32 s = 44; s < 300; ++s) g_thread_ctx_ring[s % 256] = ThreadCtxEntry{s, 7, u8(s & 1), 0x100, s, 0, 0, 0, 0};
  const json r = reply(R"({"cmd":"thread_ctx_ring","count":1000})");
  EXPECT_EQ(r["total"], 300);
  EXPECT_EQ(r["available"], 256);
  ASSERT_EQ(r["entries"].size(), 256u);
  EXPECT_EQ(r["entries"][0]["seq"], 44);
  EXPECT_EQ(r["entries"][0]["op"], "save");
  EXPECT_EQ(r["entries"][255]["op"], "restore");
  // Without a count the reply is limited to 64 entries, even though 256 are available.
  EXPECT_EQ(reply(R"({"cmd":"thread_ctx_ring"})")["entries"].size(), 64u);
  g_thread_ctx_ring_seq = saved;
}

// Checks that the streamed pieces add up to one JSON object and that the text has one line per
// entry.
TEST_F(TraceCmds, ProbeTraceStreamsOneObject) {
  for (int i = 0; i < 3; ++i) debug_server_log_probe();
  const std::string text = run(R"({"cmd":"probe_trace","id":1,"count":2})");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // header, two entries, closing
  const json r = json::parse(text);
  ASSERT_EQ(r["entries"].size(), 2u);
  // Of the three probes the last two are sent, oldest first, so index 1 holds seq 2.
  EXPECT_EQ(r["entries"][1]["seq"], 2);
  reply(R"({"cmd":"probe_clear"})");
  EXPECT_EQ(reply(R"({"cmd":"probe_trace"})")["total"], 0);
}

// Builds 100 records whose sequence number, frame and, mostly, register values are the same
// number, so that a result can be traced to its record at once.
TEST_F(TraceCmds, SavedRegisterTraceDumpAndFind) {
  // Frames 0..99; every tenth record is a yield with s0 = s1 = 0.
  for (u32 i = 0; i < 100; ++i) {
    SavedRegisterTraceEntry e{};
    // The first half belongs to one tcb value and the second half to another, so seq 99 must be
    // found under 0x80002000.
    e.tcb = i < 50 ? 0x80001000 : 0x80002000;
    // This address is what the find command takes as a yield. It occurs at 5, 15, and so on up to
    // 95.
    e.func = i % 10 == 5 ? 0x800171D4 : 0x80030000 + i;
    e.s0 = e.s1 = i % 10 == 5 ? 0 : i;
    e.frame = i;
    // Stops at the first failed push, because the numbers checked below hold only if no record is
    // missing.
    ASSERT_TRUE(debug_sreg_trace_push(e));
  }
  // A count of 0 is raised to 1 rather than giving an empty list.
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_dump","count":0})")["emitted"], 1);
  const json tail = reply(R"({"cmd":"sreg_trace_dump","count":3})");
  EXPECT_EQ(tail["entries"][0]["seq"], 97);
  const json hi = reply(R"({"cmd":"sreg_trace_dump","count":2,"frame_hi":"50"})");
  EXPECT_EQ(hi["entries"][0]["seq"], 0) << "a filtered dump starts at the oldest record";
  // The tcb is read as hexadecimal even without a 0x prefix, and it is echoed with one.
  const json tcb = reply(R"({"cmd":"sreg_trace_dump","tcb":"80002000","newest":1,"count":1})");
  EXPECT_EQ(tcb["entries"][0]["seq"], 99);
  EXPECT_EQ(tcb["entries"][0]["tcb"], "0x80002000");

  // By default the search wants a yield with zero registers. From frame 20 the first is 25, and a
  // window of 2 adds two records on each side: 23 to 27, five in all.
  const json f = reply(R"({"cmd":"sreg_trace_find","frame_lo":"20","window":2})");
  EXPECT_EQ(f["found"], true);
  EXPECT_EQ(f["match_seq"], 25);
  ASSERT_EQ(f["entries"].size(), 5u);
  EXPECT_EQ(f["entries"][0]["seq"], 23);
  // With both conditions off only the frame limit remains, so the first record at frame 42
  // matches. A window of 0 means that record alone.
  const json any = reply(R"({"cmd":"sreg_trace_find","zero":0,"yield_only":0,"frame_lo":"42","window":0})");
  EXPECT_EQ(any["match_seq"], 42);
  // Searching from the newest end finds 95. The requested window of 500 is cut to 80, so the reply
  // starts at 15 and ends at the last record, 99, which makes 85 entries.
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_find","newest":1,"window":500})")["entries"].size(), 85u);
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_find","tcb":"80003000"})")["found"], false);
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_clear"})")["ok"], true);
  EXPECT_EQ(reply(R"({"cmd":"sreg_trace_stats"})")["total"], 0);
}

// Places one marker record in the instruction log and checks the filters against it, then the
// partial update of the gate and the status replies.
TEST_F(TraceCmds, InterpreterLogsAndGate) {
  g_dirty_ram_insn_log = DirtyInsnLogRecord{};
  g_dirty_ram_insn_log_seq = 0;
  // The freeze flag is shared with the function trace and may still be set by another test, so it
  // is cleared before logging.
  g_insn_log_frozen = 0;
  dirty_ram_log_marker(0x80040010, 0x80040100, 0x39);
  EXPECT_EQ(g_dirty_ram_insn_log.seq, 0u) << "seq is the count before the record";
  const json log = reply(R"({"cmd":"dirty_insn_log","pc_lo":"80040000"})");
  ASSERT_EQ(log["emitted"], 1);
  EXPECT_EQ(log["entries"][0]["transferred"], 1);
  // The marker counts as a transfer but not as a change, so this filter removes it.
  EXPECT_EQ(reply(R"({"cmd":"dirty_insn_log","changed_only":1})")["emitted"], 0);
  // The upper pc bound is exclusive: a limit equal to the marker's own address leaves it out.
  EXPECT_EQ(reply(R"({"cmd":"dirty_insn_log","pc_hi":"80040010"})")["emitted"], 0);

  reply(R"({"cmd":"dirty_insn_gate","lo":"80010000","hi":"80020000"})");
  // Sending only the lower bound must keep the upper one from the previous request.
  const json gate = reply(R"({"cmd":"dirty_insn_gate","lo":"80011000"})");
  EXPECT_EQ(gate["gate_lo"], "0x80011000");
  EXPECT_EQ(gate["gate_hi"], "0x80020000");

  const json stats = reply(R"({"cmd":"dirty_ram_stats"})");
  for (const char* k : {"dirty_bitmap_words", "text_modified_bitmap_words", "text_diverged_bitmap_words"})
    EXPECT_EQ(stats[k].size(), 16u) << k;
  EXPECT_EQ(reply(R"({"cmd":"dirty_ram_unsupported"})")["reason"].is_string(), true);
  // Sets the count back so that the marker is not listed by tests that read this log later.
  g_dirty_ram_insn_log_seq = 0;
}

// Checks the files the dump commands write: the default name, an empty log, a filled record, and
// the refusal of paths that are not plain names in the diagnostics folder.
TEST_F(TraceCmds, DumpFilesStayInTheDiagnosticsFolder) {
  g_dirty_ram_insn_log_seq = 0;
  const json none = reply(R"({"cmd":"dirty_insn_dump_file","id":2})");
  EXPECT_EQ(none, json::parse(R"({"id":2,"ok":true,"file":"dirty_insn_log.json","entries":0})"));
  // An empty log still produces a file with a valid empty array, so a reader need not handle a
  // missing file.
  EXPECT_EQ(diagtest::read_text(dir_ / "dirty_insn_log.json"), "[]\n");
  // The record's own number is 3 and the counter below is set to 4, because a record is numbered
  // with the count before it was added. The values differ from one another so that a mix-up of
  // fields would show: sp is 0x801FFF00 and the frame is 9.
  g_dirty_ram_block_log = DirtyBlockLogRecord{3, 0x80040000, 0x80010010, 1, 2, 3, 4, 0x801FFF00, 5, 6, 7, 9};
  g_dirty_ram_block_log_seq = 4;
  EXPECT_EQ(reply(R"({"cmd":"dirty_block_dump_file","path":"blk.json"})")["entries"], 1);
  const json file = json::parse(diagtest::read_text(dir_ / "blk.json"));
  EXPECT_EQ(file[0]["sp"], "0x801FFF00");
  EXPECT_EQ(file[0]["frame"], 9);
  for (const char* bad : {"../up.json", "/tmp/abs.json", "sub/x.json", ".."}) {
    const std::string req = std::string(R"({"cmd":"dirty_block_dump_file","path":")") + bad + "\"}";
    EXPECT_EQ(reply(req)["ok"], false) << bad;
  }
  // A refusal in the reply is not enough; this makes sure that no file was created next to the
  // diagnostics folder either.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "up.json"));
  g_dirty_ram_block_log = DirtyBlockLogRecord{};
  g_dirty_ram_block_log_seq = 0;
}

void dispatch(CPUState& ctx, u32 target) { fntrace_record(&ctx, target); }

// Covers the life of the trace in order: record-all, dumps in both directions, the freeze on
// address 0, the limit of the armed list, and the two ways to clear it.
TEST_F(TraceCmds, FunctionTraceArmsRecordsAndFreezes) {
  reply(R"({"cmd":"fntrace_arm_clear"})");
  reply(R"({"cmd":"fntrace_clear"})");
  g_insn_log_frozen = 0;
  EXPECT_EQ(reply(R"({"cmd":"fntrace_arm","id":1})")["error"], "missing target");
  const json all = reply(R"({"cmd":"fntrace_arm","target":"FFFFFFFF"})");
  EXPECT_EQ(all["target"], "0xFFFFFFFF");
  // Record-all is a mode of its own and takes no place in the list of armed targets, so the count
  // stays 0.
  EXPECT_EQ(all["armed"], 0);
  CPUState ctx{};
  ctx.gpr[29] = 0x801FFF00;
  // The first address is repeated at the end to show that repeated dispatches are recorded
  // separately.
  const u32 targets[] = {0x80010000, 0x80020004, 0xBFC01000, 0x80010000};
  for (u32 t : targets) dispatch(ctx, t);
  json d = reply(R"({"cmd":"fntrace_dump"})");
  ASSERT_EQ(d["emitted"], 4) << "record-all takes every dispatch";
  EXPECT_EQ(d["entries"][0]["target"], "0x80010000");  // newest first
  EXPECT_EQ(d["entries"][3]["seq"], 0);
  EXPECT_EQ(reply(R"({"cmd":"fntrace_dump","target_lo":"BFC00000"})")["emitted"], 1);
  // A seq_hi of 0 stands for no upper limit and is reported as the current total, 4. Giving a
  // sequence window also changes the order to oldest first: the first entry is 1, while the plain
  // dump above begins with the newest.
  const json win = reply(R"({"cmd":"fntrace_dump","seq_hi":"0","seq_lo":"1"})");
  EXPECT_EQ(win["seq_hi"], 4);
  EXPECT_EQ(win["entries"][0]["seq"], 1);

  // A dispatch to address 0 records itself, then nothing more is recorded.
  dispatch(ctx, 0x80000000);
  dispatch(ctx, 0x80010000);
  EXPECT_EQ(g_insn_log_frozen, 1);
  EXPECT_EQ(reply(R"({"cmd":"fntrace_dump"})")["total"], 5);
  // The flag would otherwise keep blocking the trace after this test.
  g_insn_log_frozen = 0;

  reply(R"({"cmd":"fntrace_arm_clear"})");
  // There are 33 different addresses and the 34th request repeats the first. The list holds 32, so
  // neither the address too many nor the repeated one may raise the count.
  for (u32 i = 0; i < 34; ++i) reply("{\"cmd\":\"fntrace_arm\",\"target\":" + std::to_string(0x80010000 + 4 * (i % 33)) + "}");
  const json armed = reply(R"({"cmd":"fntrace_armed"})");
  EXPECT_EQ(armed["count"], 32);
  EXPECT_EQ(armed["targets"].size(), 32u);
  // Arming target 0 empties the whole list and answers with the bare success reply.
  EXPECT_EQ(reply(R"({"cmd":"fntrace_arm","target":"0"})"), json::parse(R"({"id":0,"ok":true})"));
  EXPECT_EQ(reply(R"({"cmd":"fntrace_armed"})")["count"], 0);
  reply(R"({"cmd":"fntrace_clear"})");
  d = reply(R"({"cmd":"fntrace_dump"})");
  EXPECT_EQ(d["total"], 0);
  EXPECT_TRUE(d["entries"].empty());
}

// Asks for the summary twice to show that reading it does not change the counts.
TEST_F(TraceCmds, UnknownDispatchSummaryRebuildsFromTheRing) {
  // The ring is shared by the whole process, so it is emptied before the exact counts below and
  // again at the end.
  crash_trace_unknown_reset_for_tests();
  for (int i = 0; i < 3; ++i) psx_unknown_dispatch_record(0x80050000, 0x50000, 0, 0, 0);
  psx_unknown_dispatch_record(0x80060000, 0x60000, 0, 0, 0);
  const json first = reply(R"({"cmd":"unknown_dispatch_log"})");
  ASSERT_EQ(first["summary"].size(), 2u);
  EXPECT_EQ(first["summary"][0], json::parse(R"({"phys":"0x00050000","count":3})"));
  // The summary is rebuilt from the ring for each request. Adding to an earlier table would double
  // the first count from 3 to 6.
  const json again = reply(R"({"cmd":"unknown_dispatch_log"})");
  EXPECT_EQ(again["summary"], first["summary"]) << "the rebuilt table counts the ring window";
  EXPECT_EQ(again["unique"], 2);
  const json tail = reply(R"({"cmd":"unknown_dispatch_log","tail":2})");
  EXPECT_EQ(tail["tail"], 2);
  // The last two records are listed oldest first, so the newest one is at index 1.
  EXPECT_EQ(tail["entries"][1]["addr"], "0x80060000");
  crash_trace_unknown_reset_for_tests();
}

// Checks three separate commands: the BIOS call counts and tail, the image check, and the ring of
// HLE calls.
TEST_F(TraceCmds, BiosCallsBiosImageAndHleRing) {
  // The call counter is not reset for this test, so the total is checked relative to its value
  // before the three calls.
  const u64 before = crash_trace_bioscall_seq_get();
  psx_bioscall_record(0xB0, 5, 0x80001000, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xA0, 5, 0x80001000, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xB0, 7, 0x80001000, 0, 0, 0, 0, 0);
  // Index 5 was called in both tables, so the table filter must be applied as well to leave a
  // single row.
  const json counts = reply(R"({"cmd":"bioscall_dump","index":5,"table":"0xB0"})");
  ASSERT_EQ(counts["counts"].size(), 1u);
  EXPECT_EQ(counts["counts"][0]["table"], "0x000000B0");
  const json tail = reply(R"({"cmd":"bioscall_dump","tail":3,"index":5})");
  // Two of the last three calls have index 5; the one with index 7 is left out.
  EXPECT_EQ(tail["entries"].size(), 2u);
  EXPECT_EQ(tail["total"], before + 3);

  // The image description is a global that is altered below, so a copy is kept and put back after
  // the checks.
  const BiosImage saved = psx_bios_image;
  psx_bios_image.name = "img \"x\"";
  // Taking the expected sum from the loaded image makes the match hold whatever image is present,
  // including an empty one. Flipping one bit afterwards is enough to break it.
  psx_bios_image.expected_word_sum = memory_get_bios_checksum();
  json info = reply(R"({"cmd":"bios_info"})");
  EXPECT_EQ(info["match"], 1);
  EXPECT_EQ(info["image_id"], "img \"x\"");
  psx_bios_image.expected_word_sum ^= 1;
  EXPECT_EQ(reply(R"({"cmd":"bios_info"})")["match"], 0);
  psx_bios_image = saved;

  const json hle = reply(R"({"cmd":"hle_dump","tail":1})");
  EXPECT_EQ(hle["truncated"], 0);
  // Other tests in the same process may have filled this ring, so the empty shape is checked only
  // if nothing was recorded.
  if (psx_hle_ring_seq() == 0) {
    EXPECT_EQ(hle["start"], 0);
    EXPECT_TRUE(hle["entries"].empty());
  }
  EXPECT_TRUE(reply(R"({"cmd":"hle_dump"})")["backend"].is_string());
}

// Adds zeroed guest RAM and freshly armed SIO rings to the common fixture, so that the card and
// SIO commands have storage to record into.
class CardTraceCmds : public TraceCmds {
 protected:
  void SetUp() override {
    TraceCmds::SetUp();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    // Release has to come before arm: in the reverse order the test would run with the rings given
    // up.
    sio_debug_rings_release_for_tests();
    sio_debug_rings_arm();  // as when the debug server starts
  }
};

TEST_F(CardTraceCmds, CardTraceAndTransactions) {
  // Giving just one address bound is enough to mark the reply as filtered; 200 is the default
  // count.
  EXPECT_EQ(reply(R"({"cmd":"card_trace_dump","addr_hi":"0x100"})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"count":200,"filtered":1,"entries":[]})"));
  sio::g_port.selected_slot = 1;
  sio::diag_txn_begin();
  // Sends i and receives its complement, so rx[1] is 0xFE. The transaction keeps the first 256
  // bytes of each direction, while its byte count goes on to 300.
  for (int i = 0; i < 300; ++i) sio::diag_txn_byte(u8(i), u8(~i), false);
  sio::diag_txn_close(1);
  const json r = reply(R"({"cmd":"card_txn_dump","count":1})");
  ASSERT_EQ(r["entries"].size(), 1u);
  EXPECT_EQ(r["entries"][0]["bytes"], 300);
  EXPECT_EQ(r["entries"][0]["tx"].size(), 256u);
  EXPECT_EQ(r["entries"][0]["rx"][1], "0xFE");
  EXPECT_EQ(r["entries"][0]["end_reason"], "success");
  // The only transaction was made on slot 1. The count in the reply echoes the request, and
  // emitted tells how many entries passed the filter.
  const json none = reply(R"({"cmd":"card_txn_dump","count":1,"slot":0})");
  EXPECT_EQ(none["count"], 1);
  EXPECT_EQ(none["emitted"], 0);
}

// Goes through four recorders in one test, checking how each treats its default count, a negative
// count, a wrapped ring or a source filter.
TEST_F(CardTraceCmds, RingsWithCountsAndWindows) {
  const json im = reply(R"({"cmd":"imask_trace"})");
  s32 index = 0, total = 0;
  memory_get_imask_trace(&index, &total);
  // The mask trace is not reset by the fixture, so the empty reply can be expected only when
  // nothing has been logged.
  if (total == 0) {
    EXPECT_EQ(im["total"], 0);
    EXPECT_EQ(im["count"], 0);
    EXPECT_TRUE(im["entries"].empty());
  }
  const json ho = reply(R"({"cmd":"card_handoff","count":-3})");
  EXPECT_EQ(ho["count"], 0);
  EXPECT_TRUE(ho["entries"].empty());

  card_data_writes_reset();
  for (u32 i = 0; i < 5000; ++i) {
    // Each round arms the recorder with a byte and then presents the same byte at the next
    // address, so all 5000 rounds leave a record. With 4096 kept and 256 sent by default, the last
    // entry is number 4999.
    card_data_writes_arm(u8(i), 3, u8(i), 0);
    card_data_writes_check(0x1000 + i, i & 0xFF, 1);
  }
  const json dw = reply(R"({"cmd":"card_data_writes"})");
  EXPECT_EQ(dw["total_seq"], 5000);
  EXPECT_EQ(dw["avail"], 4096);
  ASSERT_EQ(dw["entries"].size(), 256u);
  EXPECT_EQ(dw["count"], 256);
  EXPECT_EQ(dw["entries"][255]["seq"], 4999);
  EXPECT_EQ(reply(R"({"cmd":"card_data_writes_reset"})")["ok"], true);

  const SioIrqRecord* ring = nullptr;
  u32 head = 0;
  // Byte numbers past those of any earlier run of this test (the ring keeps
  // them), so the window below sees only these eight.
  const u32 base = sio_get_irq_ring(&ring, &head) * 16 + 1000;
  for (u32 b = 0; b < 8; ++b) {
    sio::g_port.meta.seq = base + b;
    // Odd offsets get source 1 and even ones source 2, so each source has four of the eight
    // records.
    sio::g_port.meta.source = u8(b & 1 ? 1 : 2);
    sio::diag_irq_record(0);
  }
  (void)base;
  const json w = reply("{\"cmd\":\"sio_irq_window\",\"byte_seq\":" + std::to_string(base + 3) +
                       ",\"before\":10,\"after\":2,\"src\":1}");
  EXPECT_EQ(w["emitted"], 3);  // byte_seq base+1, base+3, base+5
  EXPECT_EQ(reply(R"({"cmd":"sio_irq_window"})")["error"], "missing byte_seq");
  const json d = reply(R"({"cmd":"sio_irq_dump","count":8,"src":2})");
  // The count picks the last eight records before the source filter is applied, so shown is 8
  // while only the four with source 2 are emitted.
  EXPECT_EQ(d["shown"], 8);
  EXPECT_EQ(d["emitted"], 4);
  EXPECT_EQ(d["entries"][0]["src"], "pad");
}

// Checks that before and count select a window ending below a given sequence number.
TEST_F(CardTraceCmds, CardManagerTraceWindow) {
  for (u32 i = 0; i < 10; ++i) {
    CardManagerTraceEntry e{};
    e.frame = i;
    // Word 23 is the one reported as s756c. Adding i lets the value identify its record.
    e.words[23] = 0x756C0000 + i;
    debug_card_mgr_trace_push(e);
  }
  // before is exclusive: three records below 5 are 2, 3 and 4, listed oldest first.
  const json r = reply(R"({"cmd":"card_mgr_trace","count":3,"before":5})");
  ASSERT_EQ(r["entries"].size(), 3u);
  EXPECT_EQ(r["entries"][0]["seq"], 2);
  EXPECT_EQ(r["entries"][2]["s756c"], "0x756C0004");
  EXPECT_EQ(reply(R"({"cmd":"card_mgr_trace","newest":1,"count":1})")["entries"][0]["seq"], 9);
  reply(R"({"cmd":"card_mgr_clear"})");
  EXPECT_EQ(reply(R"({"cmd":"card_mgr_trace"})")["total"], 0);
}

// A streamed dump that would pass the 64 MiB reply cap stops before it and
// closes its JSON with the truncated flag.
TEST_F(CardTraceCmds, StreamedDumpPastTheCapIsClosedAsTruncated) {
  // Fills the ring to its capacity so that the dump has enough entries to pass the reply cap.
  for (u32 i = 0; i < kSioIrqCap; ++i) sio::diag_irq_record(0);
  const std::string text = run(R"({"cmd":"sio_irq_dump","id":7,"count":1048576})");
  EXPECT_LE(text.size(), kDebugReplyCap);
  const json r = json::parse(text, nullptr, false);
  // The end of the text is printed on failure, because that is where a cut-off reply would be
  // malformed.
  ASSERT_FALSE(r.is_discarded()) << text.substr(text.size() - 200);
  EXPECT_EQ(r["truncated"], true);
  // The emitted number is written after the entries and must count those actually sent, not those
  // asked for.
  EXPECT_EQ(r["entries"].size(), r["emitted"].get<size_t>());
  // A lower bound guards against a dump that stops far too early yet still closes its JSON
  // properly.
  EXPECT_GT(r["emitted"].get<size_t>(), 100000u);
  // A reply that fits must leave the flag out altogether, not send it as false.
  EXPECT_EQ(reply(R"({"cmd":"sio_irq_dump","count":5})").contains("truncated"), false);
}

}  // namespace
