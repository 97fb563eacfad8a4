// Start-up time of the real program, headless: from starting the process to
// its first guest instruction (the line it writes right before the guest
// runs from the BIOS reset vector). Prints the time, its ratio to the 100 ms
// target, and the floor measured in the same run: a process that loads the
// same shared libraries and writes that line at once.
//
// Then the same start with a disc of real size: the boot disc's sectors
// padded to 700 MiB with data sectors of mixed content, as cue/bin and as a
// CHD of it (made once by chdman into the build folder), each against the
// small disc (target: within 100 ms of it); and the SHA-256 of that image
// as the mods would take it, against `openssl dgst -sha256` on the same
// file in the same run (target: at least 0.8 of its speed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "platform/process.h"
#include "tests/disc/chd_fixture.h"

#ifdef KORVALITH_TESTBED_PROGRAM
namespace {

constexpr double kTargetMs = 100.0;
constexpr const char* kFirstInstruction = "korvalith runtime: executing from PC=0xBFC00000\n";
double s_floor_ms = 0, s_small_ms = 0, s_big_cue_ms = 0, s_big_chd_ms = 0;
double s_ours_mbps = 0, s_openssl_mbps = 0;

constexpr uint32_t kBigSectors = uint32_t((700ull << 20) / 2352);
constexpr char kSerialLine[] = "BOOT = cdrom:\\SLUS_000.01;1\r\n";

// The 700 MiB disc, cue/bin and CHD, made once; empty paths when it cannot
// be made here.
struct BigDisc {
  std::string cue, bin, chd;
};

bool make_big_disc(const std::filesystem::path& dir, BigDisc& d) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path bin = dir / "big.bin", cue = dir / "big.cue", chd = dir / "big.chd";
  std::error_code ec;
  const fs::path made = dir / "big.made";  // written last: the set is whole
  if (!fs::exists(made) || fs::file_size(bin, ec) != uint64_t(kBigSectors) * 2352 || !fs::exists(chd)) {
    std::vector<uint8_t> boot =
        chd_fixture::read_file(fs::path(KORVALITH_TESTBED_IDLE_DISC).replace_extension(".bin"));
    if (boot.empty()) return false;
    std::fprintf(stderr, "making the 700 MiB test disc in %s (once)...\n", dir.c_str());
    FILE* f = std::fopen(bin.c_str(), "wb");
    if (!f) return false;
    const uint32_t boot_sectors = uint32_t(boot.size() / 2352);
    bool ok = std::fwrite(boot.data(), 1, size_t(boot_sectors) * 2352, f) == size_t(boot_sectors) * 2352;
    chd_fixture::Rng rng{7};
    std::vector<uint8_t> chunk(2352 * 256);
    for (uint32_t lba = boot_sectors; lba < kBigSectors && ok;) {
      const uint32_t n = std::min<uint32_t>(256, kBigSectors - lba);
      for (uint32_t i = 0; i < n; ++i) chd_fixture::data_sector(lba + i, &chunk[size_t(i) * 2352], rng);
      // A real game's boot line names its serial (the boot disc's does
      // not): without one, identification reads its whole 16 MiB area.
      if (lba == boot_sectors) std::memcpy(&chunk[24], kSerialLine, sizeof kSerialLine - 1);
      ok = std::fwrite(chunk.data(), 1, size_t(n) * 2352, f) == size_t(n) * 2352;
      lba += n;
    }
    ok = std::fclose(f) == 0 && ok;
    std::FILE* c = std::fopen(cue.c_str(), "w");
    ok = ok && c && std::fputs("FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", c) >= 0;
    if (c) ok = std::fclose(c) == 0 && ok;
    fs::remove(chd, ec);
    if (!ok || !chd_fixture::make_chd(cue, chd)) return false;
    std::ofstream(made) << "700 MiB disc with a serial boot line\n";
  }
  d = {cue.string(), bin.string(), chd.string()};
  return true;
}

const BigDisc& big_disc() {
  static BigDisc d;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!make_big_disc(KORVALITH_BENCH_DISC_DIR, d)) d = {};
  }
  return d;
}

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

