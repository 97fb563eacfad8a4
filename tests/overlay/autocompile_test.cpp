// The background compile job against fake toolchains (shell scripts written
// by the tests): judging runs, back-off, shutdown, and commands that never
// let a path turn into shell code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/cpu_state.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_clock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands still during a run, so the back-off times can be compared exactly.
u64 s_now = 0;
u64 fake_clock() { return s_now; }

// A file that cannot be opened gives an empty string, which the shutdown test relies on to see
// that a process is gone.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // anything can run it.
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
  // The execute bit matters where the script is itself argv[0]; use_tool starts its script through
  // sh instead.
  fs::permissions(p, fs::perms(0755));
}

class Autocompile : public ::testing::Test {
 protected:
  void SetUp() override {
    autocompile_reset_for_tests();
    s_now = 1000000;
    overlay_set_clock_for_tests(fake_clock);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(KORVALITH_TEST_TMP) / "autocompile" / info->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    autocompile_reset_for_tests();
    overlay_set_clock_for_tests(nullptr);
  }

  // Configures "sh <tool>" (the user's command route) for a script body.
  void use_tool(const std::string& body) {
    write_script(root_ / "tool.sh", body);
    // The single quotes keep the path one word when the shell reads the command.
    autocompile_configure(("sh '" + (root_ / "tool.sh").string() + "'").c_str(), root_.c_str());
  }

