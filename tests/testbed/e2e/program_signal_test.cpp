// Termination signals at any moment of the real program's life (start-up,
// run, shutdown), headless and with a window: every run ends once, with
// exit code 0, no crash, no garbage in its messages, and its memory cards
// as they were or as the guest wrote them, even where the card file could
// not take the write at first. A run whose main thread is stuck in a dialog
// is ended only by a second signal after the wedge limit.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

constexpr const char kCut[] = "korvalith: the run did not stop after the first signal; ending it now\n";

class ProgramSignals : public ProgramTest {
 protected:
  // Two cards; the test card writes its sector to the first at its start.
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
    written = card_bytes[0];
    for (uint32_t i = 0; i < 128; ++i) written[TB_CARD_SECTOR * 128 + i] = static_cast<char>(TB_CARD_BYTE(i));
  }

  std::string card(int n) const { return read_text(fs::path(cards()) / ("card" + std::to_string(n) + ".mcd")); }

  void expect_no_temporaries() {
    for (const auto& e : fs::directory_iterator(cards()))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
  }

  // Runs the test card `runs` times: a signal after a random delay of
  // 0-800 ms, every fourth run only once the card holds the guest's sector;
  // every third run a second one right behind it (a double Ctrl+C).
  void signal_loop(const Env& env, const std::vector<std::string>& extra, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(0, 800), gap(0, 30);
    constexpr int kRuns = 20;
    int ended_written = 0;
    for (int run = 0; run < kRuns; ++run) {
      make_cards();
      std::vector<std::string> args{"--disc", KORVALITH_TESTBED_CARD_DISC, "--memcard-dir", cards()};
      args.insert(args.end(), extra.begin(), extra.end());
      const int wait_ms = delay(rng);
      const int second_ms = gap(rng);
      const bool twice = run % 3 == 2;
      const bool after_write = run % 4 == 3;
      const int sig = run % 2 ? SIGINT : SIGTERM;
      const pid_t pid = start(args, env);
      ASSERT_GT(pid, 0);
      // From the program's first line on: loading a large binary on a busy
      // machine can take longer than the whole delay range.
      for (int i = 0; i < 3000 && read_text(dir / "stderr.txt").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The card file is replaced whole, so it is read safely while written.
      for (int i = 0; after_write && i < 3000 && card(1) != written; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(after_write ? wait_ms / 8 : wait_ms));
      ::kill(pid, sig);
      if (twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(second_ms));
        ::kill(pid, sig);
      }
      const int code = finish(pid, 120);
      SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(sig) + " after " +
                   (after_write ? "the card write and " : "") + std::to_string(wait_ms) + " ms" +
                   (twice ? ", twice" : ""));
      // A signal that lands before the handlers exist (while the process is
      // still being loaded) ends it by the signal itself, which is clean too.
      const bool before_handlers = out.empty() && (err.empty() || err == "korvalith: main() entered\n");
      if (!before_handlers || code != 128 + sig) EXPECT_EQ(0, code) << err;
      for (const char* bad : {"could not be created", "terminate", "bad_alloc", "corrupt", "double free",
                              "free()", "FATAL", "AddressSanitizer", "did not stop", "not saved"})
        EXPECT_EQ(std::string::npos, err.find(bad)) << bad << " in:\n" << err;
      // The guest's sector is on the card whole, or (signalled before the
      // guest got to it) not at all; the other card is untouched.
      const std::string one = card(1);
      if (after_write)
        EXPECT_TRUE(one == written) << "card 1 lost the guest's sector";
      else
        EXPECT_TRUE(one == written || one == card_bytes[0]) << "card 1 is neither as it was nor as written";
      ended_written += one == written ? 1 : 0;
      EXPECT_TRUE(card(2) == card_bytes[1]) << "card 2 changed";
      expect_no_temporaries();
      if (HasFailure()) return;
    }
    std::printf("signals: %d of %d runs ended with the guest's sector on the card\n", ended_written, kRuns);
  }

  std::string card_bytes[2];
  std::string written;  // card 1 with the test card's sector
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

