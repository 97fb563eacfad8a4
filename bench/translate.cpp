// Wall-clock time of the test translator on the test BIOS and on the test
// programs, the two translations every build of the test bed runs. The
// translator is a child process (Python), started the way the build starts
// it; there is no peer, so the figure is the time itself and the sum of the
// two per build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

#ifndef KORVALITH_TESTBED_NO_IMAGES
std::string out_path(const char* name) {
  std::filesystem::create_directories(KORVALITH_BENCH_TMP);
  return std::string(KORVALITH_BENCH_TMP) + "/" + name;
}

// One translation; false (with the reason in the state) when it failed.
bool translate(benchmark::State& state, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KORVALITH_PYTHON_EXE, KORVALITH_TRANSLATOR};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  pid_t pid = 0;
  std::string err;
  if (!platform::spawn_process(argv, opt, &pid, &err)) {
    state.SkipWithError(err.c_str());
    return false;
  }
  const int code = platform::wait_process(pid);
  if (code != 0) {
    state.SkipWithError(("translator exited with " + std::to_string(code)).c_str());
    return false;
  }
  return true;
}

void BM_TranslateTestBios(benchmark::State& state) {
  const std::vector<std::string> args = {
      "bios", "--rom", KORVALITH_TESTBED_ROM, "--elf", KORVALITH_TESTBED_BIOS_ELF,
      "--name", "TESTBIOS", "--redistributable", "--out", out_path("bios.cpp"),
      "--out-dispatch", out_path("bios_dispatch.cpp")};
  for (auto _ : state)
    if (!translate(state, args)) break;
}

void BM_TranslateTestPrograms(benchmark::State& state) {
  const std::vector<std::string> args = {
      "game", "--elf", KORVALITH_TESTBED_PROG_ELF, "--entry", "computed_landing", "--out", out_path("game.cpp"),
      "--out-dispatch", out_path("game_dispatch.cpp"), "--symbols-out", out_path("game_symbols.cpp")};
  for (auto _ : state)
    if (!translate(state, args)) break;
}
#else
void BM_TranslateTestBios(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("the test bed images are not built (no MIPS compiler)");
}
void BM_TranslateTestPrograms(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("the test bed images are not built (no MIPS compiler)");
}
#endif

BENCHMARK(BM_TranslateTestBios)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TranslateTestPrograms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Console output plus each run's wall time per iteration, in milliseconds.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) ms[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto bios = rep.ms.find("BM_TranslateTestBios");
  const auto game = rep.ms.find("BM_TranslateTestPrograms");
  if (bios == rep.ms.end() || game == rep.ms.end()) {
    std::printf("translation time: not measured\n");
  } else {
    std::printf("translation time (wall clock, one run each): test BIOS %.0f ms, test programs %.0f ms,"
                " per build %.0f ms\n",
                bios->second, game->second, bios->second + game->second);
  }
  benchmark::Shutdown();
  return bios == rep.ms.end() || game == rep.ms.end() ? 1 : 0;
}
