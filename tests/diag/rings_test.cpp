// The diagnostic rings: event ring, latency ring, parity and device traces,
// the starvation ring's empty answers and the crash-support BIOS-call log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "diag/crash_support_rings.h"
#include "diag/device_trace.h"
#include "diag/event_ring.h"
#include "diag/latency_ring.h"
#include "diag/parity_trace.h"
#include "diag/trace_commands.h"
#include "platform/file_util.h"
#include "tests/diag/diag_files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using diagtest::fresh_dir;

namespace {


// Clears the batch count together with the cycle count, so a stamp that adds batched cycles to the
// total still comes out as exactly c.
void set_cycle(u64 c) {
  psx_cycle_count = c;
  g_psx_cyc_batch = 0;
}

}  // namespace

TEST(EventRing, WrapsAndDumpsTheNewestRecordsInOrder) {
  event_ring_clear();
  fs::path dir = fresh_dir("event_ring_wrap");
  char buf[1024];
  ASSERT_EQ(event_ring_dump_file((dir / "empty.json").c_str()), 0);
  std::string empty;
  platform::read_text_file_capped(dir / "empty.json", 1 << 20, empty);
  EXPECT_EQ(empty, "[]\n");
  event_ring_dump_json(buf, sizeof buf, 10);
  EXPECT_EQ(std::string(buf), "{\"total\":0,\"events\":[]}");

  // The ring holds 65536 records, so 70000 of them push out the oldest 4464: sequence numbers 4464
  // to 69999 remain. The detail is the low byte of i, and the kinds run from 1 to 11.
  for (u32 i = 0; i < 70000; ++i) event_ring_record_aux(1 + i % 11, i & 0xFF, i);
  ASSERT_EQ(event_ring_dump_file((dir / "ring.json").c_str()), 65536);
  std::string text;
  platform::read_text_file_capped(dir / "ring.json", 64u << 20, text);
  json j = json::parse(text);
  ASSERT_EQ(j.size(), 65536u);
  EXPECT_EQ(j.front()["seq"], 4464);
  EXPECT_EQ(j.back()["seq"], 69999);
  // Checks the order across the wrap point. A dump that walked the slots from index 0 would jump
  // from 69999 back to 4464 partway through.
  for (size_t k = 1; k < j.size(); ++k) ASSERT_EQ(j[k]["seq"].get<u64>(), j[k - 1]["seq"].get<u64>() + 1);
  // Record 69999 has kind 1 + 69999 % 11 = 7; translated code is the mode
  // outside the interpreter.
  EXPECT_EQ(j.back()["kind"], "MODE");
  // 69999 is 0x1116F: its low byte was recorded as the detail, and the full value comes back as
  // aux below.
  EXPECT_EQ(j.back()["detail"], 0x6F);
  EXPECT_EQ(j.back()["mode"], "STATIC");
  EXPECT_EQ(j.back()["aux"], "0x0001116F");

  static char big[256 * 1024];
  // A count of 0 selects a default tail of 256 records. The total still counts the 70000 ever
  // recorded, not what the ring holds.
  event_ring_dump_json(big, sizeof big, 0);
  json tail = json::parse(big);
  EXPECT_EQ(tail["total"], 70000);
  ASSERT_EQ(tail["events"].size(), 256u);
  EXPECT_EQ(tail["events"].back()["seq"], 69999);
  event_ring_clear();
}

TEST(EventRing, KindAndModeNames) {
  struct Row { int kind; const char* name; };
  // Kinds 11 and -1 lie just outside the named range and must fall back to a name instead of
  // indexing past a table. Kind 11 does reach the ring in the test above.
  for (Row r : {Row{0, "NONE"}, Row{1, "IRQ_DELIVER"}, Row{2, "IRQ_GATE"}, Row{7, "MODE"},
                Row{10, "DEQ"}, Row{11, "NONE"}, Row{-1, "NONE"}})
    EXPECT_STREQ(event_ring_kind_name(r.kind), r.name) << r.kind;
  EXPECT_STREQ(event_ring_mode_name(0), "UNKNOWN");
  EXPECT_STREQ(event_ring_mode_name(2), "NATIVE_OVERLAY");
  EXPECT_STREQ(event_ring_mode_name(3), "INTERP");
}

