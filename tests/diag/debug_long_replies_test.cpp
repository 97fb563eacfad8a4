// Replies that take more than a few milliseconds to build are built in
// steps across polls: the largest request of each such command, run the way
// the poll runs it, keeps every step short and still gives whole JSON; and a
// dump that reads a ring across polls keeps that ring still until it ends.
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_trace.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "diag/crash_support_rings.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"
#include "diag/debug_trace_rings.h"
#include "diag/event_ring.h"
#include "diag/write_traces.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/mdec.h"
#include "gtest/gtest.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "tests/diag/diag_files.h"

void io_port_trace_init();

namespace {

using nlohmann::json;

u64 thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

struct StepRun {
  std::string reply;
  int steps = 0;
  double max_step_cpu_ms = 0, total_cpu_ms = 0;
};

// Runs a request as the poll does, but every step with its time already
// spent: a step then does the least work the pacing lets it do, so the
// step count and each step's cost bound the work, not the machine's speed.
// `between` runs between two steps, as the game does between two polls.
StepRun run_in_steps(const std::string& request, const std::function<void()>& between = {}) {
  const DebugBudget spent{1};
  StepRun r;
  auto timed = [&](auto&& step) {
    const u64 cpu0 = thread_cpu_ns();
    const bool done = step();
    const double ms = double(thread_cpu_ns() - cpu0) / 1e6;
    r.max_step_cpu_ms = std::max(r.max_step_cpu_ms, ms);
    r.total_cpu_ms += ms;
    ++r.steps;
    return done;
  };
  bool done = timed([&] { return debug_server_start_request(request.c_str(), spent); });
  while (!done && r.steps < 5'000'000) {
    if (between) between();
    std::this_thread::yield();  // a helper thread may be writing a file
    done = timed([&] { return debug_server_resume_request(spent); });
  }
  size_t len = 0;
  const char* text = debug_server_response(&len);
  r.reply.assign(text, len);
  return r;
}

// The rings these tests fill, back at their start state.
void release_rings() {
  sio_debug_rings_release_for_tests();
  sio::diag_reset();
  gpu_debug_rings_release_for_tests();
  audio_trace_release_rings_for_tests();
  debug_trace_rings_reset_for_tests();
  crash_trace_unknown_reset_for_tests();
  event_ring_clear();
  fntrace_clear();
  mdec_debug_clear();
  cdrom_detail::clear_histories();
  write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, false);
  for (const char* r : {R"({"cmd":"wtrace_reset"})", R"({"cmd":"wtrace_boot_reset"})", R"({"cmd":"wtrace_all_reset"})",
                        R"({"cmd":"wtrace_trans_reset"})", R"({"cmd":"call_focus_reset"})", R"({"cmd":"mmio_clear"})",
                        R"({"cmd":"rtrace_clear"})", R"({"cmd":"fntrace_arm_clear"})"})
    debug_server_execute(r);
  write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, false);
}

// Empty rings, armed as the server's start arms them.
void fresh_rings() {
  release_rings();
  sio::g_port.seq = 0;
  sio_debug_rings_arm();
  gpu_debug_rings_arm();
  audio_trace_arm_rings();
}

class LongReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = diagtest::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::current_path(dir_);
    saved_frame_ = s_frame_count;
    s_frame_count = 0;  // the GPU ring's records are looked up by frame
    cpu_ = CPUState{};
    cpu_.gpr[29] = 0x801FFF00;
    debug_server_set_cpu(&cpu_);
    // What the server's start arms.
    debug_frame_record_alloc();
    debug_media_rings_init();
    debug_trace_rings_init();
    io_port_trace_init();
    debug_write_traces_init();
    fresh_rings();
  }
  void TearDown() override {
    release_rings();
    s_frame_count = saved_frame_;
    debug_server_set_cpu(nullptr);
    std::filesystem::current_path(old_cwd_);
  }
  std::filesystem::path dir_, old_cwd_;
  CPUState cpu_{};
  u64 saved_frame_ = 0;
};

