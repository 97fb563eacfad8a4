// Range manifests, cache file names, the delay-slot rule and canonical paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_manifest.h"
#include "overlay/overlay_path_canon.h"

namespace {

// These tests feed small hand-written inputs to the overlay manifest reader, the cache name
// parser, the delay-slot check and the path resolver, and compare the results with fixed answers.
// Manifest text goes through the in-memory parser inside a guard object that frees the returned
// entries at scope end; tests that read from disk free them by hand. A null result means the whole
// manifest was refused. Files are written below the KORVALITH_TEST_TMP folder, with a subfolder
// for each test that needs one.
struct Parsed {
  OverlayManifestEntry* e = nullptr;
  int count = 0;
  u64 pair = 0;
  int has_pair = 0, prov = 0;
  explicit Parsed(const std::string& text) {
    e = parse_manifest_text(text.data(), text.size(), &count, &pair, &has_pair, &prov);
  }
  ~Parsed() { std::free(e); }
};

// The smallest accepted manifest: one F line with its entry address and CRC, then one R line whose
// range holds that entry. Cases add lines before or after it so that the added text alone decides
// the result.
const std::string kF = "F 80100000 DEADBEEF\nR 80100000 10\n";

TEST(OverlayManifest, AcceptsAndRejectsWholeManifests) {
  std::string r16, r17;
  for (int i = 0; i < 17; ++i) {
    char b[32];
    // Ranges start 8 bytes apart but are 4 long, so no two touch or overlap: 80100000, 80100008
    // and so on. The first holds the entry 80100000, which leaves the number of ranges as the only
    // thing under test.
    std::snprintf(b, sizeof b, "R %X 4\n", 0x80100000 + i * 8);
    (i < 16 ? r16 : r17) += b;
  }
  // Up to here r17 holds just the seventeenth line; putting r16 in front makes it the full set,
  // one more than an entry may have.
  r17 = r16 + r17;
  // The '#' plus 129 letters gives 130 characters before the line feed.
  const std::string long_comment = "#" + std::string(129, 'x') + "\n";
  struct Case {
    const char* what;
    std::string text;
    // False means the parser must return null for the whole text, even when part of it is valid.
    // For example, a range at 801FFFFC of length 8 ends at 80200004, past the 2 MB that end at
    // 80200000.
    bool ok;
  } cases[] = {
      {"plain", kF, true},
      {"CRLF and a final line without LF", "F 80100000 1\r\nR 80100000 8", true},
      {"trailing blanks after the CRC", "F 80100000 DEADBEEF \t\nR 80100000 10\n", true},
      {"third word after the CRC", "F 80100000 DEADBEEF 1\nR 80100000 10\n", false},
      {"second P line", "P 1\nP 2\n" + kF, false},
      {"R length 0", "F 80100000 1\nR 80100000 0\n", false},
      {"16 R lines", "F 80100000 1\n" + r16, true},
      {"17 R lines", "F 80100000 1\n" + r17, false},
      {"last F without R", kF + "F 80100100 1\n", false},
      {"entries differing only in bits 29-31", kF + "F A0100000 1\nR 80100000 10\n", false},
      {"130-character comment", long_comment + kF, false},
      {"byte 0x80", "# \x80\n" + kF, false},
      {"nine hex digits", "F 080100000 1\nR 80100000 10\n", false},
      {"range beyond RAM", "F 801FFFFC 1\nR 801FFFFC 8\n", false},
      {"entry outside its ranges", "F 80100010 1\nR 80100000 10\n", false},
      {"no F line", "# nothing\n", false},
      {"R before any F is ignored", "R 80100000 4\n" + kF, true},
      {"other letters ignored", "Q 1 2 3\n" + kF, true},
  };
  for (const Case& c : cases) {
    Parsed p(c.text);
    EXPECT_EQ(p.e != nullptr, c.ok) << c.what;
  }
}

TEST(OverlayManifest, ReadsFieldsPairAndProvenance) {
  // The entry is written as 12340 and must come back as 0x80012340, so that it falls in the range
  // given with its full address. The two R lines lie apart to show that both are kept, in order.
  Parsed p("P 0123456789ABCDEF\nF 12340 CAFE\nR 80012340 8\nR 80012400 4\n");
  ASSERT_NE(p.e, nullptr);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.has_pair, 1);
  EXPECT_EQ(p.pair, 0x0123456789ABCDEFull);
  EXPECT_EQ(p.e[0].entry, 0x80012340u);
  EXPECT_EQ(p.e[0].crc, 0xCAFEu);
  EXPECT_EQ(p.e[0].nranges, 2u);
  EXPECT_EQ(p.e[0].start[0], 0x80012340u);
  EXPECT_EQ(p.e[0].length[1], 4u);