namespace {
// Time moves only when a test assigns this, so expected durations are exact.
u64 s_fake_now = 0;
u64 fake_counter() { return s_fake_now; }

// Replaces the ring's clock with a counter at one million ticks per second, so tick differences
// can be read directly as microseconds. Ring and clock are shared by the whole process, which is
// why both are put back after each test.
struct LatencyFixture : ::testing::Test {
  void SetUp() override {
    latency_ring_reset_for_tests();
    latency_ring_set_clock_for_tests(fake_counter, 1000000);  // one tick = 1 us
  }
  void TearDown() override {
    latency_ring_set_clock_for_tests(nullptr, 0);
    latency_ring_reset_for_tests();
  }
  // The parse throws on cut-off or malformed text, so each caller also checks that the summary is
  // complete JSON within the buffer.
  static json summary(int window) {
    char buf[2048];
    latency_ring_summary_json(buf, sizeof buf, window);
    return json::parse(buf);
  }
};
}  // namespace

TEST_F(LatencyFixture, EmptyRingReportsZeros) {
  json s = summary(240);
  EXPECT_EQ(s["backend"], "?");
  EXPECT_EQ(s["present_mode"], 1);
  EXPECT_EQ(s["frames"], 0);
  for (const char* k : {"frame_period", "input_to_swap", "swap_block", "input_to_paced"}) {
    EXPECT_EQ(s[k]["n"], 0) << k;
    EXPECT_EQ(s[k]["p95_us"], 0.0) << k;
  }
  char buf[256];
  latency_ring_dump_json(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "[]");
}

TEST_F(LatencyFixture, PercentilesAndMissingStages) {
  // Frame periods 1, 2, 3, 4 us; frame 2 never swaps.
  const u64 inputs[] = {10, 11, 13, 16, 20};
  // Frame begin stamps the input time, mark 1 comes one tick later, mark 2 on that same tick and
  // mark 3 one tick after. Frame 2 stops after mark 1, so its swap stages have no time.
  for (int f = 0; f < 5; ++f) {
    s_fake_now = inputs[f];
    latency_ring_frame_begin();
    s_fake_now += 1;
    latency_ring_mark(1);
    if (f == 2) continue;
    latency_ring_mark(2);
    s_fake_now += 1;
    latency_ring_mark(3);
  }
  latency_ring_set_backend("software-renderer-long");
  json s = summary(240);
  EXPECT_EQ(s["backend"], "software-render");  // 15 characters
  // Five frames have four gaps between them: 1, 2, 3 and 4 us. The median is the upper middle
  // value, 3, not an interpolated 2.5; the mean is 10 / 4 = 2.5.
  EXPECT_EQ(s["frame_period"]["n"], 4);
  EXPECT_EQ(s["frame_period"]["p50_us"], 3.0);
  EXPECT_EQ(s["frame_period"]["p95_us"], 4.0);
  EXPECT_EQ(s["frame_period"]["min_us"], 1.0);
  EXPECT_EQ(s["frame_period"]["mean_us"], 2.5);
  // Frame 2 is left out of the swap statistics instead of counting as zero, while its pacing mark
  // still counts below.
  EXPECT_EQ(s["swap_block"]["n"], 4);
  EXPECT_EQ(s["input_to_paced"]["n"], 5);

  char buf[4096];
  latency_ring_dump_json(buf, sizeof buf, 0);
  json d = json::parse(buf);
  ASSERT_EQ(d.size(), 5u);
  // Dumped times are relative to the input of the first dumped frame, here tick 10. The last swap
  // ends at 20 + 2 = 22, hence 12; a stage that was not reached reads -1.
  EXPECT_EQ(d[0]["input"], 0.0);
  EXPECT_EQ(d[1]["input"], 1.0);
  EXPECT_EQ(d[2]["swap_begin"], -1.0);
  EXPECT_EQ(d[2]["swap_end"], -1.0);
  EXPECT_EQ(d[4]["swap_end"], 12.0);

  char reply[32768];
  latency_command_reply(reply, sizeof reply, 7, 240, 1, 120);
  json r = json::parse(reply);
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["frames"].size(), 5u);
}

TEST_F(LatencyFixture, WindowAndDumpAfterTheRingWrapped) {
  for (int f = 0; f < 10000; ++f) {
    s_fake_now = 100 + 16 * static_cast<u64>(f);
    latency_ring_frame_begin();
  }
  // A window of 240 frames gives 240 periods, not 239, because the frame just before the window is
  // still in the ring to measure from.
  EXPECT_EQ(summary(240)["frame_period"]["n"], 240);
  EXPECT_EQ(summary(240)["frame_period"]["p50_us"], 16.0);
  static char buf[1 << 20];
  // Asking for 5000 frames yields the 4096 the ring holds. The first is then frame 5904, and its
  // input becomes the new time origin.
  latency_ring_dump_json(buf, sizeof buf, 5000);
  json d = json::parse(buf);
  ASSERT_EQ(d.size(), 4096u);
  EXPECT_EQ(d.front()["f"], 10000 - 4096);
  EXPECT_EQ(d.front()["input"], 0.0);
  EXPECT_EQ(d.front()["paced"], -1.0);
}

