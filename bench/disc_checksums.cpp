// CRC-32 and SHA-256 throughput on one 64 MiB buffer in memory, each with
// its ratio to a peer doing the same work on the same buffer in the same
// run, all timed on the wall clock: zlib's crc32 for CRC-32 and OpenSSL's
// SHA256 (CPU-specific code) for SHA-256.
#include "disc/crc32.h"
#include "disc/psx_sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Times four checksum routines over one shared buffer and prints how each of ours compares with
// its peer. The buffer is built on first use, ahead of the timing loop that asked for it. Every
// benchmark reports its bytes processed, the reporter keeps the resulting rates by benchmark name,
// and the ratio lines look them up once all runs have ended.
constexpr size_t kBufBytes = 64u << 20;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufBytes);
    // The fixed seed gives the same bytes in every run of the program.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      // Stores the low byte first whatever the host's byte order: 0x0807060504030201 puts 01 at
      // b[i] and 08 at b[i + 7]. The buffer size is a multiple of 8, so the last write stays
      // inside.
      for (int k = 0; k < 8; ++k) b[i + k] = uint8_t(v >> (8 * k));
    }
    return b;
  }();
  return buf;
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

void BM_OpenSslSha256(benchmark::State& state) {
  const auto& b = buffer();
  uint8_t d[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(b.data(), b.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

// UseRealTime bases the rate on wall time and adds "/real_time" to the name, which main's lookups
// must spell out.
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
// Console output plus each run's bytes per second, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Failed runs leave no entry, so print_ratio reports them as not measured.
      if (!r.error_occurred && it != r.counters.end())
        rate[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

void print_ratio(const RatioReporter& rep, const char* ours, const char* peer, const char* label) {
  auto a = rep.rate.find(ours), b = rep.rate.find(peer);
  // Either name can be absent, for example when a benchmark filter excludes it; the rate check
  // keeps the division from a zero divisor.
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
  print_ratio(rep, "BM_Crc32/real_time", "BM_ZlibCrc32/real_time",
              "crc32 vs zlib crc32 (same buffer, wall clock; above 1 = ours faster)");
  print_ratio(rep, "BM_Sha256/real_time", "BM_OpenSslSha256/real_time",
              "sha256 vs OpenSSL SHA256 (same buffer, wall clock; above 1 = ours faster)");
  benchmark::Shutdown();
  return 0;
}
