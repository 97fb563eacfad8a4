// Disc identity of a real-size disc whose boot line names no serial (a
// homebrew or demo disc, or this project's own test discs), so the whole
// 16 MiB scan area is read and searched: as cue/bin, bare .bin, cooked
// .iso and CHD, each against the small test disc (target: within 100 ms of
// it) and against its floor measured in the same run: the same scan area
// read once into a buffer and searched once with memchr (for the CHD, its
// sectors decoded once by the reader).
//
// The discs are 700 MiB: the test bed's boot disc, data sectors of mixed
// content up to 24 MiB, then zeros left as holes in the files (only the
// first 16 MiB are ever read here). Made once into the build folder, the
// CHD by chdman.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disc/disc_identity.h"
#include "disc/iso_reader.h"
#include "platform/file_util.h"
#include "tests/disc/chd_fixture.h"

#if defined(KORVALITH_TESTBED_IDLE_DISC) && defined(KORVALITH_BENCH_DISC_DIR)
namespace {

namespace fs = std::filesystem;

constexpr double kTargetMs = 100.0;
constexpr uint64_t kDiscBytes = 700ull << 20;
constexpr uint32_t kRawSectors = uint32_t(kDiscBytes / 2352);
constexpr uint32_t kMixedSectors = uint32_t((24ull << 20) / 2352);
constexpr size_t kScanBytes = 16u << 20;

struct Discs {
  fs::path small, cue, bin, iso, chd;
};

bool write_all(const fs::path& p, const std::vector<uint8_t>& head, uint64_t size) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  fs::resize_file(p, size, ec);  // the rest as a hole: zeros, never written
  return ok && !ec;
}

bool make_discs(const fs::path& dir, Discs& d) {
  fs::create_directories(dir);
  d = {KORVALITH_TESTBED_IDLE_DISC, dir / "plain.cue", dir / "plain.bin", dir / "plain.iso",
       dir / "plain.chd"};
  const fs::path made = dir / "plain.made";  // written last: the set is whole
  if (fs::exists(made)) return true;
  const std::vector<uint8_t> boot =
      chd_fixture::read_file(fs::path(KORVALITH_TESTBED_IDLE_DISC).replace_extension(".bin"));
  if (boot.size() < 2352 * 20) return false;
  std::fprintf(stderr, "making the 700 MiB discs without a serial boot line in %s (once)...\n",
               dir.c_str());
  std::vector<uint8_t> raw(size_t(kMixedSectors) * 2352);
  std::memcpy(raw.data(), boot.data(), boot.size());
  chd_fixture::Rng rng{11};
  for (uint32_t lba = uint32_t(boot.size() / 2352); lba < kMixedSectors; ++lba)
    chd_fixture::data_sector(lba, &raw[size_t(lba) * 2352], rng);
  std::vector<uint8_t> cooked(size_t(kMixedSectors) * 2048);
  for (uint32_t lba = 0; lba < kMixedSectors; ++lba)
    std::memcpy(&cooked[size_t(lba) * 2048], &raw[size_t(lba) * 2352 + 24], 2048);
  bool ok = write_all(d.bin, raw, uint64_t(kRawSectors) * 2352) &&
            write_all(d.iso, cooked, (kDiscBytes / 2048) * 2048);
  std::ofstream(d.cue) << "FILE \"plain.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  std::error_code ec;
  fs::remove(d.chd, ec);
  ok = ok && chd_fixture::make_chd(d.cue, d.chd);
  if (ok) std::ofstream(made) << "700 MiB discs without a serial boot line\n";
  return ok;
}

const Discs* discs() {
  static Discs d;
  static const bool ok = make_discs(KORVALITH_BENCH_DISC_DIR, d);
  return ok ? &d : nullptr;
}

double s_small_ms = 0;
struct Figure {
  const char* form;
  double ms = 0, floor_ms = 0;
};
Figure s_figures[] = {{"cue/bin"}, {"bare .bin"}, {"cooked .iso"}, {"CHD"}};

// Mean milliseconds of one call over the iterations, on the wall clock.
template <typename Run>
double mean_ms(benchmark::State& state, Run run) {
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run()) {
      state.SkipWithError("the disc did not give the expected answer");
      return 0;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s * 1000.0;
    ++n;
  }
  return n ? total / n : 0;
}

