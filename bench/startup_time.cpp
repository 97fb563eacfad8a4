// Start-up time of the real program, headless: from starting the process to
// its first guest instruction (the line it writes right before the guest
// runs from the BIOS reset vector). Prints the time, its ratio to the 100 ms
// target, and the floor measured in the same run: a process that loads the
// same shared libraries and writes that line at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

#ifdef KORVALITH_TESTBED_PROGRAM
namespace {

constexpr double kTargetMs = 100.0;
constexpr const char* kFirstInstruction = "korvalith runtime: executing from PC=0xBFC00000\n";
double s_floor_ms = 0;

// Seconds until the line shows, or a negative value when it never does.
double one_start(const std::vector<std::string>& argv, const std::filesystem::path& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  opt.cwd = work;
  opt.stdin_fd = null_fd;
  opt.stdout_fd = fds[1];
  opt.stderr_fd = null_fd;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const bool started = platform::spawn_process(argv, opt, &pid);
  ::close(fds[1]);
  ::close(null_fd);
  double seconds = -1;
  std::string seen;
  while (started) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(kFirstInstruction) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
  }
  ::close(fds[0]);
  if (started) {
    platform::kill_process_group(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return seconds;
}

// Mean milliseconds to the line over the iterations; 0 after an error.
double measure(benchmark::State& state, const std::vector<std::string>& argv) {
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     ("korvalith_startup_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  double total_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    const double s = one_start(argv, work);
    if (s < 0) {
      state.SkipWithError("the program did not reach its first guest instruction");
      break;
    }
    state.SetIterationTime(s);
    total_ms += s * 1000.0;
    ++runs;
  }
  std::filesystem::remove_all(work);
  return runs ? total_ms / runs : 0;
}

void BM_StartupFloor(benchmark::State& state) {
  s_floor_ms = measure(state, {KORVALITH_STARTUP_FLOOR});
  state.counters["floor_ms"] = s_floor_ms;
}

void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
  const std::string cards =
      (std::filesystem::temp_directory_path() / ("korvalith_startup_cards_" + std::to_string(::getpid())))
          .string();
  const double ms = measure(state, {KORVALITH_TESTBED_PROGRAM, "--headless", "--disc",
                                    KORVALITH_TESTBED_IDLE_DISC, "--memcard-dir", cards});
  std::filesystem::remove_all(cards);
  if (ms <= 0) return;
  state.counters["startup_ms"] = ms;
  state.counters["ratio_to_100ms_target"] = ms / kTargetMs;
  if (s_floor_ms > 0) state.counters["ratio_to_floor"] = ms / s_floor_ms;
  std::printf("start-up to first guest instruction: %.2f ms (%.3f of the %.0f ms target); a process "
              "loading the same libraries: %.2f ms (start-up %.2fx that floor, %.2f ms above it)\n",
              ms, ms / kTargetMs, kTargetMs, s_floor_ms, s_floor_ms > 0 ? ms / s_floor_ms : 0.0,
              ms - s_floor_ms);
}

}  // namespace

BENCHMARK(BM_StartupFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartupToFirstGuestInstruction)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
#else
void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
  state.SkipWithError("no test bed program in this build (needs the MIPS cross compiler)");
}
BENCHMARK(BM_StartupToFirstGuestInstruction);
#endif

BENCHMARK_MAIN();
