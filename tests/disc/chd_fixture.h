// Synthetic CD images (BIN/CUE) turned into CHDs by `chdman createcd`, shared
// by the CHD tests, the CHD fuzz target and the CHD benchmark.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace chd_fixture {

constexpr uint32_t kSector = 2352;

// P/Q parity of a Mode 1 / Mode 2 form 1 sector, written independently of
// the reader so that a sector with valid ECC makes chdman strip it.
inline void make_ecc(uint8_t* s) {
  uint8_t mul2[256], div3[256];
  for (int i = 0; i < 256; ++i) mul2[i] = uint8_t((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
  for (int i = 0; i < 256; ++i) div3[uint8_t(i ^ mul2[i])] = uint8_t(i);
  uint8_t src[2236];
  std::memcpy(src, s + 12, sizeof src);
  if (s[15] == 2) std::memset(src, 0, 4);
  auto vec = [&](int n, auto idx, uint8_t* x0, uint8_t* x1) {
    uint8_t a = 0, b = 0;
    for (int m = 0; m < n; ++m) {
      uint8_t d = src[idx(m)];
      a = mul2[a ^ d];
      b ^= d;
    }
    *x0 = div3[uint8_t(mul2[a] ^ b)];
    *x1 = uint8_t(*x0 ^ b);
  };
  for (int j = 0; j < 86; ++j) {
    vec(24, [j](int m) { return j + 86 * m; }, s + 2076 + j, s + 2162 + j);
    src[2064 + j] = s[2076 + j];
    src[2150 + j] = s[2162 + j];
  }
  for (int j = 0; j < 52; ++j)
    vec(43, [j](int m) { return ((j >> 1) * 86 + (j & 1) + 88 * m) % 2236; }, s + 2248 + j,
        s + 2300 + j);
}

inline uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(s >> 33);
  }
};

// A Mode 2 form 1 sector at `lba`. Most carry valid ECC (stripped and
// rebuilt by the CD codecs); every seventh keeps junk parity.
inline void data_sector(uint32_t lba, uint8_t* s, Rng& rng) {
  std::memset(s, 0, kSector);
  static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::memcpy(s, sync, 12);
  const uint32_t msf = lba + 150;
  s[12] = bcd(msf / 4500);
  s[13] = bcd(msf / 75 % 60);
  s[14] = bcd(msf % 75);
  s[15] = 2;
  s[18] = s[22] = 8;
  if (lba >= 200 && lba < 216) {  // no codec beats these: stored raw
    for (uint32_t i = 0; i < kSector; ++i) s[i] = uint8_t(rng.next());
    return;
  }
  uint8_t* d = s + 24;
  switch (lba % 4) {
    case 0:  // text-like, compresses well
      for (int i = 0; i < 2048; ++i) d[i] = uint8_t("KORVALITH disc sector "[(i + lba) % 22]);
      break;
    case 1:  // noise
      for (int i = 0; i < 2048; ++i) d[i] = uint8_t(rng.next());
      break;
    case 2:  // counting
      for (int i = 0; i < 2048; ++i) d[i] = uint8_t(i + lba);
      break;
    default:  // mostly zero with a little noise
      for (int i = 0; i < 2048; i += 64) d[i] = uint8_t(rng.next());
      break;
  }
  if (lba % 7 == 3) {
    for (int i = 2072; i < 2352; ++i) s[i] = uint8_t(rng.next());
  } else {
    make_ecc(s);
  }
}

// 16-bit little-endian stereo: a tone plus a little noise.
inline void audio_sector(uint32_t n, uint8_t* s, Rng& rng) {
  for (uint32_t i = 0; i < 588; ++i) {
    const uint32_t t = n * 588 + i;
    const int l = int((t * 37) % 4000) - 2000 + int(rng.next() % 64);
    const int r = int((t * 53) % 6000) - 3000 + int(rng.next() % 32);
    s[i * 4 + 0] = uint8_t(l);
    s[i * 4 + 1] = uint8_t(l >> 8);
    s[i * 4 + 2] = uint8_t(r);
    s[i * 4 + 3] = uint8_t(r >> 8);
  }
}

