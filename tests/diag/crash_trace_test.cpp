// The ends of a run, each in a child process: fatal halt, fault, abort,
// soft exit and normal exit, and the files they leave.
#include "diag/crash_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/traps.h"
#include "diag/event_ring.h"
#include "diag/freeze_heartbeat.h"
#include "input/memcard.h"
#include "tests/diag/diag_files.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/signals.h"

namespace fs = std::filesystem;
using diagtest::fresh_dir;
using diagtest::freeze_dumps;
using diagtest::read_text;

namespace {




void expect_one_fatal_dump(const fs::path& dir) {
  auto dumps = freeze_dumps(dir);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].filename().string().substr(dumps[0].filename().string().size() - 7), "_0.json");
  std::string d = read_text(dumps[0]);
  EXPECT_TRUE(nlohmann::json::accept(d)) << d;
  EXPECT_NE(d.find("\"wedge_kind\":4,\n  \"wedge_kind_name\":\"fatal\""), std::string::npos);
  EXPECT_NE(d.find("\"main_stack\":[],\n  \"main_stack_samples\":[]"), std::string::npos);
}

std::string report_of(const fs::path& dir) {
  std::string r = read_text(dir / "psx_last_run_report.json");
  EXPECT_TRUE(nlohmann::json::accept(r)) << r;
  // The second, complete write replaced the first one.
  EXPECT_NE(r.find("\"native_stack\": {"), std::string::npos);
  EXPECT_NE(r.find("\"dirty_block_tail\""), std::string::npos);
  return r;
}

void enter(const fs::path& dir) {
  if (::chdir(dir.c_str()) != 0) std::_Exit(90);
  psx_crash_trace_install_handlers();
}

}  // namespace

TEST(FatalHalt, ExitsOneWithReportAndFatalDump) {
  struct Row { const char* name; const char* message; const char* reason_json; };
  const Row rows[] = {
      {"halt_gpu", "GPU GP0 unknown command 0x1F (word 0x1F000000)",
       "GPU GP0 unknown command 0x1F (word 0x1F000000)"},
      {"halt_null", nullptr, "(fatal)"},
      {"halt_escape", "quote\" back\\ line\nend", "quote\\\" back\\\\ lineend"},
  };
  for (const Row& r : rows) {
    fs::path dir = fresh_dir(r.name);
    EXPECT_EXIT(
        {
          enter(dir);
          psx_fatal_halt(r.message);
        },
        testing::ExitedWithCode(1), "")
        << r.name;
    std::string rep = report_of(dir);
    // Written once by the halt: the exit handler saw the fatal reason.
    EXPECT_NE(rep.find(std::string("\"reason\": \"") + r.reason_json + "\""), std::string::npos)
        << r.name << "\n" << rep;
    EXPECT_EQ(rep.find("\"seh\""), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_one_fatal_dump(dir));
  }
}

extern "C++" __attribute__((noinline)) void korvalith_test_fault_here(int value) {
  volatile uintptr_t where = 0x40;
  *reinterpret_cast<volatile int*>(where) = value;
  asm volatile("" ::: "memory");
}

TEST(CrashHandlers, FaultLeavesRecordNamingTheFaultingFunction) {
  fs::path dir = fresh_dir("fault");
  EXPECT_EXIT(
      {
        enter(dir);
        korvalith_test_fault_here(7);
      },
      testing::KilledBySignal(SIGSEGV), "");
  std::string rep = report_of(dir);
  EXPECT_NE(rep.find("\"reason\": \"seh\""), std::string::npos);
  EXPECT_NE(rep.find("\"code\": \"0x0000000B\""), std::string::npos);
  EXPECT_NE(rep.find("\"access\": \"write\""), std::string::npos);
  EXPECT_NE(rep.find("\"fault_addr\": \"0x0000000000000040\""), std::string::npos);
  EXPECT_NE(rep.find("\"symbol\": \"korvalith_test_fault_here\""), std::string::npos) << rep;
  // The unwinder's walk starts at the faulting function and reaches its caller.
  size_t bt = rep.find("\"backtrace\": [");
  ASSERT_NE(bt, std::string::npos);
  size_t first = rep.find("\"symbol\": \"", bt);
  const std::string want = "\"symbol\": \"korvalith_test_fault_here\"";
  EXPECT_EQ(rep.compare(first, want.size(), want), 0)
      << rep.substr(bt, 400);
  EXPECT_NE(rep.find("FaultLeavesRecordNamingTheFaultingFunction", bt), std::string::npos);
  expect_one_fatal_dump(dir);
}