  const std::string prov = "# korvalith overlay provenance ";
  struct {
    std::string lines;
    // 0 without a provenance line, 1 for hosted-v1, 2 for orphan-v1, and -1 for an unknown tag or
    // a second provenance line, even an identical one.
    int want;
  } cases[] = {{"", 0},
               {prov + "hosted-v1\n", 1},
               {prov + "orphan-v1\n", 2},
               {prov + "hosted-v2\n", -1},
               {prov + "hosted-v1\n" + prov + "hosted-v1\n", -1}};
  for (const auto& c : cases) {
    Parsed q(c.lines + kF);
    // A bad provenance line does not refuse the manifest: the entries are still returned and only
    // prov turns to -1.
    ASSERT_NE(q.e, nullptr) << c.lines;
    EXPECT_EQ(q.prov, c.want) << c.lines;
  }
}

TEST(OverlayManifest, ReadsFromAFileAndRejectsLongLines) {
  const std::filesystem::path dir = std::filesystem::path(KORVALITH_TEST_TMP) / "manifest_file";
  std::filesystem::create_directories(dir);
  // Binary mode keeps the bytes as given. The path is returned by value, and the temporary string
  // lives until the parse_manifest call that uses its c_str() has finished.
  const auto write = [&](const char* name, const std::string& text) {
    const std::string p = (dir / name).string();
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return p;
  };
  int n = -1;
  OverlayManifestEntry* e = parse_manifest(write("ok.ranges", kF).c_str(), &n, nullptr, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(n, 1);
  std::free(e);
  // 160 blanks on one line: longer than any line may be.
  e = parse_manifest(write("long.ranges", std::string(160, ' ') + "\n" + kF).c_str(), &n, nullptr, nullptr, nullptr);
  EXPECT_EQ(e, nullptr);
  // The count is set to 0 on refusal, replacing the 1 left by the good file, so a caller never
  // sees a stale count beside a null result.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(parse_manifest((dir / "missing.ranges").c_str(), &n, nullptr, nullptr, nullptr), nullptr);
}

// Entry addresses must be distinct wherever the repeat sits, whatever the
// segment bits; a large manifest of distinct entries is read whole, across
// the reader's block boundaries.
TEST(OverlayManifest, RepeatedEntriesAnywhereAreRefused) {
  // Builds count distinct entries and, if dup_of is not negative, appends one more that repeats
  // entry dup_of with dup_segment as its top address bits.
  const auto manifest = [](int count, int dup_of, u32 dup_segment) {
    std::string text;
    char b[64];
    for (int i = 0; i < count; ++i) {
      // The first 0x8000 entries are 16 bytes apart, and each later group of 0x8000 is shifted by
      // 4 to fill the gaps: entry 0 is 80010000 and entry 32768 is 80010004. 131072 entries make
      // four groups, using each word from 80010000 to 8008FFFC once. The addresses therefore do
      // not simply rise through the file.
      const u32 at = 0x80010000u + static_cast<u32>(i % 0x8000) * 16 + static_cast<u32>(i / 0x8000) * 4;
      // Each entry takes 33 bytes, so block boundaries in the file fall at varying places within
      // the lines.
      std::snprintf(b, sizeof b, "F %08X %08X\nR %08X 4\n", at, i, at);
      text += b;
    }
    if (dup_of >= 0) {
      const u32 at = 0x80010000u + static_cast<u32>(dup_of % 0x8000) * 16 + static_cast<u32>(dup_of / 0x8000) * 4;
      // Only the F address changes segment; the R line keeps the original address. Entry 2000 is
      // 80017D00, so its repeat in the third refused case reads A0017D00 and must still count as
      // the same entry.
      std::snprintf(b, sizeof b, "F %08X 1\nR %08X 4\n", (at & 0x1FFFFFFFu) | dup_segment, at);
      text += b;
    }
    return text;
  };
  struct Case {
    const char* what;
    int count, dup_of;
    u32 segment;
    int expect;  // entries read, 0 refused
  } cases[] = {
      {"distinct", 4096, -1, 0, 4096},
      {"repeat of the first, at the end", 4096, 0, 0x80000000u, 0},
      {"repeat of the last, adjacent", 4096, 4095, 0x80000000u, 0},
      {"repeat in another segment", 4096, 2000, 0xA0000000u, 0},
      {"131072 distinct", 131072, -1, 0, 131072},
      {"131072 with one repeat", 131072, 77777, 0x80000000u, 0},
  };
  const std::filesystem::path dir = std::filesystem::path(KORVALITH_TEST_TMP) / "manifest_repeats";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = manifest(c.count, c.dup_of, c.segment);
    Parsed p(text);
    // The text goes through the in-memory parser first and then through a file, and both must give
    // the same count or the same refusal.
    EXPECT_EQ(p.e != nullptr ? p.count : 0, c.expect);
    const std::string path = (dir / "m.ranges").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    int n = -1;
    OverlayManifestEntry* e = parse_manifest(path.c_str(), &n, nullptr, nullptr, nullptr);
    EXPECT_EQ(e != nullptr ? n : 0, c.expect);
    std::free(e);
  }
}