// What the start-up asks of a disc: its identity with an expected serial
// it does not carry, so nothing settles the scan early.
bool identified(const fs::path& disc) {
  const KorvalithV4::DiscIdentity id =
      KorvalithV4::identify_disc(disc, "SLUS-00001", 0, false, false, nullptr);
  return id.opened && id.iso9660 && id.boot_serial.empty() && !id.serial_match && id.error.empty();
}

void BM_IdentitySmallDisc(benchmark::State& state) {
  s_small_ms = mean_ms(state, [] { return identified(KORVALITH_TESTBED_IDLE_DISC); });
  state.counters["ms"] = s_small_ms;
}

void BM_Identity(benchmark::State& state) {
  const Discs* d = discs();
  if (!d) return state.SkipWithError("the 700 MiB discs could not be made (chdman?)");
  const fs::path Discs::*forms[] = {&Discs::cue, &Discs::bin, &Discs::iso, &Discs::chd};
  Figure& f = s_figures[state.range(0)];
  const fs::path& disc = d->*forms[state.range(0)];
  f.ms = mean_ms(state, [&] { return identified(disc); });
  state.SetLabel(f.form);
  state.counters["ms"] = f.ms;
  state.counters["above_small_disc_ms"] = f.ms - s_small_ms;
}

// The floor of a file form: its scan area read once and its colons found
// with memchr (each a place a boot line could end its "cdrom:").
bool read_and_search(const fs::path& file) {
  const int fd = platform::open_regular_file(file);
  if (fd < 0) return false;
  std::unique_ptr<char[]> area(new char[kScanBytes]);
  const bool ok = platform::read_fully_at(fd, 0, area.get(), kScanBytes);
  ::close(fd);
  size_t colons = 0;
  for (const char *p = area.get(), *end = p + kScanBytes;
       (p = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)))) != nullptr; ++p)
    ++colons;
  benchmark::DoNotOptimize(colons);
  return ok;
}

// The floor of the CHD: the scan area's 8192 sectors decoded once.
bool decode_scan_area(const fs::path& chd) {
  PS1::ISOReader r;
  if (!r.Open(chd.string())) return false;
  std::unique_ptr<uint8_t[]> area(new uint8_t[kScanBytes]);
  for (uint32_t i = 0; i < kScanBytes / 2048; ++i)
    if (!r.ReadSector(i, area.get() + size_t(i) * 2048)) return false;
  benchmark::DoNotOptimize(area.get());
  return true;
}

void BM_Floor(benchmark::State& state) {
  const Discs* d = discs();
  if (!d) return state.SkipWithError("the 700 MiB discs could not be made (chdman?)");
  Figure& f = s_figures[state.range(0)];
  state.SetLabel(f.form);
  switch (state.range(0)) {
    case 0:
    case 1: f.floor_ms = mean_ms(state, [&] { return read_and_search(d->bin); }); break;
    case 2: f.floor_ms = mean_ms(state, [&] { return read_and_search(d->iso); }); break;
    default: f.floor_ms = mean_ms(state, [&] { return decode_scan_area(d->chd); }); break;
  }
  state.counters["ms"] = f.floor_ms;
}

void print_summary() {
  std::printf("identity of the small test disc: %.2f ms; of a 700 MiB disc without a serial boot "
              "line (target within %.0f ms of the small disc):\n",
              s_small_ms, kTargetMs);
  for (const Figure& f : s_figures)
    if (f.ms > 0)
      std::printf("  %-12s %7.2f ms (%+.2f ms, %.2f of the target); floor %.2f ms, ratio %.2f\n", f.form,
                  f.ms, f.ms - s_small_ms, (f.ms - s_small_ms) / kTargetMs, f.floor_ms,
                  f.floor_ms > 0 ? f.ms / f.floor_ms : 0.0);
}

}  // namespace

BENCHMARK(BM_IdentitySmallDisc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Identity)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Floor)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
#else
void BM_Identity(benchmark::State& state) {
  state.SkipWithError("no test bed disc in this build (needs the MIPS cross compiler)");
}
BENCHMARK(BM_Identity);
BENCHMARK_MAIN();
#endif
