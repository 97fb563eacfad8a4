// Debug traces through the whole machine: a guest program calls an address
// with no code, and the debug server's log names that target, translated
// and interpreted alike; a guest program switches threads, and the thread
// trace holds each switch, in both thread models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/traps.h"
#include "diag/debug_server.h"
#include "diag/debug_trace_rings.h"
#include "guest/include/testbed.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

using nlohmann::json;

void survive_unknown_dispatch() { setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1); }

json ask(const char* request) {
  debug_server_execute(request);
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return json::parse(std::string(text, len), nullptr, false);
}

// Words: [0] tail entries naming the target, [1] summary count of its
// physical address, [2] both replies parsed.
void read_unknown_log(u32* words) {
  char target[16];
  std::snprintf(target, sizeof target, "0x%08X", TB_BAD_CALL_TARGET);
  const json tail = ask(R"({"cmd":"unknown_dispatch_log","tail":16})");
  const json summary = ask(R"({"cmd":"unknown_dispatch_log"})");
  if (tail.is_discarded() || summary.is_discarded()) return;
  words[2] = 1;
  for (const json& e : tail["entries"]) words[0] += e["addr"] == target;
  for (const json& e : summary["summary"])
    if (e["phys"] == target) words[1] = e["count"].get<u32>();
}

TEST(TestbedDebugTrace, UnknownDispatchLogNamesTheProgramsBadTarget) {
  for (bool interpreted : {false, true}) {
    TestbedRequest rq;
    rq.program = TBP_BAD_CALL;
    rq.force_interpreter = interpreted;
    rq.cycle_limit = 50'000'000;
    rq.host_setup = survive_unknown_dispatch;
    rq.host_finish = read_unknown_log;
    const TestbedRun r = testbed_run(rq);
    ASSERT_EQ("", r.missing);
    EXPECT_EQ("", r.failure) << r.describe();
    EXPECT_EQ(1u, r.host_words[2]) << "replies did not parse";
    EXPECT_EQ(1u, r.host_words[0]) << (interpreted ? "interpreted" : "translated") << "\n" << r.describe();
    EXPECT_EQ(1u, r.host_words[1]) << (interpreted ? "interpreted" : "translated");
  }
}

// The thread trace records from the server's start, as debug_server_init
// arms it.
void arm_thread_trace() { debug_trace_rings_init(); }
void arm_thread_trace_fibers() {
  unsetenv("PSX_HLE_SCHEDULER");
  psx_hle_scheduler_set_default(0);
  debug_trace_rings_init();
}

// Words: [0] total, [1] ChangeThread entries that switch (current and
// target differ), [2] ChangeThread entries to the running thread, [3]
// saves, [4] restores, [5] distinct threads switched to, [6] entries the
// target filter finds for the first target, [7] replies parsed, [8] the
// first switch leaves the boot thread (the one that switched to itself).
void read_thread_trace(u32* words) {
  const json all = ask(R"({"cmd":"thread_trace","count":2048})");
  if (all.is_discarded() || !all.contains("entries")) return;
  words[0] = all["total"].get<u32>();
  std::vector<std::string> targets;
  std::string boot;
  for (const json& e : all["entries"]) {
    const u32 kind = e["kind"].get<u32>();
    if (kind == 20 && e["current_tcb"] == e["target_tcb"]) boot = e["current_tcb"].get<std::string>();
    if (kind == 20 && e["current_tcb"] != e["target_tcb"]) {
      if (words[1] == 0) words[8] = e["current_tcb"] == boot;
      ++words[1];
      if (std::find(targets.begin(), targets.end(), e["target_tcb"].get<std::string>()) == targets.end())
        targets.push_back(e["target_tcb"].get<std::string>());
    }
    words[2] += kind == 20 && e["current_tcb"] == e["target_tcb"];
    words[3] += kind == 1;
    words[4] += kind == 2;
  }
  words[5] = static_cast<u32>(targets.size());
  if (targets.empty()) return;
  const json one = ask((R"({"cmd":"thread_trace","count":2048,"kind":20,"target_tcb":")" + targets[0] + R"("})").c_str());
  if (one.is_discarded()) return;
  words[6] = one["emitted"].get<u32>();
  words[7] = 1;
}

// t_threads switches five times to its worker and five times back, and once
// to itself, all through ChangeThread.
TEST(TestbedDebugTrace, ThreadTraceHoldsTheProgramsSwitches) {
  for (bool fibers : {false, true}) {
    TestbedRequest rq;
    rq.program = TBP_THREADS;
    rq.host_setup = fibers ? arm_thread_trace_fibers : arm_thread_trace;
    rq.host_finish = read_thread_trace;
    const TestbedRun r = testbed_run(rq);
    const char* model = fibers ? "fiber model" : "deterministic model";
    ASSERT_EQ("", r.missing);
    EXPECT_EQ("", r.failure) << r.describe();
    EXPECT_TRUE(r.passed()) << r.describe();
    EXPECT_EQ(1u, r.host_words[7]) << model << ": replies did not parse";
    EXPECT_GT(r.host_words[0], 0u) << model;
    EXPECT_EQ(10u, r.host_words[1]) << model;
    EXPECT_EQ(1u, r.host_words[2]) << model;
    EXPECT_GE(r.host_words[3], 10u) << model << ": saves";
    EXPECT_GE(r.host_words[4], 10u) << model << ": restores";
    EXPECT_EQ(2u, r.host_words[5]) << model << ": the worker and the boot thread";
    EXPECT_EQ(5u, r.host_words[6]) << model << ": switches to one thread";
    EXPECT_EQ(1u, r.host_words[8]) << model << ": the first switch is from the boot thread";
  }
}

}  // namespace