// A FIFO at a manifest's name is refused at once: no reader waits on a
// writer that never comes. Read in a child so a wait cannot hang the run.
TEST(OverlayManifest, AFifoIsRefusedWithoutWaiting) {
  const std::filesystem::path dir = std::filesystem::path(KORVALITH_TEST_TMP) / "manifest_fifo";
  // A FIFO left by an earlier run would make mkfifo fail, since it does not replace an existing
  // name.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "x.ranges").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status: 0 if the manifest was refused and the count
  // set to 0. It leaves with _exit so that it does not run the parent's exit handlers or carry on
  // with the remaining tests.
  if (child == 0) {
    int n = -1;
    OverlayManifestEntry* e = parse_manifest(fifo.c_str(), &n, nullptr, nullptr, nullptr);
    ::_exit(e == nullptr && n == 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // 600 polls of 100 ms make one minute. waitpid returns 0 while the child is still running, so
  // any other value ends the loop.
  for (int i = 0; i < 600 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(100000);
  // Still 0 after the last poll means the child is blocked. It is killed and then reaped, so no
  // process outlives the test.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "reading the FIFO did not return within a minute";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OverlayManifest, CacheFileNames) {
  struct {
    const char* name;
    bool ok;
    // The first two hex fields of the name. An optional third field must be valid hex too, but the
    // parser has no output for it.
    u32 region, second;
  } cases[] = {
      {"00010000_ABCDEF01.so", true, 0x10000, 0xABCDEF01},
      {"00120000_abcdef01_0000beef.so", true, 0x120000, 0xABCDEF01},
      {"0001000_ABCDEF01.so", false, 0, 0},
      {"00010000-ABCDEF01.so", false, 0, 0},
      {"00010000_ABCDEF01.SO", false, 0, 0},
      {"00010000_ABCDEF0G.so", false, 0, 0},
      {"00010000_ABCDEF01_0000beeg.so", false, 0, 0},
  };
  for (const auto& c : cases) {
    u32 r = 0, s = 0;
    EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &r, &s), c.ok ? 1 : 0) << c.name;
    if (c.ok) {
      EXPECT_EQ(r, c.region) << c.name;
      EXPECT_EQ(s, c.second) << c.name;
    }
  }
  EXPECT_EQ(psx_overlay_cache_name_parse(nullptr, nullptr, nullptr), 0);
}

TEST(OverlayManifest, DelaySlotRule) {
  std::vector<u8> ram(0x200000);
  // Copies the word in host byte order, at an offset from the start of RAM rather than at a
  // segment address.
  const auto put = [&](u32 off, u32 w) { std::memcpy(ram.data() + off, &w, 4); };
  // MIPS instruction words. The jumps and branches among them have a delay slot, the word right
  // after them, which runs with the jump. kBltzall has 18 in its rt field.
  constexpr u32 kNop = 0, kJal = 0x0C000000, kJr = 0x03E00008, kBeq = 0x10000002,
                kBltzall = 0x04120001, kAddiu = 0x24020001;
  struct Case {
    const char* what;
    std::vector<u32> words;
    std::vector<std::pair<u32, u32>> ranges;
    // 1 if each jump's slot is covered by some range, not necessarily its own. With ranges
    // 1000-1007 and 1008-100B, a jal at 1004 has its slot at 1008 in the second range and passes;
    // without that range it fails.
    int want;
  } cases[] = {
      {"jr with its slot", {kAddiu, kJr, kNop}, {{0x1000, 12}}, 1},
      {"jal in the last word", {kAddiu, kJal}, {{0x1000, 8}}, 0},
      {"jal whose slot starts the next range", {kAddiu, kJal, kNop}, {{0x1000, 8}, {0x1008, 4}}, 1},
      {"branch in a delay slot", {kBeq, kJr, kNop}, {{0x1000, 12}}, 0},
      {"REGIMM rt 18", {kBltzall, kNop}, {{0x1000, 8}}, 0},
      {"unaligned range", {kNop, kNop}, {{0x1002, 4}}, 0},
  };
  for (const Case& c : cases) {
    // Clears the words of the previous case, which could otherwise be read as jumps or slots of
    // this one.
    std::fill(ram.begin(), ram.end(), 0);
    for (size_t i = 0; i < c.words.size(); ++i) put(0x1000 + 4 * static_cast<u32>(i), c.words[i]);
    std::vector<u32> s, l;
    for (auto [a, n] : c.ranges) {
      s.push_back(a);
      l.push_back(n);
    }
    EXPECT_EQ(ranges_delay_slots_hashed_in(ram.data(), s.data(), l.data(), static_cast<int>(s.size())), c.want)
        << c.what;
  }
}

TEST(OverlayPathCanon, ResolvesLinksAndChecksTheBuffer) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "canon";
  // Creating the symlink would throw if one from an earlier run were still there.
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  FILE* f = std::fopen((dir / "real" / "a.so").c_str(), "wb");
  std::fclose(f);
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected path is itself canonical, so the test also holds when the temporary folder is
  // reached through a link.
  const std::string want = fs::canonical(dir / "real" / "a.so").string();
  char out[1024];
  ASSERT_EQ(overlay_path_canonicalize((dir / "link" / "." / "a.so").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(overlay_path_canonicalize((dir / "nothing").c_str(), out, sizeof out), 0);
  ASSERT_EQ(overlay_path_canonicalize((dir / "link").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), fs::canonical(dir / "real").string());
  // A buffer of exactly the path's length has no room for the terminating null and is refused; one
  // byte more is enough.
  EXPECT_EQ(overlay_path_canonicalize((dir / "real" / "a.so").c_str(), out, want.size()), 0);
  EXPECT_EQ(overlay_path_canonicalize((dir / "real" / "a.so").c_str(), out, want.size() + 1), 1);
  EXPECT_EQ(overlay_path_canonicalize("", out, sizeof out), 0);
}

}  // namespace