// Runs a program (found on PATH) with an argument vector, its output
// discarded. Exit code, or -1 when it cannot be started.
inline int run(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  std::vector<std::string> argv = args;
  argv[0] = platform::find_program_on_path(args[0]).string();
  if (argv[0].empty()) return -1;
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  opt.stdout_fd = opt.stderr_fd = null_fd;
  pid_t pid = 0;
  const bool started = platform::spawn_process(argv, opt, &pid);
  if (null_fd >= 0) ::close(null_fd);
  return started ? platform::wait_process(pid) : -1;
}

inline bool have_chdman() { return run({"chdman", "help"}) >= 0; }

inline bool write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct ExpectedTrack {
  int number;
  bool audio;
  uint32_t start_lba;
  uint32_t pregap_lba;
};

// The three-track disc: MODE2/2352 data (t1.bin), audio with a stored
// 150-frame silent pregap (t2.bin, INDEX 00 + INDEX 01), and audio behind an
// unstored cue PREGAP (t3.bin). `disc` gets what every LBA must read as.
struct Disc {
  std::filesystem::path cue;
  std::vector<uint8_t> disc;  // total_lba x 2352
  std::vector<ExpectedTrack> toc;
  uint32_t total_lba = 0;
};

inline Disc make_disc(const std::filesystem::path& dir, uint32_t data_frames = 301,
                      uint32_t audio_frames = 200, uint32_t tail_frames = 77) {
  std::filesystem::create_directories(dir);
  Rng rng{12345};
  Disc d;
  std::vector<uint8_t> t1(size_t(data_frames) * kSector), t2(size_t(150 + audio_frames) * kSector),
      t3(size_t(tail_frames) * kSector);
  for (uint32_t i = 0; i < data_frames; ++i) data_sector(i, &t1[size_t(i) * kSector], rng);
  for (uint32_t i = 0; i < audio_frames; ++i)
    audio_sector(i, &t2[size_t(150 + i) * kSector], rng);
  for (uint32_t i = 0; i < tail_frames; ++i)
    audio_sector(i + 9000, &t3[size_t(i) * kSector], rng);
  write_file(dir / "t1.bin", t1);
  write_file(dir / "t2.bin", t2);
  write_file(dir / "t3.bin", t3);
  std::ofstream(dir / "disc.cue") << "FILE \"t1.bin\" BINARY\n"
                                     "  TRACK 01 MODE2/2352\n"
                                     "    INDEX 01 00:00:00\n"
                                     "FILE \"t2.bin\" BINARY\n"
                                     "  TRACK 02 AUDIO\n"
                                     "    INDEX 00 00:00:00\n"
                                     "    INDEX 01 00:02:00\n"
                                     "FILE \"t3.bin\" BINARY\n"
                                     "  TRACK 03 AUDIO\n"
                                     "    PREGAP 00:02:00\n"
                                     "    INDEX 01 00:00:00\n";
  d.cue = dir / "disc.cue";
  const uint32_t t2_first = data_frames;
  const uint32_t t3_pregap = t2_first + 150 + audio_frames;
  d.toc = {{1, false, 0, 0},
           {2, true, t2_first + 150, t2_first},
           {3, true, t3_pregap + 150, t3_pregap}};
  d.total_lba = t3_pregap + 150 + tail_frames;
  d.disc.assign(size_t(d.total_lba) * kSector, 0);
  std::memcpy(d.disc.data(), t1.data(), t1.size());
  std::memcpy(d.disc.data() + size_t(t2_first) * kSector, t2.data(), t2.size());
  std::memcpy(d.disc.data() + size_t(t3_pregap + 150) * kSector, t3.data(), t3.size());
  return d;
}

#ifdef KORVALITH_TEST_TMP
// Folder `sub` in a folder of this process under the test scratch folder
// (CTest may run several cases at once); the whole folder goes at exit.
inline std::filesystem::path scratch_dir(const char* sub) {
  struct Dir {
    std::filesystem::path p;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  };
  static Dir d{std::filesystem::path(KORVALITH_TEST_TMP) / ("chd_" + std::to_string(getpid()))};
  std::filesystem::create_directories(d.p / sub);
  return d.p / sub;
}
#endif

// chdman createcd; extra arguments such as {"-c", "none"}. False on failure.
inline bool make_chd(const std::filesystem::path& cue, const std::filesystem::path& out,
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"chdman", "createcd", "-i", cue.string(), "-o", out.string(),
                                   "-f"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args) == 0 && std::filesystem::exists(out);
}

}  // namespace chd_fixture