double measure_disc(benchmark::State& state, const std::string& disc) {
  const std::string cards =
      (std::filesystem::temp_directory_path() / ("korvalith_startup_cards_" + std::to_string(::getpid())))
          .string();
  const double ms = measure(state, {KORVALITH_TESTBED_PROGRAM, "--headless", "--disc", disc,
                                    "--memcard-dir", cards});
  std::filesystem::remove_all(cards);
  return ms;
}

void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
  const double ms = measure_disc(state, KORVALITH_TESTBED_IDLE_DISC);
  s_small_ms = ms;
  if (ms <= 0) return;
  state.counters["startup_ms"] = ms;
  state.counters["ratio_to_100ms_target"] = ms / kTargetMs;
  if (s_floor_ms > 0) state.counters["ratio_to_floor"] = ms / s_floor_ms;
  std::printf("start-up to first guest instruction: %.2f ms (%.3f of the %.0f ms target); a process "
              "loading the same libraries: %.2f ms (start-up %.2fx that floor, %.2f ms above it)\n",
              ms, ms / kTargetMs, kTargetMs, s_floor_ms, s_floor_ms > 0 ? ms / s_floor_ms : 0.0,
              ms - s_floor_ms);
}

// The same start with the 700 MiB disc in one form; its time above the
// small disc's.
void big_start(benchmark::State& state, const std::string BigDisc::*form, double* out) {
  const BigDisc& d = big_disc();
  if (d.cue.empty()) {
    state.SkipWithError("the 700 MiB disc could not be made (chdman?)");
    return;
  }
  *out = measure_disc(state, d.*form);
  if (*out <= 0) return;
  state.counters["startup_ms"] = *out;
  if (s_small_ms > 0) state.counters["above_small_disc_ms"] = *out - s_small_ms;
}
void BM_StartupBigCueBin(benchmark::State& state) { big_start(state, &BigDisc::cue, &s_big_cue_ms); }
void BM_StartupBigChd(benchmark::State& state) { big_start(state, &BigDisc::chd, &s_big_chd_ms); }

// Best of the iterations, in MB/s of the file.
template <typename Run>
double best_mbps(benchmark::State& state, uint64_t bytes, Run run) {
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run()) {
      state.SkipWithError("hash failed");
      return 0;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::max(best, double(bytes) / 1e6 / s);
  }
  state.counters["MB/s"] = best;
  return best;
}

uint64_t big_bin_bytes() { return uint64_t(kBigSectors) * 2352; }

void BM_Sha256OfTheImage(benchmark::State& state) {
  const BigDisc& d = big_disc();
  if (d.bin.empty()) return state.SkipWithError("no 700 MiB disc");
  s_ours_mbps = best_mbps(state, big_bin_bytes(), [&] {
    std::string digest;
    return KorvalithV4::sha256_file(d.bin, digest, nullptr) && digest.size() == 64;
  });
}

void BM_OpensslDgstSha256(benchmark::State& state) {
  const BigDisc& d = big_disc();
  if (d.bin.empty()) return state.SkipWithError("no 700 MiB disc");
  s_openssl_mbps = best_mbps(state, big_bin_bytes(), [&] {
    return chd_fixture::run({"openssl", "dgst", "-sha256", d.bin}) == 0;
  });
}

void print_summary() {
  std::printf("start-up to first guest instruction: 84 KB disc %.1f ms; 700 MiB cue/bin %.1f ms (%+.1f ms); "
              "700 MiB CHD %.1f ms (%+.1f ms); target within %.0f ms of the small disc\n",
              s_small_ms, s_big_cue_ms, s_big_cue_ms - s_small_ms, s_big_chd_ms,
              s_big_chd_ms - s_small_ms, kTargetMs);
  if (s_openssl_mbps > 0)
    std::printf("SHA-256 of the 700 MiB image: %.0f MB/s vs openssl dgst %.0f MB/s, ratio %.2f "
                "(target at least 0.80)\n",
                s_ours_mbps, s_openssl_mbps, s_ours_mbps / s_openssl_mbps);
}

}  // namespace

BENCHMARK(BM_StartupFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartupToFirstGuestInstruction)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_StartupBigCueBin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupBigChd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Sha256OfTheImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpensslDgstSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
#else
void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
  state.SkipWithError("no test bed program in this build (needs the MIPS cross compiler)");
}
BENCHMARK(BM_StartupToFirstGuestInstruction);
BENCHMARK_MAIN();
#endif
