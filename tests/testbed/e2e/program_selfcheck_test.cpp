// The determinism self-check through the real program, headless, started
// from a game.toml as a user would: on a deterministic guest the first
// counted replay of every window matches the live recording frame for frame,
// and every window passes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;

namespace {

constexpr int kWindows = 20;
constexpr int kSpan = 8;

struct Guest {
  const char* name;
  const char* exe;
  const char* disc;
};

void PrintTo(const Guest& g, std::ostream* os) { *os << g.name; }

struct Verdict {
  int window = 0;
  std::string outcome, drift;
  int passed = 0, failed = 0;
};

std::vector<Verdict> verdicts(const std::string& log) {
  static const std::regex line(
      R"(korvalith: selfcheck win#(\d+) (PASS|FAIL) [^\n]*; (restore-drift [^\n]*?) \(pass=(\d+) fail=(\d+)\)\n)");
  std::vector<Verdict> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back(Verdict{std::stoi((*it)[1]), (*it)[2], (*it)[3], std::stoi((*it)[4]),
                          std::stoi((*it)[5])});
  return out;
}

class ProgramSelfcheck : public ProgramTest, public ::testing::WithParamInterface<Guest> {};

// SPAN 8 with no warm-up replay keeps the windows short; the drift this
// guards against showed within the first frames of a window.
TEST_P(ProgramSelfcheck, EveryWindowReplaysTheRecording) {
  const Guest& g = GetParam();
  std::ofstream(dir / "game.toml") << "[game]\nname = \"" << g.name << "\"\nexe = \"" << g.exe
                                   << "\"\ndiscs = [\"" << g.disc
                                   << "\"]\n[recompiler]\nseeds = \"seeds.txt\"\n";
  const pid_t pid = start({"--headless", "--game", (dir / "game.toml").string(), "--memcard-dir", cards()},
                          {{"PSX_RB_SELFCHECK", "1"},
                           {"PSX_RB_SELFCHECK_INTERVAL", "120"},
                           {"PSX_RB_SELFCHECK_SPAN", std::to_string(kSpan)},
                           {"PSX_RB_SELFCHECK_PRIME", "0"}});
  ASSERT_GT(pid, 0);
  // The guest never ends: the program is closed once the windows are judged
  // (or it ended by itself, which the verdict count below reports).
  for (int i = 0; i < 6000; ++i) {
    if (verdicts(read_text(dir / "stderr.txt")).size() >= kWindows) break;
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(finish(pid, 120), 0) << err;

  const std::vector<Verdict> v = verdicts(err);
  ASSERT_GE(v.size(), static_cast<size_t>(kWindows)) << err;
  EXPECT_EQ(err.find(" aborted ("), std::string::npos) << err;
  const std::string none = "restore-drift 0/" + std::to_string(kSpan);
  for (size_t i = 0; i < kWindows; ++i) {
    SCOPED_TRACE(testing::Message() << "window " << v[i].window);
    EXPECT_EQ(v[i].window, static_cast<int>(i + 1));
    EXPECT_EQ(v[i].outcome, "PASS");
    EXPECT_EQ(v[i].passed, static_cast<int>(i + 1));
    EXPECT_EQ(v[i].failed, 0);
    // Before the first restore the movie decoder has never decoded, and the
    // saved state keeps that only as a recent age: the first window's aux
    // part may drift. Nothing else, anywhere.
    if (i == 0 && v[i].drift != none)
      EXPECT_TRUE(std::regex_match(v[i].drift, std::regex(R"(restore-drift \d+/\d+ \(first idx=\d+ parts=aux\))")))
          << v[i].drift;
    else
      EXPECT_EQ(v[i].drift, none);
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, ProgramSelfcheck,
                         ::testing::Values(Guest{"idle", KORVALITH_TESTBED_IDLE_EXE,
                                                 KORVALITH_TESTBED_IDLE_DISC},
                                           Guest{"testcard", KORVALITH_TESTBED_CARD_EXE,
                                                 KORVALITH_TESTBED_CARD_DISC}),
                         [](const ::testing::TestParamInfo<Guest>& i) { return std::string(i.param.name); });

}  // namespace
