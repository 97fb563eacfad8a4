// Image hashing and the derived disc built by the real xdelta3 decoder into
// the cache under the mods folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/psx_sha256.h"
#include "mods/mod_archive.h"
#include "platform/process.h"
#include "runtime_fixture.h"
#include "tests/disc/chd_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

std::string sha(const std::string& bytes) { return fingerprint_text(bytes); }

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) & 0xFF);
  return s;
}

// A VCDIFF patch from `source` to `target`, made by the system's encoder.
void encode_patch(const fs::path& source, const fs::path& target, const fs::path& out) {
  pid_t pid = -1;
  std::string error;
  platform::SpawnOptions o;
  o.env = platform::environment_with({});
  ASSERT_TRUE(platform::spawn_process({"/usr/bin/xdelta3", "-e", "-f", "-s", source.string(),
                                       target.string(), out.string()},
                                      o, &pid, &error))
      << error;
  ASSERT_EQ(platform::wait_process(pid), 0);
}

// Sets an environment variable for one test and puts it back afterwards.
struct EnvScope {
  std::string name, old;
  bool had;
  EnvScope(const char* n, const char* value) : name(n) {
    const char* v = std::getenv(n);
    had = v != nullptr;
    if (had) old = v;
    if (value) ::setenv(n, value, 1);
    else ::unsetenv(n);
  }
  ~EnvScope() {
    if (had) ::setenv(name.c_str(), old.c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

class DerivedDisc : public RuntimeTest {
 protected:
  // 200 sectors: a track of the stock disc can start past a second (181).
  std::string stock = pattern(2352 * 200, 1), derived = pattern(2352 * 200, 1);
  ModResolution plan;
  void SetUp() override {
    RuntimeTest::SetUp();
    derived.replace(2352 * 3 + 24, 5, "HELLO");
    write_text(root / "stock.bin", stock);
    write_text(root / "derived.bin", derived);
    encode_patch(root / "stock.bin", root / "derived.bin", root / "p.vcdiff");
    state().disc_path = root / "stock.bin";
    plan.fingerprint = std::string(64, 'f');
    ModResolution::DerivedDisc d;
    d.kind = "vcdiff";
    d.patch = root / "p.vcdiff";
    d.patch_sha256 = sha(read_text(root / "p.vcdiff"));
    d.output_size = derived.size();
    d.output_sha256 = sha(derived);
    d.package_id = "pkg";
    plan.derived_discs = {d};
  }
  fs::path cache() const { return root / "cache" / (plan.fingerprint + ".bin"); }
  fs::path cache_cue() const { return root / "cache" / (plan.fingerprint + ".cue"); }
  // Builds from this stock image with the system's decoder; the cache must
  // then hold the derived image and nothing else (but the stock disc's
  // tracks, when it has several).
  void build_from(const fs::path& stock_image, bool with_tracks = false) {
    EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
    state().disc_path = stock_image;
    fs::path path;
    std::string error;
    testing::internal::CaptureStdout();
    const bool built = materialize_derived_disc(state(), plan, path, &error);
    out();  // before any stop: a capture left open would end the whole run
    ASSERT_TRUE(built) << error;
    EXPECT_EQ(path, cache());
    EXPECT_EQ(read_text(cache()), derived);
    EXPECT_EQ(fs::exists(cache_cue()), with_tracks);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache"), fs::directory_iterator()),
              with_tracks ? 2 : 1);
  }
};

// The table of contents a reader mounts from this image.
std::string toc_of(const fs::path& image) {
  PS1::ISOReader r;
  if (!r.Open(image.string())) return "unmountable";
  std::string t = std::to_string(r.GetSectorCount()) + " sectors";
  for (int i = 1; i <= r.TrackCount(); ++i)
    t += "; " + std::to_string(i) + (r.TrackIsAudio(i) ? " audio " : " data ") +
         std::to_string(r.TrackPregapLBA(i)) + "/" + std::to_string(r.TrackStartLBA(i));
  return t;
}

const char* const kTwoTrackCue =
    "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    INDEX 00 00:02:29\n    INDEX 01 00:02:31\n";

TEST_F(DerivedDisc, BuildsWithXdelta3AndReusesTheCacheWithoutTheDecoder) {
  EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
  fs::path path;
  std::string error;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(materialize_derived_disc(state(), plan, path, &error)) << error;
  EXPECT_EQ(out(), "korvalith: building derived disc for pkg...\nkorvalith: cached derived disc " +
                       cache().string() + "\n");
  EXPECT_EQ(path, cache());
  EXPECT_EQ(read_text(cache()), derived);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache"), fs::directory_iterator()), 1);

  EnvScope gone("KORVALITH_XDELTA3", (root / "no-such-decoder").c_str());
  ASSERT_TRUE(materialize_derived_disc(state(), plan, path, &error)) << error;
  EXPECT_EQ(path, cache());
  // One byte short: rebuilt, and without a decoder that fails by name.
  fs::resize_file(cache(), derived.size() - 1);
  EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
  EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                       (root / "no-such-decoder").string());
  EXPECT_TRUE(path.empty());
}

// A cached image of the right size is trusted only when its hash is the
// plan's: a damaged or planted one, or one reached through a link, is rebuilt
// (and without a decoder the start fails by name instead of mounting it).
TEST_F(DerivedDisc, ACacheImageOfTheRightSizeButOtherBytesIsRebuilt) {
  build_from(root / "stock.bin");
  std::string planted = derived;
  planted[100] ^= 0x5A;
  const std::vector<std::function<void()>> plants = {
      [&] { write_text(cache(), planted); },
      [&] {
        write_text(root / "elsewhere.bin", derived);
        fs::remove(cache());
        fs::create_symlink(root / "elsewhere.bin", cache());
      },
  };
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(plants[i]());
    fs::path path;
    std::string error;
    {
      EnvScope gone("KORVALITH_XDELTA3", (root / "no-such-decoder").c_str());
      testing::internal::CaptureStderr();
      EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
      EXPECT_NE(err().find("korvalith: derived-disc cache " + cache().string()), std::string::npos);
      EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                           (root / "no-such-decoder").string());
      EXPECT_TRUE(path.empty());
    }
    testing::internal::CaptureStderr();
    build_from(root / "stock.bin");
    err();
    EXPECT_FALSE(fs::is_symlink(cache()));
  }
  EXPECT_EQ(read_text(root / "elsewhere.bin"), derived);  // a link's target is never written
}

