// Sequential sector reads of a compressed CHD (chdman's default codecs), in
// MB/s of 2352-byte sectors, next to `chdman extractcd` on the same file in
// the same run, printed as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "disc/chd_mount.h"
#include "tests/disc/chd_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  fs::path chd;
  uint32_t sectors = 0;
  bool ok = false;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// About 21 MB of disc: a data track, audio with a stored pregap, more audio.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture r;
    char tmpl[] = "/tmp/bench_chd_XXXXXX";
    if (!mkdtemp(tmpl)) return r;
    r.dir = tmpl;
    const auto disc = chd_fixture::make_disc(r.dir / "src", 6000, 2400, 300);
    r.chd = r.dir / "disc.chd";
    r.sectors = disc.total_lba;
    r.ok = chd_fixture::make_chd(disc.cue, r.chd);
    fs::remove_all(r.dir / "src");
    return r;
  }();
  return f;
}

double g_ours_mbps = 0;
double g_chdman_mbps = 0;

double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

void BM_ChdSequentialRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("chdman could not make the CHD");
    return;
  }
  uint8_t sector[2352];
  uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<PS1::CDTrack> toc;
    auto st = PS1::mount_chd(f.chd.string(), toc);
    if (!st) {
      state.SkipWithError("mount failed");
      return;
    }
    for (uint32_t lba = 0; lba < st->total_frames; ++lba) {
      if (!PS1::read_chd_raw(*st, lba, sector, nullptr)) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(sector);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += uint64_t(st->total_frames) * 2352;
  }
  state.SetBytesProcessed(int64_t(bytes));
  g_ours_mbps = mbps(bytes, seconds);
  state.counters["MB/s"] = g_ours_mbps;
}
BENCHMARK(BM_ChdSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ChdmanExtractcd(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("chdman could not make the CHD");
    return;
  }
  const fs::path cue = f.dir / "out.cue", bin = f.dir / "out.bin";
  uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (chd_fixture::run({"chdman", "extractcd", "-i", f.chd.string(), "-o", cue.string(), "-ob",
                          bin.string(), "-f"}) != 0) {
      state.SkipWithError("chdman extractcd failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += uint64_t(f.sectors) * 2352;
  }
  state.SetBytesProcessed(int64_t(bytes));
  g_chdman_mbps = mbps(bytes, seconds);
  state.counters["MB/s"] = g_chdman_mbps;
  if (g_ours_mbps > 0) state.counters["ours/chdman"] = g_ours_mbps / g_chdman_mbps;
}
BENCHMARK(BM_ChdmanExtractcd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours_mbps > 0 && g_chdman_mbps > 0)
    std::printf("chd sequential read: %.1f MB/s, chdman extractcd: %.1f MB/s, ratio %.2f\n",
                g_ours_mbps, g_chdman_mbps, g_ours_mbps / g_chdman_mbps);
  else if (g_ours_mbps > 0)
    std::printf("chd sequential read: %.1f MB/s (chdman not measured)\n", g_ours_mbps);
  return 0;
}
