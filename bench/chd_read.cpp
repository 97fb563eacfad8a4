// Sequential sector reads of a compressed CHD (chdman's default codecs), in
// MB/s of 2352-byte sectors. The peer ratio compares the same work on the
// same file in the same run, on the wall clock: every hunk decoded and the
// image checked against its SHA-1 values, by chd_verify here and by
// `chdman verify` there (whose process start, timed as `chdman info` on the
// same file, is taken off).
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
    r.ok = chd_fixture::make_chd(disc.cue, r.chd);
    fs::remove_all(r.dir / "src");
    return r;
  }();
  return f;
}

double g_ours_mbps = 0;
double g_ours_verify_mbps = 0;
double g_chdman_verify_s = 0, g_chdman_info_s = 0;
uint64_t g_logical_bytes = 0;

double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// Wall seconds of all iterations of once(fixture), which says what failed
// (null on success); negative when the fixture or a run failed.
template <class Once>
double timed_runs(benchmark::State& state, Once once) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("chdman could not make the CHD");
    return -1;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (const char* failed = once(f)) {
      state.SkipWithError(failed);
      return -1;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return seconds;
}

void BM_ChdSequentialRead(benchmark::State& state) {
  uint64_t bytes = 0;
  const double seconds = timed_runs(state, [&](const Fixture& f) -> const char* {
    uint8_t sector[2352];
    std::vector<PS1::CDTrack> toc;
    auto st = PS1::mount_chd(f.chd.string(), toc);
    if (!st) return "mount failed";
    for (uint32_t lba = 0; lba < st->total_frames; ++lba) {
      if (!PS1::read_chd_raw(*st, lba, sector, nullptr)) return "read failed";
      benchmark::DoNotOptimize(sector);
    }
    bytes += uint64_t(st->total_frames) * 2352;
    return nullptr;
  });
  if (seconds < 0) return;
  state.SetBytesProcessed(int64_t(bytes));
  g_ours_mbps = mbps(bytes, seconds);
  state.counters["MB/s"] = g_ours_mbps;
}
BENCHMARK(BM_ChdSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Decoding every hunk and hashing the image, in MB/s of the file's logical
// (decoded) bytes.
void BM_ChdVerify(benchmark::State& state) {
  const double seconds = timed_runs(state, [](const Fixture& f) -> const char* {
    chd_file* chd = nullptr;
    const bool ok = chd_open(f.chd.c_str(), CHD_OPEN_READ, nullptr, &chd) == CHDERR_NONE &&
                    chd_verify(chd) == CHDERR_NONE;
    if (ok) g_logical_bytes = chd_get_header(chd)->logicalbytes;
    chd_close(chd);
    return ok ? nullptr : "verify failed";
  });
  if (seconds < 0) return;
  g_ours_verify_mbps = mbps(g_logical_bytes * state.iterations(), seconds);
  state.counters["MB/s"] = g_ours_verify_mbps;
}
BENCHMARK(BM_ChdVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Mean wall time of one `chdman <command> -i <file>` run.
void time_chdman(benchmark::State& state, const char* command, double* mean_s) {
  const double seconds = timed_runs(state, [command](const Fixture& f) -> const char* {
    return chd_fixture::run({"chdman", command, "-i", f.chd.string()}) == 0 ? nullptr
                                                                           : "chdman failed";
  });
  if (seconds >= 0) *mean_s = seconds / double(state.iterations());
}
void BM_ChdmanVerify(benchmark::State& state) { time_chdman(state, "verify", &g_chdman_verify_s); }
void BM_ChdmanInfo(benchmark::State& state) { time_chdman(state, "info", &g_chdman_info_s); }
BENCHMARK(BM_ChdmanVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ChdmanInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours_mbps > 0) std::printf("chd sequential read: %.1f MB/s of sectors\n", g_ours_mbps);
  const double chdman_work_s = g_chdman_verify_s - g_chdman_info_s;
  if (g_ours_verify_mbps > 0 && chdman_work_s > 0) {
    const double chdman_mbps = mbps(g_logical_bytes, chdman_work_s);
    std::printf("decode + SHA-1 of every hunk: %.1f MB/s, chdman verify %.1f MB/s (its start-up "
                "%.1f ms taken off); ratio %.2f, above 1 = ours faster\n",
                g_ours_verify_mbps, chdman_mbps, g_chdman_info_s * 1e3,
                g_ours_verify_mbps / chdman_mbps);
  } else {
    std::printf("decode + SHA-1 of every hunk: chdman not measured\n");
  }
  return 0;
}