// The cache folder is checked before a cached image is used: a link, a
// folder others may write, is refused even when the image in it is right.
TEST_F(DerivedDisc, AnUnsafeCacheFolderIsRefusedAtReuse) {
  build_from(root / "stock.bin");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const fs::path dir = root / "cache";
  const std::vector<Case> cases = {
      {"world-writable", [&] { fs::permissions(dir, fs::perms::others_write, fs::perm_options::add); },
       "derived-disc cache is writable by other users: " + dir.string()},
      {"group-writable", [&] { fs::permissions(dir, fs::perms::group_write, fs::perm_options::add); },
       "derived-disc cache is writable by other users: " + dir.string()},
      {"a link",
       [&] {
         fs::rename(dir, root / "real-cache");
         fs::create_directory_symlink(root / "real-cache", dir);
       },
       "derived-disc cache is a link: " + dir.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
    fs::path path;
    std::string error;
    EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(path.empty());
    // Put the private folder back for the next case.
    if (fs::is_symlink(dir)) {
      fs::remove(dir);
      fs::rename(root / "real-cache", dir);
    }
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_TRUE(materialize_derived_disc(state(), plan, path, &error)) << error;
    EXPECT_EQ(path, cache());
  }
}

// A cache folder or image of another user is never used: the folder is
// refused by name, the image rebuilt (and without a decoder the start fails
// by name instead of mounting it). Only root can give a file another owner.
TEST_F(DerivedDisc, ACacheOfAnotherUserIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  build_from(root / "stock.bin");
  constexpr uid_t kOther = 65534;
  const fs::path dir = root / "cache";
  fs::path path;
  std::string error;
  {
    SCOPED_TRACE("folder");
    ASSERT_EQ(::chown(dir.c_str(), kOther, gid_t(-1)), 0);
    EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
    EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
    EXPECT_EQ(error, "derived-disc cache is owned by another user: " + dir.string());
    EXPECT_TRUE(path.empty());
    ASSERT_EQ(::chown(dir.c_str(), ::getuid(), gid_t(-1)), 0);
  }
  {
    SCOPED_TRACE("image");
    ASSERT_EQ(::chown(cache().c_str(), kOther, gid_t(-1)), 0);
    EnvScope gone("KORVALITH_XDELTA3", (root / "no-such-decoder").c_str());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
    EXPECT_EQ(err(), "korvalith: derived-disc cache " + cache().string() +
                         " belongs to another user; rebuilding\n");
    EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                         (root / "no-such-decoder").string());
    EXPECT_TRUE(path.empty());
  }
  build_from(root / "stock.bin");
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
}

