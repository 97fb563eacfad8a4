// Running trace commands on this thread, with the trace rings back at their
// start state and the working folder (the diagnostics folder) a scratch one.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "diag/debug_server.h"
#include "diag/debug_trace_rings.h"
#include "gtest/gtest.h"
#include "tests/diag/diag_files.h"

namespace tracetest {

using nlohmann::json;

inline std::string run(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return std::string(text, len);
}

// The whole reply is one JSON object (a streamed one spans several lines).
inline json reply(const std::string& request) {
  const std::string text = run(request);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << request << " -> not JSON: " << text.substr(0, 400);
  return j;
}

class TraceCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = diagtest::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::current_path(dir_);
    debug_trace_rings_init();
    debug_trace_rings_reset_for_tests();
    cpu_ = CPUState{};
    debug_server_set_cpu(&cpu_);
  }
  void TearDown() override {
    debug_server_set_cpu(nullptr);
    std::filesystem::current_path(old_cwd_);
  }
  std::filesystem::path dir_, old_cwd_;
  CPUState cpu_{};
};

}  // namespace tracetest
