// The unknown-dispatch log through the whole machine: a guest program calls
// an address with no code, and the debug server's log names that target,
// translated and interpreted alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "diag/debug_server.h"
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

}  // namespace