// ---- what fills each ring

// A record with one field set (the others zero).
template <typename T, typename F>
T with(F T::*field, F value) {
  T t{};
  t.*field = value;
  return t;
}

// Bytes as the port sends them: each record carries the port's count,
// which then moves on.
void fill_sio_bytes(int n) {
  for (int i = 0; i < n; ++i) {
    sio::diag_trace_byte(u8(i), 0, 0, false);
    ++sio::g_port.seq;
  }
}
void fill_sio_irqs(int n) {
  for (int i = 0; i < n; ++i) {
    sio::g_port.meta.seq = u32(i);
    sio::g_port.meta.source = 1;
    sio::diag_irq_record(0);
  }
}
// Whole card transactions of 256 bytes: some 5 KB of reply each.
void fill_card_txns(int n) {
  for (int t = 0; t < n; ++t) {
    sio::diag_txn_begin();
    for (int i = 0; i < 256; ++i) sio::diag_txn_byte(u8(i), u8(~i), false);
    sio::diag_txn_close(1);
  }
}
void fill_gp1(int n) {
  for (int i = 0; i < n; ++i) debug_server_trace_gp1_write(u32(i));
}
void fill_gp0(int n) {
  const u32 words[4] = {0x28FFFFFF, 0x00100010, 0x00100020, 0x00200010};
  for (int i = 0; i < n; ++i) gp0_ring_record(words, 4);
}
void fill_write_traces(int n) {
  debug_server_execute(R"({"cmd":"wtrace_range","lo":"0x0","hi":"0x40000"})");
  write_trace_set_armed(kArmRanged | kArmBoot | kArmAll | kArmTrans, true);
  for (int i = 0; i < n; ++i) debug_server_trace_write_check(0x1000 + 4 * u32(i & 0xFFFF), u32(i), u32(i + 1), 4);
}
void fill_call_focus(const CPUState& cpu, int n) {
  for (int i = 0; i < n; ++i) call_focus_record(&cpu, 0x80010000 + 4 * u32(i & 255));
}

struct Row {
  const char* name;
  std::string request;
  std::function<void(CPUState&)> fill;
  int min_steps = 8;  // a reply of far fewer steps was built in one go
};