TEST(CrashHandlers, AbortRecordsTheSignal) {
  fs::path dir = fresh_dir("abort");
  EXPECT_EXIT(
      {
        enter(dir);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  std::string rep = report_of(dir);
  EXPECT_NE(rep.find("\"reason\": \"signal_6\""), std::string::npos);
  EXPECT_EQ(rep.find("\"seh\""), std::string::npos);
  expect_one_fatal_dump(dir);
}

namespace {
// Registered after the crash handlers, so it runs before the report.
void record_exit_context() {
  std::string ctx = "alt=" + std::to_string(platform::on_alt_signal_stack()) +
                    " main=" + std::to_string(::gettid() == ::getpid());
  platform::write_file_atomic("exit_context.txt", ctx);
}
}  // namespace

// A signal only raises the flag: the main thread's loop sees it and takes
// the exit itself, so the card flush and the report run on the main thread,
// outside the signal, once. Two signals close together change nothing.
TEST(CrashHandlers, InterruptIsEndedByTheMainThreadWithHandlersOutsideTheSignal) {
  fs::path dir = fresh_dir("sigint");
  EXPECT_EXIT(
      {
        enter(dir);
        psx_crash_trace_set_exit_origin("tcp_quit");
        std::atexit(record_exit_context);
        // The frontend's card flush, registered after the handlers as at start-up.
        memcard_init(".");
        u8 sector[128];
        for (int i = 0; i < 128; ++i) sector[i] = static_cast<u8>(i * 3 + 1);
        if (memcard_write_sector(0, 5, sector) != 0) std::_Exit(4);
        std::atexit(memcard_flush_all);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        for (int i = 0; i < 6000 && !psx_crash_trace_soft_exit_requested(); ++i) platform::sleep_ms(10);
        platform::sleep_ms(200);  // the watcher must not end the run meanwhile
        platform::write_file_atomic("loop_saw_flag", std::string_view("1"));
        psx_crash_trace_begin_exit();
        std::exit(psx_crash_trace_soft_exit_requested() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(dir / "loop_saw_flag"));
  EXPECT_EQ(read_text(dir / "exit_context.txt"), "alt=0 main=1");
  const std::string card = read_text(dir / "card1.mcd");
  ASSERT_EQ(card.size(), 128u * 1024u);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(static_cast<u8>(card[5 * 128 + i]), static_cast<u8>(i * 3 + 1)) << i;
  std::string rep = report_of(dir);
  EXPECT_NE(rep.find("\"reason\": \"atexit\""), std::string::npos);
  EXPECT_NE(rep.find("\"exit_origin\": \"tcp_quit\""), std::string::npos);
  EXPECT_TRUE(freeze_dumps(dir).empty());
}

// A loop that never looks at the flag is ended by a further signal sent
// well after the first one (exit code 1, said on stderr).
TEST(CrashHandlers, WedgedLoopIsEndedByALaterSecondSignal) {
  fs::path dir = fresh_dir("sigterm_wedged");
  EXPECT_EXIT(
      {
        enter(dir);
        ::raise(SIGTERM);
        platform::sleep_ms(3500);
        ::raise(SIGTERM);
        for (int i = 0; i < 6000; ++i) platform::sleep_ms(10);
        std::_Exit(3);
      },
      testing::ExitedWithCode(1), "did not stop after the first signal");
}

TEST(CrashHandlers, NormalExitWritesAtexitReport) {
  fs::path dir = fresh_dir("normal");
  EXPECT_EXIT(
      {
        enter(dir);
        psx_crash_trace_set_exit_origin(nullptr);  // ignored
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::string rep = report_of(dir);
  EXPECT_EQ(rep.rfind("{\n  \"reason\": \"atexit\",\n  \"exit_origin\": \"unknown\",\n", 0), 0u) << rep;
  EXPECT_EQ(rep.find("\"seh\""), std::string::npos);
  EXPECT_NE(rep.find("\"cpu\": null,\n"), std::string::npos);
  EXPECT_NE(rep.find("\"unknown_dispatch_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"entries\": []"),
            std::string::npos);
  EXPECT_TRUE(freeze_dumps(dir).empty());
}

TEST(FreezeDump, PathFormat) {
  char buf[128];
  ASSERT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 0), 1);
  EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_0.json");
  EXPECT_EQ(freeze_dump_format_path(buf, 20, "psx-runtime", 1700000000, 0), 0);  // cut
  EXPECT_EQ(freeze_dump_format_path(nullptr, 128, "psx-runtime", 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(buf, 128, nullptr, 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(buf, 0, "x", 1, 0), 0);
  const char* names[] = {"unknown", "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze", "unknown"};
  for (uint32_t k = 0; k < 7; ++k) EXPECT_STREQ(freeze_wedge_kind_name(k), names[k]);
}

// A symlink planted at a diagnostic file's name (in a shared working folder,
// say) must not turn the report into a write through it: every file is
// written beside the name and renamed over it.
TEST(DiagnosticFiles, PlantedSymlinksAreReplacedNotFollowed) {
  fs::path dir = fresh_dir("symlinks");
  const std::string precious = "precious contents\n";
  ASSERT_TRUE(platform::write_file_atomic(dir / "victim.txt", precious));
  fs::create_symlink("victim.txt", dir / "psx_last_run_report.json");
  fs::create_symlink("victim.txt", dir / "psx_crash.txt");
  fs::create_symlink("victim.txt", dir / "psx_freeze_heartbeat.json");
  fs::create_symlink("victim.txt", dir / "event_ring.json");
  // Dump names carry the wall clock: plant the names of the next minute.
  const long long now = static_cast<long long>(std::time(nullptr));
  for (long long e = now; e < now + 60; ++e) {
    char name[128];
    ASSERT_EQ(freeze_dump_format_path(name, sizeof name, "psx-runtime", e, 0), 1);
    fs::create_symlink("victim.txt", dir / name);
  }
  EXPECT_EXIT(
      {
        enter(dir);
        heartbeat_write();
        if (event_ring_dump_file(nullptr) < 0) std::_Exit(5);
        trap_crash("guest BREAK: line one");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_text(dir / "victim.txt"), precious);
  EXPECT_FALSE(fs::is_symlink(dir / "psx_last_run_report.json"));
  EXPECT_NE(report_of(dir).find("\"reason\": \"guest BREAK: line one\""), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(dir / "psx_crash.txt"));
  EXPECT_FALSE(fs::is_symlink(dir / "psx_freeze_heartbeat.json"));
  EXPECT_FALSE(fs::is_symlink(dir / "event_ring.json"));
  EXPECT_EQ(read_text(dir / "psx_crash.txt"), "guest BREAK: line one\n");
  int regular_dumps = 0;
  for (const fs::path& d : freeze_dumps(dir))
    if (!fs::is_symlink(d)) ++regular_dumps;
  EXPECT_EQ(regular_dumps, 1);
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}