// The derived image keeps the stock disc's tracks, whether the stock disc
// was given as its cue sheet or its BIN: a cue sheet beside the image, which
// the drive then mounts with the stock disc's table of contents. A stock
// disc of one track leaves none (a stale one goes); one whose tracks do not
// fit the image leaves none and says the CD audio is lost.
TEST_F(DerivedDisc, TheDerivedImageKeepsTheStockDiscsTracks) {
  write_text(root / "stock.cue", kTwoTrackCue);
  const std::string stock_toc = toc_of(root / "stock.cue");
  ASSERT_EQ(stock_toc, "200 sectors; 1 data 0/0; 2 audio 179/181");
  for (const char* given : {"stock.cue", "stock.bin"}) {
    SCOPED_TRACE(given);
    fs::remove_all(root / "cache");
    ASSERT_NO_FATAL_FAILURE(build_from(root / given, true));
    const DiscPathResolution r = resolve_disc_path(cache());
    EXPECT_EQ(r.mount, cache_cue());
    EXPECT_EQ(r.data_file, cache());
    EXPECT_EQ(r.message, "Mounting \"" + cache_cue().filename().string() + "\" instead of \"" +
                             cache().filename().string() +
                             "\" so the disc's 2 tracks (including CD audio) are available.");
    EXPECT_EQ(toc_of(r.mount), stock_toc);
    // Reused from the cache: the sheet stays as it is.
    const auto written = fs::last_write_time(cache_cue());
    build_from(root / given, true);
    EXPECT_EQ(fs::last_write_time(cache_cue()), written);
  }
  // One track: no sheet, and the one an earlier stock disc left goes.
  write_text(root / "stock.cue", "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                 "    INDEX 01 00:00:00\n");
  build_from(root / "stock.cue", false);

  // A derived image of another size than the stock disc, larger or
  // smaller: its tracks do not fit.
  write_text(root / "stock.cue", kTwoTrackCue);
  const std::string same = derived;
  for (const std::string& other : {same + pattern(2352, 3), same.substr(0, same.size() - 2352 * 3)}) {
    SCOPED_TRACE(other.size() / 2352);
    derived = other;
    write_text(root / "derived.bin", derived);
    encode_patch(root / "stock.bin", root / "derived.bin", root / "p.vcdiff");
    ModResolution::DerivedDisc& d = plan.derived_discs[0];
    d.patch_sha256 = sha(read_text(root / "p.vcdiff"));
    d.output_size = derived.size();
    d.output_sha256 = sha(derived);
    plan.fingerprint = std::string(64, 'e');
    fs::remove_all(root / "cache");
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(build_from(root / "stock.cue", false));
    EXPECT_EQ(err(), "korvalith: derived disc " + cache().string() +
                         " does not fit the 2 tracks of the stock disc " +
                         (root / "stock.cue").string() + "; it is mounted without its CD audio tracks\n");
  }
}

TEST_F(DerivedDisc, ChecksumsAndTheDecoderLocation) {
  fs::path path;
  std::string error;
  ModResolution none;
  {
    EnvScope env("KORVALITH_XDELTA3", (root / "absent").c_str());
    EXPECT_TRUE(materialize_derived_disc(state(), none, path, &error));
    EXPECT_TRUE(path.empty());
  }
  ModResolution bad_patch = plan;
  bad_patch.derived_discs[0].patch_sha256 = std::string(64, '0');
  EXPECT_FALSE(materialize_derived_disc(state(), bad_patch, path, &error));
  EXPECT_EQ(error, "pkg: derived-disc patch checksum failed");

  EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
  ModResolution bad_output = plan;
  bad_output.derived_discs[0].output_sha256 = std::string(64, '0');
  testing::internal::CaptureStdout();
  EXPECT_FALSE(materialize_derived_disc(state(), bad_output, path, &error));
  out();
  EXPECT_EQ(error, "pkg: derived disc checksum failed");
  EXPECT_TRUE(fs::is_empty(root / "cache"));  // the temporary output is gone

  // An empty KORVALITH_XDELTA3 falls back to "xdelta3" beside the mods folder.
  EnvScope empty("KORVALITH_XDELTA3", "");
  fs::create_directories(root / "beside" / "mods");
  write_text(root / "beside" / "xdelta3", "#!/bin/sh\nexit 3\n");
  fs::permissions(root / "beside" / "xdelta3", fs::perms::owner_all);
  state().manager.set_root(root / "beside" / "mods");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
  out();
  EXPECT_EQ(error, "trusted xdelta3 decoder failed with exit code 3");
}

TEST_F(DerivedDisc, AStockImageWhoseNameLooksLikeAnOptionIsStillReadAsAFile) {
  fs::copy_file(root / "stock.bin", root / "-x.bin");
  build_from(root / "-x.bin");
}

TEST_F(DerivedDisc, MultiFileCueSheetsAreRefused) {
  EnvScope env("KORVALITH_XDELTA3", "/usr/bin/xdelta3");
  write_text(root / "two.cue",
             "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
             "FILE \"derived.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
  state().disc_path = root / "two.cue";
  fs::path path;
  std::string error;
  EXPECT_FALSE(materialize_derived_disc(state(), plan, path, &error));
  EXPECT_EQ(error, "pkg: derived discs need a stock image in one file; " +
                       (root / "two.cue").string() + " names several");
}

TEST_F(DerivedDisc, AChdStockImageIsDecodedThroughOurReaderFirst) {
  ASSERT_TRUE(chd_fixture::have_chdman()) << "chdman missing (mame-tools)";
  write_text(root / "stock.cue", "FILE \"stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  ASSERT_TRUE(chd_fixture::make_chd(root / "stock.cue", root / "stock.chd"));
  build_from(root / "stock.chd");

  std::string digest, error;
  ASSERT_TRUE(sha256_file(root / "stock.chd", digest, &error)) << error;
  EXPECT_EQ(digest, sha(stock));
  ASSERT_TRUE(sha256_disc_range(root / "stock.chd", ModPatchTarget::disc_raw, stock.size() - 352, 352,
                                digest, &error));
  EXPECT_EQ(digest, sha(stock.substr(stock.size() - 352, 352)));
  EXPECT_FALSE(sha256_disc_range(root / "stock.chd", ModPatchTarget::disc_raw, stock.size() - 352, 353,
                                 digest, &error));
  EXPECT_EQ(error, "overlay expected range exceeds stock CHD");
}

// A rip whose sheet names its image in another letter case, or in a
// sub-folder with Windows separators: the hashes, the stock ranges and the
// decoder all take the file the drive mounts, never the name as written.
TEST_F(DerivedDisc, EveryReaderOfASheetTakesTheFileTheDriveReads) {
  const char* const track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  fs::create_directories(root / "rip");
  fs::copy_file(root / "stock.bin", root / "rip" / "stock.bin");
  struct Row {
    const char* name;
    const char* file_line;
    fs::path file;
  } rows[] = {
      {"another letter case", "FILE \"STOCK.BIN\" BINARY\n", root / "stock.bin"},
      {"a backslash sub-folder", "FILE \"rip\\Stock.Bin\" BINARY\n", root / "rip" / "stock.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path cue = root / "rip.cue";
    write_text(cue, std::string(r.file_line) + track);
    PS1::ISOReader drive;
    ASSERT_TRUE(drive.Open(cue.string()));
    ASSERT_EQ(fs::path(drive.GetBinPath()), r.file);
    std::string error, digest;
    ASSERT_EQ(raw_image_path(cue, &error), r.file);
    ASSERT_TRUE(sha256_file(cue, digest, &error)) << error;
    ASSERT_EQ(digest, sha(stock));
    ASSERT_TRUE(sha256_disc_range(cue, ModPatchTarget::disc_raw, 2352 + 10, 3, digest, &error)) << error;
    ASSERT_EQ(digest, sha(stock.substr(2352 + 10, 3)));
    ASSERT_TRUE(sha256_disc_range(cue, ModPatchTarget::disc_user, 2047, 2, digest, &error)) << error;
    ASSERT_EQ(digest, sha(stock.substr(2071, 1) + stock.substr(2376, 1)));
    fs::remove_all(root / "cache");
    build_from(cue);
    ASSERT_FALSE(HasFatalFailure());
  }
}

class Hashing : public RuntimeTest {};

TEST_F(Hashing, RawImagePathOfCueSheets) {
  write_text(root / "q.cue", "REM x\n  FILE \"my disc.bin\" BINARY\nFILE other.bin BINARY\n");
  write_text(root / "u.cue", "\tfile plain.bin BINARY\n");
  write_text(root / "none.cue", "REM nothing\n");
  write_text(root / "w.cue", "FILE \"C:\\Games\\Rips\\rip.bin\" BINARY\n");
  write_text(root / "rip.bin", "");
  std::string error;
  EXPECT_EQ(raw_image_path(root / "w.cue", &error), root / "rip.bin") << "a Windows path, the file beside the sheet";
  EXPECT_EQ(raw_image_path(root / "q.cue", &error), root / "my disc.bin");
  EXPECT_EQ(raw_image_path(root / "u.cue", &error), root / "plain.bin");
  EXPECT_EQ(raw_image_path(root / "x.iso", &error), root / "x.iso");
  EXPECT_TRUE(raw_image_path(root / "none.cue", &error).empty());
  EXPECT_EQ(error, "disc CUE has no source file: " + (root / "none.cue").string());
  EXPECT_TRUE(raw_image_path(root / "missing.cue", &error).empty());
  EXPECT_EQ(error, "cannot open disc CUE: " + (root / "missing.cue").string());
}

TEST_F(Hashing, RangesInRawAndCookedImages) {
  const std::string raw = pattern(2352 * 3, 5);
  write_text(root / "raw.bin", raw);
  std::string digest, error;
  ASSERT_TRUE(sha256_disc_range(root / "raw.bin", ModPatchTarget::disc_user, 2047, 2, digest, &error));
  EXPECT_EQ(digest, sha(raw.substr(2071, 1) + raw.substr(2376, 1)));
  ASSERT_TRUE(sha256_disc_range(root / "raw.bin", ModPatchTarget::disc_raw, 2300, 100, digest, &error));
  EXPECT_EQ(digest, sha(raw.substr(2300, 100)));
  ASSERT_TRUE(sha256_disc_range(root / "raw.bin", ModPatchTarget::disc_raw, 0, 0, digest, &error));
  EXPECT_EQ(digest, sha(""));
  EXPECT_FALSE(sha256_disc_range(root / "raw.bin", ModPatchTarget::disc_raw, raw.size() - 1, 2,
                                 digest, &error));
  EXPECT_EQ(error, "overlay expected range exceeds stock image");
  const std::string cooked = pattern(2048 * 2 + 5, 9);  // not a multiple of 2352
  write_text(root / "cooked.iso", cooked);
  ASSERT_TRUE(sha256_disc_range(root / "cooked.iso", ModPatchTarget::disc_user, 2040, 20, digest, &error));
  EXPECT_EQ(digest, sha(cooked.substr(2040, 20)));
  EXPECT_FALSE(sha256_disc_range(root / "gone.bin", ModPatchTarget::disc_raw, 0, 1, digest, &error));
  EXPECT_EQ(error, "cannot open stock image range: " + (root / "gone.bin").string());
}

TEST_F(Hashing, WholeFilesAndTheirFailures) {
  std::string digest = "old", error;
  EXPECT_TRUE(sha256_file("", digest, &error));
  EXPECT_TRUE(digest.empty());
  const std::string big = pattern(1048576 + 3, 2);  // past one chunk
  write_text(root / "big.iso", big);
  ASSERT_TRUE(sha256_file(root / "big.iso", digest, &error));
  EXPECT_EQ(digest, sha(big));
  EXPECT_FALSE(sha256_file(root / "gone.iso", digest, &error));
  EXPECT_EQ(error, "cannot fingerprint image: " + (root / "gone.iso").string());
}

}  // namespace
