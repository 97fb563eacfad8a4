// CRC-32 and SHA-256 throughput on one 64 MiB buffer, each with its ratio to
// its peer measured in the same run: zlib's crc32 for CRC-32 and the
// sha256sum program (spawned on a temp file of the same bytes) for SHA-256.
#include "disc/crc32.h"
#include "disc/psx_sha256.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr size_t kBufBytes = 64u << 20;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = uint8_t(v >> (8 * k));
    }
    return b;
  }();
  return buf;
}

const std::string& temp_file() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/korvalith_bench_sha_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return std::string();
    const auto& b = buffer();
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(fd, b.data() + done, b.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void BM_Crc32(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(b.data(), b.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void BM_Sha256(benchmark::State& state) {
  const auto& b = buffer();
  uint8_t d[32];
  for (auto _ : state) {
    psx_sha256_compute(b.data(), b.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

// Wall time of one sha256sum run over the temp file, output discarded.
void BM_Sha256sumProgram(benchmark::State& state) {
  const std::string& path = temp_file();
  if (path.empty()) {
    state.SkipWithError("cannot write temp file");
    return;
  }
  const std::string program = platform::find_program_on_path("sha256sum").string();
  if (program.empty()) {
    state.SkipWithError("sha256sum not found");
    return;
  }
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  opt.stdout_fd = null_fd;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (!platform::spawn_process({program, path}, opt, &pid)) {
      state.SkipWithError("sha256sum cannot be started");
      break;
    }
    const int code = platform::wait_process(pid);
    auto t1 = std::chrono::steady_clock::now();
    if (code != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (null_fd >= 0) close(null_fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufBytes));
}

BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumProgram)->UseManualTime()->Unit(benchmark::kMillisecond);

// Console output plus each run's bytes per second, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (!r.error_occurred && it != r.counters.end())
        rate[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

void print_ratio(const RatioReporter& rep, const char* ours, const char* peer, const char* label) {
  auto a = rep.rate.find(ours), b = rep.rate.find(peer);
  if (a == rep.rate.end() || b == rep.rate.end() || b->second <= 0) {
    std::printf("%s: peer not measured\n", label);
    return;
  }
  std::printf("%s: %.0f MiB/s vs %.0f MiB/s, ratio %.2fx\n", label, a->second / 1048576.0,
              b->second / 1048576.0, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_ratio(rep, "BM_Crc32", "BM_ZlibCrc32", "crc32 vs zlib crc32");
  print_ratio(rep, "BM_Sha256", "BM_Sha256sumProgram/manual_time", "sha256 vs sha256sum");
  if (!temp_file().empty()) std::remove(temp_file().c_str());
  benchmark::Shutdown();
  return 0;
}