namespace {

// Guest words for the parity trace: 0x108 points at the current-thread slot.
u32 s_words[64];
u32 s_current_tcb = 0x2000;
// Finding the current thread takes two reads: 0x108 gives 0x100, and 0x100 gives the thread block
// address. Other addresses fold onto 64 words, so 0x80001000 lands on index 0 and 0x80001010 on
// index 4.
u32 read_word(CPUState*, u32 addr) {
  if (addr == 0x108) return 0x100;
  if (addr == 0x100) return s_current_tcb;
  return s_words[(addr / 4) % 64];
}

// The count is far above the 1501 records made at most here, so the reply is not cut short.
json parity_dump(int transitions) { return json::parse(parity_dump_reply(3, 131072, transitions)); }

// The reset has to follow the configuration and arming, since arming alone does not lift a freeze
// left by a trigger.
struct ParityFixture : ::testing::Test {
  void SetUp() override {
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    parity_trace_reset();
    s_current_tcb = 0x2000;
  }
  void TearDown() override {
    parity_trace_reset();
    parity_trace_arm(0);
  }
};

}  // namespace

TEST_F(ParityFixture, TransitionsFoldRunsOfIdenticalDispatches) {
  // The second argument differs in each of these calls and they still fold into one entry, so it
  // plays no part in deciding where a run ends.
  for (int i = 0; i < 1000; ++i) parity_trace_record(0, 0x80010000 + i, 0, 0, 0, read_word, nullptr);
  parity_trace_record(2, 0x80020000, 0, 0, 0, read_word, nullptr);  // rfe splits the runs
  for (int i = 0; i < 500; ++i) parity_trace_record(0, 0x80030000, 0, 0, 0, read_word, nullptr);
  json folded = parity_dump(1);
  EXPECT_EQ(folded["total"], 1501);
  EXPECT_EQ(folded["count"], 1501);
  ASSERT_EQ(folded["emitted"], 3);
  EXPECT_EQ(folded["entries"][0]["reps"], 1000);
  EXPECT_EQ(folded["entries"][0]["seq"], 999);  // the run's last record
  EXPECT_EQ(folded["entries"][0]["cur_tcb"], "0x00002000");
  EXPECT_EQ(folded["entries"][1]["kind"], "rfe");
  EXPECT_EQ(folded["entries"][2]["reps"], 500);
  // Without folding each record is its own entry with one repetition: 1000 + 1 + 500 = 1501.
  json plain = parity_dump(0);
  EXPECT_EQ(plain["emitted"], 1501);
  EXPECT_EQ(plain["entries"][5]["reps"], 1);
}

TEST_F(ParityFixture, WatchedThreadWritersAndTrigger) {
  const u32 watch[] = {0x80001000, 0x80001010};
  // Records thread 0x3000 alone, freezes when the fifth argument of a record equals 0x80099999,
  // and watches two words, whose contents and last writers go into each entry.
  parity_trace_config(0x3000, 0x80099999, 136, 4, watch, 2);
  s_words[(0x80001000u / 4) % 64] = 0xCAFE;
  // Another thread is current: no record, but later writes carry it.
  s_current_tcb = 0x4000;
  parity_trace_record(0, 0x80010000, 0, 0, 0, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 0u);
  set_cycle(1234);
  parity_trace_note_write(0x00001003, 1, 0x80050000);  // last byte of the word, KUSEG alias
  parity_trace_note_write(0x80001014, 0, 0x80060000);  // just past slot 1: length 0 counts as 1
  s_current_tcb = 0x3000;
  parity_trace_record(3, 0x80010004, 0x1, 0x2, 0x80099999, read_word, nullptr);
  EXPECT_EQ(parity_trace_is_frozen(), 1);
  parity_trace_record(0, 0x80010008, 0, 0, 0, read_word, nullptr);  // frozen: ignored
  json d = parity_dump(0);
  ASSERT_EQ(d["emitted"], 1);
  json e = d["entries"][0];
  EXPECT_EQ(e["kind"], "trigger");
  EXPECT_EQ(e["w"][0], "0x0000CAFE");
  EXPECT_EQ(e["wwpc"][0], "0x80050000");
  EXPECT_EQ(e["wwcy"][0], 1234);
  // The write hook gets no memory reader, so the writer's thread is the one seen by the latest
  // record call, 0x4000, even though 0x3000 is current when the entry is made.
  EXPECT_EQ(e["wwt"][0], "0x00004000");
  EXPECT_EQ(e["wwpc"][1], "0x00000000");
  // Arming again does not unfreeze; a reset does.
  EXPECT_EQ(json::parse(parity_ctl_reply(1, 0, 1))["armed"], 1);
  EXPECT_EQ(parity_trace_is_frozen(), 1);
  // The second argument asks for a reset, and -1 as the third leaves the armed state as it was.
  json ctl = json::parse(parity_ctl_reply(1, 1, -1));
  EXPECT_EQ(ctl["frozen"], 0);
  EXPECT_EQ(ctl["armed"], 1);
  EXPECT_EQ(ctl["total"], 0);
}