// Every command whose largest request used to be built in one poll for
// more than a few milliseconds, with its ring filled far enough for a reply
// (or a file) of a hundred steps and more.
std::vector<Row> long_reply_rows() {
  return {
      {"sio_trace", R"({"cmd":"sio_trace","id":1,"count":1048576})", [](CPUState&) { fill_sio_bytes(4000); }},
      {"sio_trace_window", R"({"cmd":"sio_trace_window","id":1,"seq":0,"before":0,"after":400000000})",
       [](CPUState&) { fill_sio_bytes(4000); }},
      {"sio_irq_dump", R"({"cmd":"sio_irq_dump","id":1,"count":1048576})", [](CPUState&) { fill_sio_irqs(4000); }},
      {"sio_irq_window", R"({"cmd":"sio_irq_window","id":1,"byte_seq":0,"before":0,"after":400000000})",
       [](CPUState&) { fill_sio_irqs(4000); }},
      {"card_txn_dump", R"({"cmd":"card_txn_dump","id":1,"count":65536})", [](CPUState&) { fill_card_txns(300); }},
      {"gp1_dump", R"({"cmd":"gp1_dump","id":1,"count":524288})", [](CPUState&) { fill_gp1(4000); }},
      {"gpu_frame_dump", R"({"cmd":"gpu_frame_dump","id":1,"frame":0,"count":65536})",
       [](CPUState&) { fill_gp0(4000); }},
      {"mmio_dump", R"({"cmd":"mmio_dump","id":1,"count":262144})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_server_trace_mmio_write(0x1F801810, i, 4);
       }},
      {"rtrace_dump", R"({"cmd":"rtrace_dump","id":1,"count":262144})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_server_trace_mmio_read(0x1F801800, i, 1);
       }},
      {"restore_trace", R"({"cmd":"restore_trace","id":1,"count":65536})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_server_log_restore_event(1, 0x80010000 + i, 0);
       }},
      {"restore_trace_window", R"({"cmd":"restore_trace_window","id":1,"byte_seq":0,"before":0,"after":400000000})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_server_log_restore_event(3, 0x80010000 + i, 0);
       }},
      {"thread_trace", R"({"cmd":"thread_trace","id":1,"count":2048})",
       [](CPUState& cpu) {
         for (u32 i = 0; i < 5000; ++i) debug_server_log_thread_event(8, &cpu, i, i + 1, 0x80010000);
       }},
      {"probe_trace", R"({"cmd":"probe_trace","id":1,"count":65536})",
       [](CPUState&) {
         for (int i = 0; i < 4000; ++i) debug_server_log_probe();
       }},
      {"sreg_trace_dump", R"({"cmd":"sreg_trace_dump","id":1,"count":4096})",
       [](CPUState&) {
         for (u32 i = 0; i < 5000; ++i) debug_sreg_trace_push(with(&SavedRegisterTraceEntry::tcb, i));
       }},
      {"card_mgr_trace", R"({"cmd":"card_mgr_trace","id":1,"count":65536})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_card_mgr_trace_push(with(&CardManagerTraceEntry::func, i));
       }},
      {"evcb_walk_dump", R"({"cmd":"evcb_walk_dump","id":1,"count":4096})",
       [](CPUState&) {
         EventCallbackSnapshot snap{};
         snap.entry_count = 32;  // the fullest snapshot: some 5 KB of reply
         for (u32 i = 0; i < 1024; ++i) debug_evcb_ring_push(snap);
       }},
      {"fn_entry_dump", R"({"cmd":"fn_entry_dump","id":1,"count":2048})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_fn_entry_push(with(&FunctionEntryRecord::func, 0x80010000 + i));
       }},
      {"fn_exit_dump", R"({"cmd":"fn_exit_dump","id":1,"count":2048})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) debug_fn_exit_push(with(&FunctionExitRecord::func, 0x80010000 + i));
       }},
      {"fntrace_dump", R"({"cmd":"fntrace_dump","id":1,"count":100000})",
       [](CPUState& cpu) {
         fntrace_arm(0x80010000);
         for (int i = 0; i < 4000; ++i) fntrace_record(&cpu, 0x80010000);
       }},
      {"unknown_dispatch_log", R"({"cmd":"unknown_dispatch_log","id":1,"tail":65536})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) psx_unknown_dispatch_record(0x80100000 + 4 * i, 0x100000 + 4 * i, 0, 0, 0);
       }},
      {"bioscall_dump", R"({"cmd":"bioscall_dump","id":1,"tail":65536})",
       [](CPUState&) {
         for (u32 i = 0; i < 4000; ++i) psx_bioscall_record(0xA0, i & 0xFF, 0, 0, 0, 0, 0, 0);
       }},
      {"mdec_trace", R"({"cmd":"mdec_trace","id":1,"count":4096,"seq_lo":"0"})",
       [](CPUState&) {
         for (int i = 0; i < 5000; ++i) mdec_debug_push_for_tests(MdecTraceEntry{});
       }},
      {"audio_events", R"({"cmd":"audio_events","id":1,"count":8192})",
       [](CPUState&) {
         for (u32 i = 0; i < 10000; ++i) audio_trace_event(7, i, i);
       }},
      // A full tap: its copy alone takes 16 steps or more.
      {"audio_wav", R"({"cmd":"audio_wav","id":1,"tap":0,"path":"long.wav"})",
       [](CPUState&) {
         std::vector<s16> frames(2 * 65536, 7);
         for (u32 i = 0; i < kAudioTapFrames / 65536; ++i) audio_trace_pcm(0, frames.data(), 65536);
       },
       16},
      {"wtrace_dump", R"({"cmd":"wtrace_dump","id":1,"count":2048})", [](CPUState&) { fill_write_traces(4000); }},
      {"wtrace_boot_dump", R"({"cmd":"wtrace_boot_dump","id":1,"count":1024})",
       [](CPUState&) { fill_write_traces(4000); }},
      {"wtrace_boot_summary", R"({"cmd":"wtrace_boot_summary","id":1,"max_addrs":1024})",
       [](CPUState&) { fill_write_traces(4000); }},
      // A window no store falls in: the whole ring is scanned for nothing.
      {"wtrace_all_dump", R"({"cmd":"wtrace_all_dump","id":1,"count":2048,"addr_lo":"0x1F000000","addr_hi":"0x1F000004"})",
       [](CPUState&) { fill_write_traces(20000); }},
      {"wtrace_trans_dump", R"({"cmd":"wtrace_trans_dump","id":1,"count":2048})",
       [](CPUState&) { fill_write_traces(4000); }},
      {"call_focus_dump", R"({"cmd":"call_focus_dump","id":1,"count":512})",
       [](CPUState& cpu) { fill_call_focus(cpu, 4000); }},
      {"cdrom_trace_dump", R"({"cmd":"cdrom_trace_dump","id":1,"count":65536})",
       [](CPUState&) {
         for (int i = 0; i < 4000; ++i) cdrom_detail::trace_push();
       }},
      {"cdrom_command_history", R"({"cmd":"cdrom_command_history","id":1,"count":8192})",
       [](CPUState&) {
         for (int i = 0; i < 8192; ++i) cdrom_detail::command_history_push();
       }},
      {"cdrom_sector_history", R"({"cmd":"cdrom_sector_history","id":1,"count":8192})",
       [](CPUState&) {
         for (int i = 0; i < 8192; ++i) cdrom_detail::sector_history_push()->bytes_len = 128;
       }},
      {"frame_fingerprint", R"({"cmd":"frame_fingerprint","id":1,"count":32768})",
       [](CPUState&) {
         for (u32 f = 0; f < 4096; ++f) debug_fingerprint_append(f, f);
       }},
      {"record_frame_dump", R"({"cmd":"record_frame_dump","id":1,"count":4000})",
       [](CPUState&) {
         debug_frame_record_reset_for_tests();
         for (u32 i = 0; i < 5000; ++i) debug_frame_record_push_for_tests(1, i, i);
       }},
      {"read_ram", R"({"cmd":"read_ram","id":1,"addr":"0x80000000","len":2097152})", [](CPUState&) {}},
      // A cheap copy, then the file written by a helper thread while the
      // reply waits at least one poll.
      {"event_ring_dump", R"({"cmd":"event_ring_dump","id":1,"path":"events.json"})",
       [](CPUState&) {
         for (int i = 0; i < 8192; ++i) event_ring_record(1, 0);
       },
       2},
  };
}