  // Polls as the vblank step does until the job is idle again.
  bool finish() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (autocompile_busy()) {
      if (std::chrono::steady_clock::now() > until) return false;
      autocompile_poll_main();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  AutocompileCounters counters() {
    AutocompileCounters c{};
    autocompile_get_counters(&c);
    return c;
  }

  fs::path root_;
};

TEST_F(Autocompile, RunsAreJudgedByResultLineOutputAndExitCode) {
  const std::string ok_line = "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=812'\n";
  // In the last two cases a good result line and exit code 0 follow the bad line, so the failure
  // can only come from that line. The split write pauses in the middle of the tag so that the
  // reader has to join two pieces.
  const struct {
    const char* name;
    std::string body;
    bool success;
  } cases[] = {
      {"result and exit 0", ok_line + "exit 0\n", true},
      {"result, exit 1", ok_line + "exit 1\n", false},
      {"no result line", "echo hello\nexit 0\n", false},
      {"a shard failed", "echo 'PSX_SHARD_RESULT ok=2 failed=1 skipped=0'\n", false},
      {"token value not digits", "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=0 note=fast'\n", false},
      {"CR before LF, split writes",
       "printf 'PSX_SHARD_RES'; sleep 0.2; printf 'ULT ok=3 failed=0 skipped=0\\r\\n'\n", true},
      {"result only at the end without LF", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", false},
      {"767-character announcement refused by the loader",
       "printf 'PSX_SHARD_PUBLISHED %0767d\\n' 0\n" + ok_line, false},
      {"line of 1100 characters", "printf '%01100d\\n' 0\n" + ok_line, false},
  };
  for (const auto& c : cases) {
    // Each case starts from zero counters and no back-off; otherwise one failure would make the
    // next request be refused.
    autocompile_reset_for_tests();
    overlay_set_clock_for_tests(fake_clock);
    use_tool(c.body);
    ASSERT_EQ(1, autocompile_request()) << c.name;
    // The test counts on the job staying busy until it is polled, since a script this short may
    // already have exited.
    EXPECT_EQ(0, autocompile_request()) << c.name << ": a second request while running";
    ASSERT_TRUE(finish()) << c.name;
    const AutocompileCounters k = counters();
    EXPECT_EQ(1u, k.runs) << c.name;
    EXPECT_EQ(c.success ? 0u : 1u, k.fails) << c.name;
    EXPECT_EQ(c.success ? 0u : 1u, k.consecutive_fails) << c.name;
    // A first failure blocks requests for 1000 ms of the fake clock; a success leaves no waiting
    // time.
    EXPECT_EQ(c.success ? 0u : s_now + 1000, k.next_request_ms) << c.name;
  }
  // The last two: an unparsable line counts, the 767-character one did not.
  EXPECT_EQ(1u, counters().unparsable);
}

TEST_F(Autocompile, ResultLineIsReadBackFromTheOutputTail) {
  // Text before the tag on the same line: only the tail search finds it.
  use_tool("echo 'x PSX_SHARD_RESULT ok=3 failed=0 skipped=2'\n");
  ASSERT_EQ(1, autocompile_request());
  ASSERT_TRUE(finish());
  // A line that does not start with the tag is refused by the line parser, yet the run is judged
  // good with the values from the tail. The line here ends in LF, unlike the table case that fails
  // without one.
  const AutocompileCounters k = counters();
  EXPECT_EQ(1, k.result_seen);
  EXPECT_EQ(3u, k.shard_ok);
  EXPECT_EQ(2u, k.shard_skipped);
  EXPECT_EQ(0u, k.fails);
  EXPECT_EQ(0, k.last_exit);
}

TEST_F(Autocompile, FailuresBackOffOneTwoFourSeconds) {
  use_tool("echo broken\nexit 1\n");
  // Each round ends exactly when the next request is allowed. The first failure at 1000000 sets
  // 1001000: a request at 1000999 is refused, one at 1001000 runs. The later limits are 1003000,
  // 1007000 and 1015000.
  for (const u64 delay : {1000u, 2000u, 4000u, 8000u}) {
    ASSERT_EQ(1, autocompile_request()) << delay;
    ASSERT_TRUE(finish());
    const AutocompileCounters k = counters();
    EXPECT_EQ(s_now + delay, k.next_request_ms);
    EXPECT_EQ(1, k.last_exit);
    s_now += delay - 1;
    EXPECT_EQ(0, autocompile_request()) << "before the delay has passed";
    EXPECT_FALSE(autocompile_busy());
    s_now += 1;
  }
  EXPECT_EQ(4u, counters().consecutive_fails);
  // After three failures the job says once that it is degraded.
  ASSERT_NE(nullptr, autocompile_degraded_reason());
  // Four runs have failed by now, but the text still says 3 because it was set at the third
  // failure.
  EXPECT_NE(std::string::npos, std::string(autocompile_degraded_reason()).find("failed 3 consecutive runs"));
  // The clock had reached 1015000, the end of the last delay, so going back gives a retry_ms of
  // 3000.
  s_now -= 3000;  // 3 s before the next request may start
  char buf[8192];
  ASSERT_GT(autocompile_status_json(buf, sizeof buf), 0);
  const json st = json::parse(buf);
  EXPECT_EQ(1, st["degraded"]);
  EXPECT_EQ(4, st["fails"]);
  EXPECT_EQ(1, st["last_exit"]);
  EXPECT_EQ(3000, st["retry_ms"]);
  EXPECT_EQ("broken\n", st["output_tail"]);
  EXPECT_EQ("idle", st["state"]);
}

TEST_F(Autocompile, ShutdownKillsTheRunningChildAndWhatItStarted) {
  const fs::path pid_file = root_ / "pid", escaped_file = root_ / "escaped";
  // Also a process that leaves the group and keeps the output pipe open:
  // shutdown must not wait for it.
  use_tool("setsid sleep 300 &\necho $! > '" + escaped_file.string() + "'\nsleep 300 &\necho $! > '" +
           pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'\nwait\n");
  ASSERT_EQ(1, autocompile_request());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t grandchild = std::atoi(read_text(pid_file).c_str());
  // An empty or missing file gives 0 here, which catches a tool that did not start in time.
  ASSERT_GT(grandchild, 0);
  autocompile_shutdown();
  EXPECT_EQ(0, autocompile_busy());
  const pid_t escaped = std::atoi(read_text(escaped_file).c_str());
  // setsid took this process out of the group, so the test ends it itself. The check matters
  // because kill with pid 0 would signal the test's own process group.
  if (escaped > 0) kill(escaped, SIGKILL);
  // The killed grandchild is reaped by init; wait until it is gone.
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    // The stat file cannot be read once the process is gone. The state letter follows the name in
    // parentheses, and Z is a dead process waiting to be reaped, which counts as gone.
    const std::string stat = read_text("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the sleep the tool started still runs";
}

TEST_F(Autocompile, PathsNeverBecomeShellCode) {
  // The runtime's own command: argv[0] is the bundled interpreter, here a
  // script that records its arguments and the environment it got.
  const fs::path exe = root_ / "exe", tool = exe / "overlay_toolchain";
  const fs::path seen = root_ / "seen.txt";
  // Writes one argument per line, then the two variables, so the test can check each value exactly
  // as the child received it.
  write_script(tool / "python" / "python",
               "printf '%s\\n' \"$@\" \"$PSX_OVERLAY_CAPTURES\" \"$PSX_OVERLAY_LIVE_AUTOCOMPILE\" > '" +
                   seen.string() + "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  // If a shell expanded this folder name, it would create a file named x; the end of the test
  // looks for one in the working folder of the run and in that of the test.
  const fs::path hostile = root_ / "$(touch x)" / "overlay_captures.json";
  const std::vector<std::string> argv =
      build_overlay_compile_command({exe.string(), hostile.string(), ""}, "gcc");
  ASSERT_FALSE(argv.empty());
  autocompile_set_cache_paths((exe / "cache").c_str(), hostile.c_str());
  autocompile_configure_argv(argv, root_.c_str());
  ASSERT_EQ(1, autocompile_request());
  ASSERT_TRUE(finish());
  EXPECT_EQ(0u, counters().fails);
  std::istringstream lines(read_text(seen));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(argv.size() + 1, got.size());  // the arguments after argv[0], the two variables
  EXPECT_EQ("--captures", got[1]);
  EXPECT_EQ(hostile.string(), got[2]);
  EXPECT_EQ(hostile.string(), got[got.size() - 2]);
  EXPECT_EQ("1", got.back());

  // A user-written command sees the paths only through its environment.
  use_tool("printf '%s' \"$1\" > '" + seen.string() + "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  // Replaces the command that use_tool just set. Inside double quotes the shell puts in the
  // variable's value as one word and does not expand it again, so the $(touch x) in it stays plain
  // text.
  autocompile_configure(("sh '" + (root_ / "tool.sh").string() + "' \"$PSX_OVERLAY_CAPTURES\"").c_str(),
                        root_.c_str());
  ASSERT_EQ(1, autocompile_request());
  ASSERT_TRUE(finish());
  EXPECT_EQ(hostile.string(), read_text(seen));
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  // A quote (or a control byte) in a path: no command at all.
  for (const char* bad : {"a\"b", "a'b", "a\nb"}) {
    EXPECT_TRUE(build_overlay_compile_command({exe.string(), (root_ / bad).string(), ""}, "gcc").empty()) << bad;
  }
}

TEST_F(Autocompile, CommandLineOfTheBundledToolchain) {
  // The mode is a global that adds --cps to the command, so the test saves it and puts it back at
  // the end.
  const s32 cps = g_psx_cps_mode;
  g_psx_cps_mode = 1;
  const std::vector<std::string> tcc = build_overlay_compile_command({"/x/bin", "/c/s.json", ""}, "tcc");
  // The order matters because later checks use fixed positions. Tool paths and the output folder
  // derive from the executable's folder, an empty game file becomes game.toml, and the --tcc pair
  // is there only for tcc.
  const std::vector<std::string> want = {"/x/bin/overlay_toolchain/python/python",
                                         "/x/bin/overlay_toolchain/compile_overlays.py",
                                         "--captures", "/c/s.json", "--game-toml", "game.toml",
                                         "--recompiler", "/x/bin/overlay_toolchain/korvalith-game",
                                         "--runtime-include", "/x/bin/overlay_toolchain/include",
                                         "--out-dir", "/x/bin/cache", "--cps", "--compiler", "tcc",
                                         "--tcc", "/x/bin/overlay_toolchain/tcc/tcc"};
  EXPECT_EQ(want, tcc);
  const std::vector<std::string> gcc = build_overlay_compile_command({"/x/bin", "/c/s.json", "g.toml"}, "gcc");
  // Index 4 is --game-toml, so its value is at 5.
  EXPECT_EQ("g.toml", gcc[5]);
  EXPECT_EQ((std::vector<std::string>{"--cps", "--compiler", "gcc"}),
            std::vector<std::string>(gcc.end() - 3, gcc.end()));
  g_psx_cps_mode = 0;
  // With the mode off, --cps is left out and --compiler moves up from index 13 to 12.
  EXPECT_EQ("--compiler", build_overlay_compile_command({"/x", "/c", ""}, "gcc")[12]);
  g_psx_cps_mode = cps;
}

TEST_F(Autocompile, ProviderWithoutConfigurationDoesNothing) {
  const CodeProvider* p = code_provider_active();
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("gcc", p->name);
  // SetUp has reset the job and nothing configured it since, so a request is refused and a poll
  // has nothing to do.
  EXPECT_EQ(0, p->configured());
  EXPECT_EQ(0, p->request());
  EXPECT_EQ(0, p->busy());
  p->poll();
  char buf[4096];
  ASSERT_GT(autocompile_status_json(buf, sizeof buf), 0);
  const json st = json::parse(buf);
  EXPECT_EQ(0, st["configured"]);
  EXPECT_EQ("idle", st["state"]);
  // -1 marks that no run has ended yet, which keeps it apart from exit code 0.
  EXPECT_EQ(-1, st["last_exit"]);
  EXPECT_EQ("", st["output_tail"]);
  EXPECT_EQ(0, st["degraded"]);
}

TEST(AutocompileDiag, ResultLines) {
  // The tag must open the line and ok, failed and skipped must all be there. Further tokens need a
  // name and a value of digits; tabs and a final CR are accepted.
  const struct {
    const char* line;
    int accepted;
  } cases[] = {
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=812", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed=7\t b_2=0\r", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 note=fast", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 =5", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 x", 0},
      {"note PSX_SHARD_RESULT ok=3 failed=0 skipped=1", 0},
  };
  for (const auto& c : cases) {
    // 99 appears in none of the lines, so it shows whether a rejected line wrote to the outputs.
    u32 ok = 99, failed = 99, skipped = 99;
    EXPECT_EQ(c.accepted, shard_result_values(c.line, &ok, &failed, &skipped)) << c.line;
    if (c.accepted) {
      EXPECT_EQ(3u, ok);
      EXPECT_EQ(0u, failed);
      EXPECT_EQ(1u, skipped);
    } else {
      EXPECT_EQ(99u, ok) << "a rejected line stores nothing";
    }
  }
}

TEST(AutocompileDiag, JsonEscaping) {
  char out[64];
  const char in[] = "a\"b\\c\nd\re\tf\x01\xE2";
  // The length leaves out the literal's terminating zero, which would otherwise be escaped as
  // well.
  json_escape_into(out, sizeof out, in, sizeof in - 1);
  EXPECT_STREQ("a\\\"b\\\\c\\nde\\tf\\u0001\\u00e2", out);
  EXPECT_EQ("a\"b\\c\nde\tf\x01\xC3\xA2", json::parse(std::string("\"") + out + "\"").get<std::string>());
  // Output stops at size - 8 characters.
  char small[16];
  const std::string many(40, 'z');
  json_escape_into(small, sizeof small, many.data(), many.size());
  EXPECT_EQ(8u, std::strlen(small));
}

TEST(AutocompileDiag, CommandChecksNameTheMissingPaths) {
  autocompile_reset_for_tests();
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "autocompile_checks";
  fs::create_directories(dir / "tools");
  // The quoted interpreter path contains a space and must be taken as one word; its failure is the
  // one reported, although tools/gen is missing too.
  autocompile_configure("\"/no such/interp\" x.py --recompiler=tools/gen --runtime-include \"inc\"", dir.c_str());
  ASSERT_NE(nullptr, autocompile_degraded_reason());
  EXPECT_NE(std::string::npos, std::string(autocompile_degraded_reason()).find("\"/no such/interp\" does not resolve"));
  autocompile_reset_for_tests();
  // sh can be found, so the check gets as far as --recompiler. Only the tools folder was created,
  // and the message shows the relative path resolved against the working folder.
  autocompile_configure("sh x.py --recompiler=tools/gen --runtime-include inc", dir.c_str());
  ASSERT_NE(nullptr, autocompile_degraded_reason());
  const std::string reason = autocompile_degraded_reason();
  EXPECT_NE(std::string::npos, reason.find("--recompiler \"tools/gen\" does not exist (resolved to \"" +
                                           (dir / "tools/gen").string() + "\")"))
      << reason;
  autocompile_reset_for_tests();
}

}  // namespace