TEST(DeviceTrace, FiltersBySourceAndCycleWindow) {
  device_trace_arm(1);
  device_trace_reset();
  // Sources cycle through 0, 1 and 2 at cycles 100 to 109, so source 2 gets the notes at 102, 105
  // and 108.
  for (u32 i = 0; i < 10; ++i) {
    set_cycle(100 + i);
    device_trace_note(i % 3, i);
  }
  json by_src = json::parse(devtrace_dump_reply(2, 65536, 0, UINT64_MAX, 2));
  EXPECT_EQ(by_src["total"], 10);
  EXPECT_EQ(by_src["count"], 10);
  ASSERT_EQ(by_src["emitted"], 3);
  for (auto& e : by_src["events"]) EXPECT_EQ(e["src"], "cdrom");
  // Source -1 turns the source filter off. Total and count describe the ring before filtering;
  // emitted is what passed.
  json window = json::parse(devtrace_dump_reply(2, 65536, 0x65, 105, -1));
  ASSERT_EQ(window["emitted"], 4);  // cycles 101..104: cyc_hi excludes 105
  EXPECT_EQ(window["events"][0]["cycle"], 101);
  EXPECT_EQ(window["events"][3]["cycle"], 104);
  json ctl = json::parse(devtrace_ctl_reply(4, 1, 0));
  EXPECT_EQ(ctl["armed"], 0);
  EXPECT_EQ(ctl["total"], 0);
  device_trace_note(0, 0);  // disarmed: nothing
  EXPECT_EQ(device_trace_total(), 0u);
  EXPECT_STREQ(device_source_str(10), "pio");
  EXPECT_STREQ(device_source_str(11), "?");
}

TEST(StarvationRing, AnswersEmpty) {
  json j = json::parse(starv_ring_reply(9, 128, -1));
  EXPECT_EQ(j["id"], 9);
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["returned"], 0);
  EXPECT_TRUE(j["entries"].empty());
}

TEST(CrashSupportRings, BiosCallLogAndProfile) {
  crash_trace_unknown_reset_for_tests();
  // The same function number 0x3F goes to two tables, which must be counted apart: three hits for
  // 0xA0, one for 0xB0, two unique pairs.
  for (int i = 0; i < 3; ++i) psx_bioscall_record(0xA0, 0x3F, 0xBFC01000, 1, 2, 3, 4, 0x80010000);
  psx_bioscall_record(0xB0, 0x3F, 0xBFC02000, 0, 0, 0, 0, 0);
  EXPECT_EQ(crash_trace_bioscall_seq_get(), 4u);
  EXPECT_EQ(crash_trace_bioscall_hits(0xA0, 0x3F), 3u);
  EXPECT_EQ(crash_trace_bioscall_hits(0xB0, 0x3F), 1u);
  EXPECT_EQ(crash_trace_bioscall_unique_count(), 2u);
  BiosCallRecord r;
  // Records are numbered from 0, so index 3 is the fourth call, while the sequence counter already
  // stands at 4.
  crash_trace_bioscall_get(&r, 3);
  EXPECT_EQ(r.table, 0xB0u);
  EXPECT_EQ(r.seq, 3u);
  crash_trace_unknown_reset_for_tests();

  char buf[48 * 1024];
  int n = ce_profile_json(buf, sizeof buf);
  // The return value is the text length without the terminator, so equality also shows that
  // nothing was cut off.
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  json j = json::parse(buf);
  EXPECT_EQ(j["cur_frame"], 4294967295u);
  EXPECT_EQ(j["trip"]["base"], "0x0");
  EXPECT_TRUE(j["frames"].empty());
}
