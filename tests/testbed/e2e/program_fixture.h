// Runs the real program (korvalith with the test bed's translated BIOS and
// programs) as a child process in a scratch working folder, with its own
// environment, and reads what it left: exit code, output, the exit trace.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guest/include/testbed.h"
#include "platform/process.h"

namespace program_fixture {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mailbox block as the exit trace's stack words show it (the guest
// leaves sp at TB_EXIT_SP when it exits).
struct Verdict {
  bool present = false;
  uint32_t magic = 0, verdict = 0, program = 0, checks = 0, frame_cycles = 0, run = 0, passed = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::path(KORVALITH_TEST_TMP) /
          (std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // Starts the program; its output goes to files in the working folder.
  pid_t start(const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command(argv, env);
  }

  // The same for any command (a tool that starts the program itself).
  pid_t start_command(const std::vector<std::string>& argv, const Env& env = {}) {
    const int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    platform::SpawnOptions opt;
    opt.env = platform::environment_with(env);
    opt.cwd = dir;
    opt.stdin_fd = null_fd;
    opt.stdout_fd = out;
    opt.stderr_fd = err;
    pid_t pid = -1;
    std::string why;
    const bool ok = platform::spawn_process(argv, opt, &pid, &why);
    ::close(out);
    ::close(err);
    ::close(null_fd);
    EXPECT_TRUE(ok) << why;
    return ok ? pid : -1;
  }

  // Waits for the child (killing it after the time-out); its exit code, or
  // -1 when it had to be killed.
  int finish(pid_t pid, int seconds = 300) {
    if (pid <= 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        platform::kill_process_group(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        out = read_text(dir / "stdout.txt");
        err = read_text(dir / "stderr.txt");
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out = read_text(dir / "stdout.txt");
    err = read_text(dir / "stderr.txt");
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  int run(const std::vector<std::string>& args, const Env& env = {}) {
    return finish(start(args, env));
  }

  // A copy of the program with its bundled BIOS and assets in a folder of
  // its own (settings, mods and remembered choices live beside it); later
  // runs start that copy.
  void install_program_in(const fs::path& install) {
    fs::create_directories(install);
    const fs::path built = fs::path(KORVALITH_TESTBED_PROGRAM).parent_path();
    fs::copy_file(KORVALITH_TESTBED_PROGRAM, install / "korvalith");
    fs::copy(built / "bios", install / "bios", fs::copy_options::recursive);
    fs::copy(built / "assets", install / "assets", fs::copy_options::recursive);
    program = (install / "korvalith").string();
  }

  std::string cards() const { return (dir / "cards").string(); }

  nlohmann::json exit_trace() const {
    return nlohmann::json::parse(read_text(dir / "psx_cps_exit_trace.json"));
  }

  static uint32_t hex(const nlohmann::json& v) {
    return static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16));
  }

  Verdict verdict() const {
    Verdict v;
    const nlohmann::json t = exit_trace();
    const uint32_t block = 0x80000000u + TB_MAILBOX_PHYS + TB_RESULT_OFF;
    auto word = [&](uint32_t off, uint32_t& out) {
      for (const auto& e : t["stack"])
        if (hex(e["addr"]) == block + off) {
          out = hex(e["val"]);
          return true;
        }
      return false;
    };
    v.present = word(TBR_MAGIC, v.magic) && word(TBR_VERDICT, v.verdict) &&
                word(TBR_PROGRAM, v.program) && word(TBR_CHECKS, v.checks) &&
                word(TBR_FRAME_CYCLES, v.frame_cycles) && word(TBR_RUN, v.run) &&
                word(TBR_PASSED, v.passed);
    return v;
  }

  fs::path dir;
  std::string out, err;
  std::string program = KORVALITH_TESTBED_PROGRAM;  // a test may run a link to it
};

}  // namespace program_fixture
