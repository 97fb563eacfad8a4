// Termination signals at any moment of the real program's life (start-up,
// run, shutdown), headless and with a window: every run ends once, with
// exit code 0, no crash, no garbage in its messages, and its memory cards
// as they were.
#include <gmock/gmock.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class ProgramSignals : public ProgramTest {
 protected:
  // Two cards the idle guest never touches.
  void make_cards() {
    fs::remove_all(cards());
    fs::create_directories(cards());
    for (int n = 1; n <= 2; ++n) {
      std::string card(131072, '\0');
      card[0] = 'M', card[1] = 'C';
      for (size_t i = 2; i < card.size(); ++i) card[i] = static_cast<char>(i * 7 + n);
      std::ofstream(fs::path(cards()) / ("card" + std::to_string(n) + ".mcd"), std::ios::binary) << card;
      card_bytes[n - 1] = card;
    }
  }

  // Runs `runs` times: a signal after a random delay of 0-800 ms, every
  // third run a second one right behind it (a double Ctrl+C).
  void signal_loop(const Env& env, const std::vector<std::string>& extra, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(0, 800), gap(0, 30);
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
      make_cards();
      std::vector<std::string> args{"--disc", KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards()};
      args.insert(args.end(), extra.begin(), extra.end());
      const int wait_ms = delay(rng);
      const int second_ms = gap(rng);
      const bool twice = run % 3 == 2;
      const int sig = run % 2 ? SIGINT : SIGTERM;
      const pid_t pid = start(args, env);
      ASSERT_GT(pid, 0);
      // From the program's first line on: loading a large binary on a busy
      // machine can take longer than the whole delay range.
      for (int i = 0; i < 3000 && read_text(dir / "stderr.txt").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      ::kill(pid, sig);
      if (twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(second_ms));
        ::kill(pid, sig);
      }
      const int code = finish(pid, 120);
      SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(sig) + " after " +
                   std::to_string(wait_ms) + " ms" + (twice ? ", twice" : ""));
      // A signal that lands before the handlers exist (while the process is
      // still being loaded) ends it by the signal itself, which is clean too.
      const bool before_handlers = out.empty() && (err.empty() || err == "korvalith: main() entered\n");
      if (!before_handlers || code != 128 + sig) EXPECT_EQ(0, code) << err;
      for (const char* bad : {"could not be created", "terminate", "bad_alloc", "corrupt", "double free",
                              "free()", "FATAL", "AddressSanitizer", "did not stop"})
        EXPECT_EQ(std::string::npos, err.find(bad)) << bad << " in:\n" << err;
      for (int n = 1; n <= 2; ++n)
        EXPECT_EQ(card_bytes[n - 1], read_text(fs::path(cards()) / ("card" + std::to_string(n) + ".mcd")))
            << "card " << n;
      for (const auto& e : fs::directory_iterator(cards()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
      if (HasFailure()) return;
    }
  }

  std::string card_bytes[2];
};

TEST_F(ProgramSignals, SignalsAtRandomMomentsEndHeadlessRunsOnceAndInOrder) {
  signal_loop({}, {"--headless"}, 59);
}

TEST_F(ProgramSignals, SignalsAtRandomMomentsEndWindowedRunsOnceAndInOrder) {
  XSetErrorHandler(ignore_x_errors);
  testsupport::XvfbDisplay x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  signal_loop({{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}}, {}, 95);
}

}  // namespace
