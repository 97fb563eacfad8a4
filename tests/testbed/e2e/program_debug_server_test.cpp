// The debug server in the real program: off without --debug-port; with it,
// the running guest answers at the core's service points, and `quit` ends
// the run with code 0 after its reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/testbed/e2e/program_fixture.h"

namespace {

using nlohmann::json;
using program_fixture::ProgramTest;

using testsupport::free_loopback_port;
// One request; the reply text, or empty when nothing listens.
constexpr auto ask = testsupport::ask_loopback;

using DebugServerProgram = ProgramTest;  // the program as a child process

TEST_F(DebugServerProgram, AnswersTheRunningGuestAndQuits) {
  const int port = free_loopback_port();
  const pid_t pid = start({"--headless", "--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards(),
                           "--debug-port", std::to_string(port)});
  ASSERT_GT(pid, 0);
  std::string first;
  for (int i = 0; i < 1200 && first.empty(); ++i) {
    first = ask(port, "{\"cmd\":\"frame\",\"id\":1}\n");
    if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(first.empty()) << program_fixture::read_text(dir / "stdout.txt");
  const json f1 = json::parse(first);
  EXPECT_EQ(f1["id"], 1);
  // Frames advance while the guest runs; the registers are the live CPU's.
  json f2;
  for (int i = 0; i < 600; ++i) {
    f2 = json::parse(ask(port, "{\"cmd\":\"frame\",\"id\":2}\n"));
    if (f2["frame"].get<uint64_t>() > f1["frame"].get<uint64_t>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(f2["frame"].get<uint64_t>(), f1["frame"].get<uint64_t>());
  const json regs = json::parse(ask(port, "{\"cmd\":\"get_registers\",\"id\":3}\n"));
  EXPECT_EQ(regs["ok"], true);
  EXPECT_EQ(regs["gpr"].size(), 32u);
  const std::string quit = ask(port, "{\"cmd\":\"quit\",\"id\":4}\n");
  EXPECT_EQ(json::parse(quit), json::parse(R"({"id":4,"ok":true})"));
  EXPECT_EQ(finish(pid, 120), 0) << err;
  const json report = json::parse(program_fixture::read_text(dir / "psx_last_run_report.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["exit_origin"], "tcp_quit");
  EXPECT_NE(out.find("korvalith: debug server LISTENING on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// Resident kilobytes of a running process.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A second copy given a port already taken: the bind fails, the run goes on
// without a server, and arms none of the rings only the server reads
// (armed, they held some 200 MB within seconds).
TEST_F(DebugServerProgram, AServerThatCannotListenArmsNoRing) {
  int held_port = 0;
  const int holder = testsupport::hold_loopback_port(&held_port);
  ASSERT_GE(holder, 0);
  const std::string port = std::to_string(held_port);
  // The resident memory of a run some seconds after it started the guest.
  auto resident_after_start = [&](std::vector<std::string> args) {
    const pid_t pid = start(args);
    for (int i = 0; i < 6000 && program_fixture::read_text(dir / "stdout.txt").find("executing from PC") ==
                                    std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long kb = rss_kb(pid);
    platform::kill_process_group(pid, SIGTERM);
    finish(pid, 120);
    return kb;
  };
  const long plain = resident_after_start({"--headless", "--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards()});
  const long failed = resident_after_start(
      {"--headless", "--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards(), "--debug-port", port});
  close(holder);
  EXPECT_NE(out.find("korvalith: debug server bind(" + port + ") FAILED"), std::string::npos) << out;
  ASSERT_GT(plain, 0);
  ASSERT_GT(failed, 0);
  EXPECT_LT(failed - plain, 25 * 1024) << "without a server: " << plain << " KB; bind failed: " << failed << " KB";
}

TEST_F(DebugServerProgram, StaysOffWithoutTheOption) {
  const int port = free_loopback_port();
  const pid_t pid = start({"--headless", "--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards()});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && program_fixture::read_text(dir / "stdout.txt").find("executing from PC") ==
                                  std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ask(port, "{\"cmd\":\"frame\"}\n"), "");
  platform::kill_process_group(pid, SIGTERM);
  finish(pid, 120);
  EXPECT_EQ(out.find("debug server"), std::string::npos);
}

}  // namespace