// A card write the file could not take (here: no room, files may not grow
// past 64 blocks) stays with the card and is tried again; when there is room
// by the time the run is ended, by a signal or by the debug server's quit
// (which skips the runtime's teardown), the card file gets it then.
TEST_F(ProgramSignals, ACardWriteStillPendingIsSavedWhenTheRunEnds) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "signal");
    make_cards();
    const int port = testsupport::free_loopback_port();
    const pid_t pid = start_command({"/bin/sh", "-c", "trap '' XFSZ; ulimit -S -f 64; exec \"$0\" \"$@\"",
                                     program, "--headless", "--disc", KORVALITH_TESTBED_CARD_DISC,
                                     "--memcard-dir", cards(), "--debug-port", std::to_string(port)});
    ASSERT_GT(pid, 0);
    constexpr const char kNotSaved[] = "memory card 1 not saved";
    for (int i = 0; i < 3000 && read_text(dir / "stderr.txt").find(kNotSaved) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THAT(read_text(dir / "stderr.txt"), testing::HasSubstr(kNotSaved));
    EXPECT_TRUE(card(1) == card_bytes[0]) << "card 1 changed";
    rlimit room{};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_FSIZE, nullptr, &room));
    room.rlim_cur = room.rlim_max;
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_FSIZE, &room, nullptr));
    if (quit) {
      std::string reply;
      for (int i = 0; i < 600 && reply.empty(); ++i) {
        reply = testsupport::ask_loopback(port, "{\"cmd\":\"quit\",\"id\":1}\n");
        if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_FALSE(reply.empty());
    } else {
      ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(0, finish(pid, 120)) << err;
    EXPECT_TRUE(card(1) == written) << "card 1 lost the guest's sector";
    EXPECT_TRUE(card(2) == card_bytes[1]) << "card 2 changed";
    expect_no_temporaries();
  }
}

// The main thread waits in a dialog (the first-run disc picker, or the
// message before it) that nobody answers: the first signal cannot end the
// run there, nor can a second one soon after. A second one after the wedge
// limit (three seconds after the first) ends it at once, with exit code 1
// and the reason on stderr.
TEST_F(ProgramSignals, ASecondSignalAfterTheWedgeLimitEndsARunStuckInADialog) {
  XSetErrorHandler(ignore_x_errors);
  testsupport::XvfbDisplay x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  // An install of its own, so no remembered disc choice beside the program
  // spares the dialog.
  install_program_in(dir / "install");
  // The dialog tool: it notes its process and waits.
  const fs::path tools = dir / "tools";
  fs::create_directories(tools);
  const fs::path opened = dir / "dialogs.txt";
  std::ofstream(tools / "zenity") << "#!/bin/sh\necho $$ >> '" << opened.string() << "'\nexec sleep 60\n";
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  // A game without a disc: the start-up asks for one.
  std::ofstream(dir / "game.toml") << "[game]\nid = \"TBGAME\"\nname = \"Test Bed\"\nexe = \""
                                   << KORVALITH_TESTBED_PROG_EXE
                                   << "\"\n[recompiler]\nseeds = \"seeds.txt\"\n";
  const char* path = std::getenv("PATH");
  const Env env = {{"DISPLAY", x.name()},
                   {"SDL_AUDIODRIVER", "dummy"},
                   {"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  // A second signal within the wedge limit leaves the run alone (an orderly
  // end may take a while); one after it ends the run.
  for (const int second_ms : {1500, 3500}) {
    SCOPED_TRACE(testing::Message() << "second signal after " << second_ms << " ms");
    const bool cut = second_ms > 3000;
    make_cards();
    fs::remove(opened);
    const pid_t pid = start({"--game", (dir / "game.toml").string(), "--memcard-dir", cards()}, env);
    ASSERT_GT(pid, 0);
    // Said just before the dialogs: whichever of them waits, the main thread
    // is in it or on its way there, past the last step boundary.
    constexpr const char kAsked[] = "game disc image needed";
    for (int i = 0; i < 3000 && read_text(dir / "stderr.txt").find(kAsked) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_THAT(read_text(dir / "stderr.txt"), testing::HasSubstr(kAsked));

    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(second_ms));
    int status = 0;
    bool ran_on = ::waitpid(pid, &status, WNOHANG) == 0;
    EXPECT_TRUE(ran_on) << "the first signal ended a run stuck in a dialog";
    ::kill(pid, SIGTERM);
    int code = -2;
    if (cut) {
      if (ran_on) code = finish(pid, 60);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(3500 - second_ms));
      ran_on = ran_on && ::waitpid(pid, &status, WNOHANG) == 0;
      EXPECT_TRUE(ran_on) << "a second signal within the wedge limit ended the run";
      if (ran_on) platform::kill_process_group(pid, SIGKILL);
      finish(pid, 60);
    }

    // The dialogs outlive the cut (they are not ours to wait for): end them.
    std::istringstream pids(read_text(opened));
    for (pid_t dialog; pids >> dialog;)
      if (read_text("/proc/" + std::to_string(dialog) + "/cmdline").rfind("sleep", 0) == 0) ::kill(dialog, SIGKILL);

    if (cut) {
      EXPECT_EQ(code, 1) << err;
      EXPECT_THAT(err, testing::HasSubstr(kCut));
    } else {
      EXPECT_THAT(err, testing::Not(testing::HasSubstr(kCut)));
    }
    EXPECT_TRUE(card(1) == card_bytes[0]) << "card 1 changed";
    EXPECT_TRUE(card(2) == card_bytes[1]) << "card 2 changed";
    expect_no_temporaries();
  }
}

}  // namespace