// Each step of the largest request stays short, the reply takes many steps
// and comes out whole. Built in one poll, such a reply held the game for
// up to seconds.
TEST_F(LongReplies, LargestRequestOfEachIsBuiltInShortSteps) {
  for (const Row& row : long_reply_rows()) {
    SCOPED_TRACE(row.name);
    fresh_rings();
    row.fill(cpu_);
    const StepRun r = run_in_steps(row.request);
    std::printf("%-22s %9zu bytes  %6d steps  longest step %.2f ms CPU  all %.1f ms\n", row.name, r.reply.size(),
                r.steps, r.max_step_cpu_ms, r.total_cpu_ms);
    EXPECT_GE(r.steps, row.min_steps) << "built in one go";
    // Generous: a step does 32 entries (about 0.1 ms, a few ms in a
    // sanitized build); the unstepped builds took hundreds of ms.
    EXPECT_LT(r.max_step_cpu_ms, 50.0) << "one step held the emulation thread";
    const json j = json::parse(r.reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.reply.substr(0, 300);
    EXPECT_EQ(j["ok"], true) << r.reply.substr(0, 300);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file("long.wav"));
  EXPECT_TRUE(std::filesystem::is_regular_file("events.json"));
}

struct HeldRow {
  const char* name;
  std::string request;
  std::function<void(CPUState&)> produce;  // one record, through the ring's own producer
  std::function<u64()> total;              // records the ring has taken
  const char* list;                        // the reply's list
  bool keeps_aside = false;                // records made while held join the ring when the hold ends
};

std::vector<HeldRow> held_rows() {
  auto sio_bytes = [] {  // records taken (the ring does not wrap here)
    const SioTraceRecord* r = nullptr;
    u32 index = 0;
    sio_get_trace(&r, &index);
    return u64(index);
  };
  auto sio_irqs = [] {
    const SioIrqRecord* r = nullptr;
    return u64(sio_get_irq_ring(&r, nullptr));
  };
  auto card_txns = [] {
    const SioCardTxn* r = nullptr;
    int open = 0;
    return u64(sio_get_card_txns(&r, nullptr, &open));
  };
  return {
      {"sio_trace", R"({"cmd":"sio_trace","count":1048576})", [](CPUState&) { fill_sio_bytes(1); }, sio_bytes,
       "entries", true},
      {"sio_irq_dump", R"({"cmd":"sio_irq_dump","count":1048576})", [](CPUState&) { fill_sio_irqs(1); }, sio_irqs,
       "entries", true},
      {"card_txn_dump", R"({"cmd":"card_txn_dump","count":65536})", [](CPUState&) { fill_card_txns(1); }, card_txns,
       "entries", true},
      {"gp1_dump", R"({"cmd":"gp1_dump","count":524288})", [](CPUState&) { fill_gp1(1); }, [] { return s_gp1_trace_seq; },
       "entries"},
      {"gpu_frame_dump", R"({"cmd":"gpu_frame_dump","frame":0,"count":65536})", [](CPUState&) { fill_gp0(1); },
       [] { return gpu_gp0_ring_total(); }, "entries"},
      {"mmio_dump", R"({"cmd":"mmio_dump","count":262144})",
       [](CPUState&) { debug_server_trace_mmio_write(0x1F801810, 1, 4); },
       [] {
         debug_server_execute(R"({"cmd":"mmio_dump","count":1})");
         size_t len = 0;
         return json::parse(std::string(debug_server_response(&len)))["total"].get<u64>();
       },
       "entries"},
      {"thread_trace", R"({"cmd":"thread_trace","count":2048})",
       [](CPUState& cpu) { debug_server_log_thread_event(8, &cpu, 1, 2, 0x80010000); },
       [] { return s_thread_trace_seq; }, "entries"},
      {"fn_entry_dump", R"({"cmd":"fn_entry_dump","count":2048})",
       [](CPUState& cpu) { debug_fn_entry_note(&cpu, 0x80010000); }, [] { return s_fn_entry_seq; }, "entries"},
      {"wtrace_all_dump", R"({"cmd":"wtrace_all_dump","count":2048})",
       [](CPUState&) { debug_server_trace_write_check(0x1000, 1, 2, 4); }, [] { return s_wtrace_all_seq; },
       "entries"},
      {"call_focus_dump", R"({"cmd":"call_focus_dump","count":512})",
       [](CPUState& cpu) { call_focus_record(&cpu, 0x80010000); }, [] { return s_call_focus_seq; }, "entries"},
      {"cdrom_trace_dump", R"({"cmd":"cdrom_trace_dump","count":65536})",
       [](CPUState&) { cdrom_detail::trace_push(); },
       [] {
         const CdTraceEntry* r = nullptr;
         return cdrom_debug_get_trace(&r);
       },
       "entries"},
      {"fntrace_dump", R"({"cmd":"fntrace_dump","count":100000})",
       [](CPUState& cpu) { fntrace_record(&cpu, 0x80010000); }, [] { return g_fntrace_seq; }, "entries"},
  };
}

// While a dump is built across polls, the game goes on recording between
// the polls: the ring takes none of it until the dump ends (or its client
// goes), and the reply is the one a single-poll build gives at the request.
// The serial port's rings keep what was recorded meanwhile and take it then;
// the others drop it.
TEST_F(LongReplies, AStepwiseDumpKeepsItsRingStill) {
  for (const HeldRow& row : held_rows()) {
    SCOPED_TRACE(row.name);
    fresh_rings();
    if (std::string(row.name) == "fntrace_dump") fntrace_arm(0x80010000);
    if (std::string(row.name) == "wtrace_all_dump") write_trace_set_armed(kArmAll, true);
    for (int i = 0; i < 600; ++i) row.produce(cpu_);
    const u64 before = row.total();
    ASSERT_GT(before, 0u);
    debug_server_execute(row.request.c_str());
    size_t len = 0;
    const json at_once = json::parse(std::string(debug_server_response(&len)), nullptr, false);
    ASSERT_FALSE(at_once.is_discarded());
    ASSERT_GT(at_once[row.list].size(), 64u);

    int produced = 0;
    const StepRun r = run_in_steps(row.request, [&] {
      row.produce(cpu_);
      ++produced;
    });
    EXPECT_GE(produced, 3) << "built in one go";
    const u64 after = before + (row.keeps_aside ? u64(produced) : 0);
    EXPECT_EQ(row.total(), after) << "what was recorded while the dump read the ring";
    EXPECT_EQ(json::parse(r.reply, nullptr, false), at_once);
    row.produce(cpu_);
    EXPECT_EQ(row.total(), after + 1) << "the ring stayed held after the dump";

    // A dump whose client goes away lets its ring go too.
    ASSERT_FALSE(debug_server_start_request(row.request.c_str(), DebugBudget{1}));
    ASSERT_FALSE(debug_server_resume_request(DebugBudget{1}));
    debug_server_drop_request();
    row.produce(cpu_);
    EXPECT_EQ(row.total(), after + 2) << "a dropped dump kept its ring held";
  }
}

// A dump that outlasts the serial port's waiting room: the hold gives way,
// every byte still gets its record in order, and the dump lists only the
// records that are still those it was asked for.
TEST_F(LongReplies, ASerialPortHoldThatOutlastsItsWaitingRoomGivesWay) {
  struct Case {
    int first;     // bytes routed before the second poll (one before each later poll)
    bool overrun;  // the dump's records overwritten before it reads them
  } cases[] = {{70000, false}, {1100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    fresh_rings();
    fill_sio_bytes(600);
    const std::string request = R"({"cmd":"sio_trace","count":600})";
    debug_server_execute(request.c_str());
    size_t len = 0;
    const json at_once = json::parse(std::string(debug_server_response(&len)));
    int polls = 0;
    const StepRun r = run_in_steps(request, [&] { fill_sio_bytes(polls++ == 0 ? c.first : 1); });
    ASSERT_GE(polls, 2);
    const json j = json::parse(r.reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.reply.substr(0, 300);
    if (c.overrun) {
      // The first step listed its records before they were overwritten;
      // none after it is listed as another byte.
      const json& e = j["entries"];
      EXPECT_LT(e.size(), 600u) << "records overwritten under the dump are not listed";
      for (size_t i = 0; i < e.size(); ++i) ASSERT_EQ(e[i]["seq"], i);
    } else {
      EXPECT_EQ(j, at_once);
    }
    const SioTraceRecord* ring = nullptr;
    u32 index = 0;
    const u32 total = sio_get_trace(&ring, &index);
    EXPECT_EQ(total, 600u + u32(c.first) + u32(polls - 1)) << "a record for every byte";
    EXPECT_EQ(total, sio::g_port.seq);
    EXPECT_EQ(ring[(total - 1) % kSioTraceCap].seq, total - 1);
  }
}

}  // namespace
