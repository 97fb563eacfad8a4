/*
 * Starts real child processes and checks what they receive, how they end and how failures are
 * reported. For the argument test the child is this same executable: a constructor that runs
 * before main sees KORVALITH_CHILD_OUT, writes its arguments and surroundings to that file and
 * exits, and the parent waits before comparing the file. The other cases cover environment
 * merging, program lookup and the lifetime of children.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <csignal>

#include "platform/file_util.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

// When started by the tests below (this same executable, marked by its
// environment), write what the child received and leave before gtest runs.
// glibc hands init_array functions the real argc/argv.
__attribute__((constructor)) static void child_mode_before_main(int argc, char** argv, char**) {
  // Without the variable this is an ordinary test run, and control goes on to main.
  const char* out = std::getenv("KORVALITH_CHILD_OUT");
  if (!out) return;
  std::string dump;
  // Every argument is closed by a zero byte, so empty arguments and the borders between arguments
  // stay visible in the dump.
  for (int i = 0; i < argc; ++i) dump += std::string(argv[i]) + '\0';
  // Writes 1 when the child leads its own process group, which the parent expects.
  dump += "|pgrp=" + std::to_string(::getpgrp() == ::getpid());
  dump += "|path=" + std::string(std::getenv("PATH") ? "set" : "unset");
  dump += "|stdin_tty=" + std::to_string(::isatty(0));
  platform::write_file_atomic(out, dump);
  const char* code = std::getenv("KORVALITH_CHILD_EXIT");
  // Ends the process before main, so gtest does not act on arguments such as "--gtest_list_tests".
  std::_Exit(code ? std::atoi(code) : 0);
}

TEST(Process, ChildGetsArgumentsByteForByteWithoutShell) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "spawn";
  fs::create_directories(dir);
  fs::path out = dir / "args.bin";
  fs::remove(out);
  // The list mixes quotes, spaces, a command separator, substitutions and an empty argument. A
  // shell would change or run them, while a direct start passes them through unchanged.
  std::vector<std::string> argv = {platform::executable_path().string(),
                                   "two words",
                                   "\"double\" 'single'",
                                   "a;rm -rf /nonexistent",
                                   "$(touch " + (dir / "pwned").string() + ")",
                                   "`id`",
                                   "-leading-dash",
                                   "--gtest_list_tests",
                                   "",
                                   "tab\there\\back"};
  platform::SpawnOptions opt;
  // These two entries are the child's whole environment, which is why the dump must say that PATH
  // is unset.
  opt.env = {"KORVALITH_CHILD_OUT=" + out.string(), "KORVALITH_CHILD_EXIT=7"};
  pid_t pid = -1;
  std::string err;
  ASSERT_TRUE(platform::spawn_process(argv, opt, &pid, &err)) << err;
  EXPECT_EQ(platform::wait_process(pid), 7);

  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  // The child inherits standard input, so its terminal state must match that of the test process,
  // whichever that is.
  want += "|pgrp=1|path=unset|stdin_tty=" + std::to_string(::isatty(0));
  std::string got;
  ASSERT_TRUE(platform::read_text_file_capped(out, 1 << 20, got));
  EXPECT_EQ(got, want);
  // This file would exist if the $(touch ...) argument had been run by a shell.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Process, MissingProgramIsAnErrorNamingIt) {
  pid_t pid = -1;
  std::string err;
  EXPECT_FALSE(platform::spawn_process({"/nonexistent/decoder", "x"}, {}, &pid, &err));
  EXPECT_NE(err.find("/nonexistent/decoder"), std::string::npos) << err;
  // An empty argument list names no program and is refused too.
  EXPECT_FALSE(platform::spawn_process({}, {}, &pid, &err));
}

TEST(Process, EnvironmentWithLeavesOursAlone) {
  ::setenv("KORVALITH_TEST_ENV_A", "ours", 1);
  auto env = platform::environment_with({{"KORVALITH_TEST_ENV_A", "child"}, {"KORVALITH_TEST_ENV_B", "new"}});
  EXPECT_STREQ(std::getenv("KORVALITH_TEST_ENV_A"), "ours");
  // Exactly one entry shows that the override replaced the inherited value. With two entries of
  // the same name, the child could pick up the wrong one.
  EXPECT_EQ(std::count(env.begin(), env.end(), "KORVALITH_TEST_ENV_A=child"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KORVALITH_TEST_ENV_A=ours"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KORVALITH_TEST_ENV_B=new"), 1);
  ::unsetenv("KORVALITH_TEST_ENV_A");
}

TEST(Process, FindOnPath) {
  EXPECT_FALSE(platform::find_program_on_path("sh").empty());
  EXPECT_TRUE(platform::find_program_on_path("no-such-program-korvalith").empty());
  // A name containing a slash is already a path and comes back unchanged, without a search.
  EXPECT_EQ(platform::find_program_on_path("./x"), fs::path("./x"));
}

TEST(Process, ChildrenDieWithTheirSpawnerAndAtShutdown) {
  fs::path sleep_bin = platform::find_program_on_path("sleep");
  ASSERT_FALSE(sleep_bin.empty());
  platform::SpawnOptions opt;
  // Spawned from a thread that then ends: the kernel kills the child.
  pid_t orphan = -1;
  // The join ends the spawning thread while the process lives on. On Linux a parent-death signal
  // follows the thread that created the child, so the sleeper is killed long before its 30 seconds
  // are over, and the main thread can still collect it.
  std::thread([&] { ASSERT_TRUE(platform::spawn_process({sleep_bin.string(), "30"}, opt, &orphan)); }).join();
  EXPECT_EQ(platform::wait_process(orphan), 128 + SIGKILL);
  // Still running at shutdown: its whole group is killed.
  pid_t child = -1;
  ASSERT_TRUE(platform::spawn_process({sleep_bin.string(), "30"}, opt, &child));
  // As leader of its own group, the child can be killed together with its descendants without the
  // signal reaching the test process.
  EXPECT_EQ(::getpgid(child), child);
  platform::kill_spawned_process_groups();
  EXPECT_EQ(platform::wait_process(child), 128 + SIGKILL);
}
