// CHD mount and sector reads against the BIN images chdman was given.
#include <gtest/gtest.h>

#include <set>

#include <map>

#include "disc/chd_mount.h"
#include "tests/disc/chd_fixture.h"

namespace fs = std::filesystem;
using namespace chd_fixture;

namespace {

// Mounts chdman-made CHDs with PS1::mount_chd and checks that read_chd_raw returns the bytes and
// track modes of the disc the fixture built. image() builds a variant once and keeps it in a map,
// so the tests share those files. Tests of damage go through edited(), which patches a copy under
// a new name in kDir and leaves the shared image as chdman wrote it. ChdMount runs over the good
// variants, while ChdMountMeta patches metadata, header or hunk bytes and checks what the mount
// and the reads then report.
const fs::path kDir = scratch_dir("mount");

// The disc made into a CHD in several ways, each built on first use.
struct Variant {
  const char* name;
  std::vector<std::string> args;
  uint32_t data, audio, tail;  // frames of the three tracks
};
const Variant kVariants[] = {
    {"default", {}, 301, 200, 77},
    {"cdzl", {"-c", "cdzl"}, 301, 200, 77},
    {"none", {"-c", "none"}, 301, 200, 77},
    // 32 frames a hunk: the base stream length takes 3 bytes.
    {"hunk_78336", {"-hs", "78336"}, 801, 400, 77},
};

struct Image {
  Disc disc;
  fs::path chd;
  // Stays false when the name matches no variant or chdman failed, which SetUp turns into a test
  // failure.
  bool ok = false;
};

const Image& image(const std::string& name) {
  static std::map<std::string, Image> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  // Inserted before the build, so a failed build is kept too and not tried again. References
  // handed out earlier stay valid, since std::map does not move its elements on insert.
  Image& im = built[name];
  for (const Variant& v : kVariants) {
    if (name != v.name) continue;
    im.disc = make_disc(kDir / name, v.data, v.audio, v.tail);
    im.chd = kDir / (name + ".chd");
    im.ok = make_chd(im.disc.cue, im.chd, v.args);
  }
  return im;
}

// Copies `src` to `name` after `edit` changed its bytes.
template <typename Edit>
fs::path edited(const fs::path& src, const char* name, Edit edit) {
  std::vector<uint8_t> bytes = read_file(src);
  edit(bytes);
  const fs::path out = kDir / name;
  write_file(out, bytes);
  return out;
}

// Replaces every `from` with `to` (same length) in the file's bytes.
void replace_all(std::vector<uint8_t>& b, const std::string& from, const std::string& to) {
  // Equal lengths keep file offsets and metadata lengths valid after the patch. A failed ASSERT
  // leaves only this function, so the caller has to check for it.
  ASSERT_EQ(from.size(), to.size());
  int n = 0;
  for (size_t i = 0; i + from.size() <= b.size(); ++i)
    if (std::memcmp(&b[i], from.data(), from.size()) == 0) {
      std::memcpy(&b[i], to.data(), to.size());
      ++n;
    }
  ASSERT_GT(n, 0) << from;
}

class ChdMount : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
    ASSERT_TRUE(image(GetParam()).ok);
  }
  const Image& im() const { return image(GetParam()); }
  fs::path path() const { return im().chd; }
};

TEST_P(ChdMount, EveryLbaReadsAsTheBinAndTheTocMatchesTheCue) {
  const Disc& d = im().disc;
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd(path().string(), toc);
  ASSERT_TRUE(st);
  const chd_header* h = chd_get_header(st->handle);
  EXPECT_GE(h->hunkcount, 32u);  // smaller files from chdman 0.251 can be broken
  // 19584 is 8 frames of 2448 bytes and 78336 is 32. The std::string makes this a comparison of
  // text, not of pointers.
  EXPECT_EQ(h->hunkbytes, GetParam() == std::string("hunk_78336") ? 78336u : 19584u);
  EXPECT_EQ(st->total_frames, d.total_lba);
  ASSERT_EQ(toc.size(), d.toc.size());
  for (size_t i = 0; i < toc.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(toc[i].number, d.toc[i].number);
    ASSERT_EQ(toc[i].is_audio, d.toc[i].audio);
    ASSERT_EQ(toc[i].start_lba, d.toc[i].start_lba);
    ASSERT_EQ(toc[i].pregap_lba, d.toc[i].pregap_lba);
  }
  uint8_t sector[kSector];
  int mismatches = 0;
  for (uint32_t lba = 0; lba < d.total_lba; ++lba) {
    PS1::CHDTrackMode mode{};
    ASSERT_TRUE(PS1::read_chd_raw(*st, lba, sector, &mode)) << lba;
    // Track 2's pregap already counts as audio, so the data mode ends at its pregap_lba, not at
    // its start_lba.
    const bool data = lba < d.toc[1].pregap_lba;
    EXPECT_EQ(mode, data ? PS1::CHDTrackMode::MODE2_RAW : PS1::CHDTrackMode::AUDIO) << lba;
    // Counts each differing sector but reports just the first four, so a broken mount does not
    // flood the log.
    if (std::memcmp(sector, &d.disc[size_t(lba) * kSector], kSector) != 0 && ++mismatches < 5)
      ADD_FAILURE() << "LBA " << lba << " differs from the BIN";
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_FALSE(PS1::read_chd_raw(*st, d.total_lba, sector, nullptr));
}

TEST_P(ChdMount, SequentialReadsDecodeEachHunkOnce) {
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd(path().string(), toc);
  ASSERT_TRUE(st);
  uint8_t sector[kSector];
  const uint32_t hunks = chd_get_header(st->handle)->hunkcount;
  // Goes through the frames in LBA order: with 8 frames to a hunk, the 7 reads after the first
  // must be served from the hunk already decoded.
  for (uint32_t lba = 0; lba < st->total_frames; ++lba)
    ASSERT_TRUE(PS1::read_chd_raw(*st, lba, sector, nullptr));
  // The hunks the disc's stored frames lie in, each of which must be
  // decoded at most once; an unstored pregap adds none.
  std::set<uint64_t> wanted;
  // Span frames are numbered as stored in the CHD. With 8 frames a hunk, stored frame 300 lies in
  // hunk 300 / 8 = 37. The set counts a hunk once however many frames fall in it.
  for (const PS1::CHDSpan& span : st->spans)
    for (uint32_t i = 0; span.present && i < span.frames; ++i)
      wanted.insert((span.chd_frame + i) / st->frames_per_hunk);
  ASSERT_LE(wanted.size(), hunks);
  const uint64_t decoded = chd_hunks_decoded_for_tests(st->handle);
  if (GetParam() == std::string("none")) {
    EXPECT_EQ(decoded, wanted.size());
  } else {
    // A hunk that repeats an earlier one may come from the reader's copy
    // of it instead of a decode.
    EXPECT_LE(decoded, wanted.size());
    EXPECT_GT(decoded, wanted.size() / 2);
  }
  // The last read of the loop left this frame's hunk decoded, so asking again must not raise the
  // count.
  ASSERT_TRUE(PS1::read_chd_raw(*st, st->total_frames - 1, sector, nullptr));
  EXPECT_EQ(chd_hunks_decoded_for_tests(st->handle), decoded);
}

// Each value must equal a name in kVariants; another name gives an image with ok == false and
// fails in SetUp.
INSTANTIATE_TEST_SUITE_P(Codecs, ChdMount, ::testing::Values("default", "cdzl", "none", "hunk_78336"),
                         [](const auto& info) { return std::string(info.param); });

class ChdMountMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
    ASSERT_TRUE(image("default").ok && image("none").ok);
  }
};

const Image& images() { return image("default"); }

TEST_F(ChdMountMeta, VersionOneTrackMetadataHasNoPregaps) {
  // CHT2 -> CHTR: the same text, whose pregap fields are then not read.
  const fs::path p = edited(image("none").chd, "chtr.chd",
                            [](std::vector<uint8_t>& b) { replace_all(b, "CHT2", "CHTR"); });
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd(p.string(), toc);
  ASSERT_TRUE(st);
  ASSERT_EQ(toc.size(), 3u);
  const Disc& d = image("default").disc;
  // Without pregap fields, track 2 starts where its pregap did. That pregap is stored among the
  // track's own frames, so track 3 keeps its place, and the total loses only track 3's 150
  // unstored pregap frames.
  EXPECT_EQ(toc[1].start_lba, d.toc[1].pregap_lba);
  EXPECT_EQ(toc[2].start_lba, d.toc[2].pregap_lba);
  for (const auto& t : toc) EXPECT_EQ(t.pregap_lba, t.start_lba);
  EXPECT_EQ(st->total_frames, d.total_lba - 150);
}

// Puts `text` in place of track 2's metadata text, padded with spaces.
void set_track2(std::vector<uint8_t>& b, const std::string& text) {
  // The trailing space keeps the key from matching a number such as 20.
  const std::string key = "TRACK:2 ";
  for (size_t i = 0; i + key.size() <= b.size(); ++i) {
    if (std::memcmp(&b[i], key.data(), key.size()) != 0) continue;
    // The text ends at its NUL. Staying within that length leaves the entry's stored size and the
    // following bytes untouched, and the spaces wipe what a shorter text would leave behind.
    size_t end = i;
    while (end < b.size() && b[end] != 0) ++end;
    ASSERT_LE(text.size(), end - i) << text;
    std::memset(&b[i], ' ', end - i);
    std::memcpy(&b[i], text.data(), text.size());
    return;
  }
  FAIL() << "no track 2 metadata";
}

TEST_F(ChdMountMeta, BrokenTrackMetadataFailsTheMount) {
  struct Row {
    const char* name;
    const char* from;  // null: `to` replaces track 2's whole text
    const char* to;
    const char* message;
  };
  // The X values shorten fields not under test, which leaves room for a long number within the old
  // text. 2147483648 is 2^31, one more than an int32_t holds. disc_longer_than_a_cd aims at the
  // total: 400000 + 400000 = 800000 frames.
  const Row rows[] = {
      {"track_out_of_sequence", "TRACK:2 ", "TRACK:3 ", "track number out of sequence"},
      {"unknown_type", "MODE2_RAW", "MODE2_RAX", "unknown track type"},
      {"no_frames", "FRAMES:301", "FRAMES:000", "no frames"},
      {"negative_frames", nullptr, "TRACK:2 TYPE:AUDIO SUBTYPE:X FRAMES:-5 PREGAP:0 PGTYPE:X PGSUB:X POSTGAP:0", "no frames"},
      {"unparsable_number", "FRAMES:301", "FRAMES:9e9", "cannot parse"},
      {"unparsable_field", "SUBTYPE:", "SUBTYPO:", "cannot parse"},
      {"frames_longer_than_a_cd", nullptr, "TRACK:2 TYPE:AUDIO SUBTYPE:X FRAMES:99999999999999 PREGAP:0 PGTYPE:X PGSUB:X POSTGAP:0", "longer than a CD"},
      {"pregap_longer_than_a_cd", nullptr, "TRACK:2 TYPE:AUDIO SUBTYPE:X FRAMES:350 PREGAP:2147483648 PGTYPE:X PGSUB:X POSTGAP:0", "longer than a CD"},
      {"disc_longer_than_a_cd", nullptr, "TRACK:2 TYPE:AUDIO SUBTYPE:X FRAMES:400000 PREGAP:400000 PGTYPE:X PGSUB:X POSTGAP:0", "disc longer than a CD"},
      {"no_track_metadata", "CHT2", "XXXX", "no track metadata"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = edited(image("default").chd, (std::string(r.name) + ".chd").c_str(),
                              [&](std::vector<uint8_t>& b) {
                                if (r.from) replace_all(b, r.from, r.to);
                                else set_track2(b, r.to);
                              });
    // An ASSERT that fails in replace_all or set_track2 ends only that helper; this stops the test
    // before it mounts a copy that was not patched.
    ASSERT_FALSE(HasFatalFailure());
    // The stale entry shows that a failed mount empties the caller's table and does not just leave
    // it as it was.
    std::vector<PS1::CDTrack> toc{{9, false, 1, 1}};
    testing::internal::CaptureStderr();
    auto st = PS1::mount_chd(p.string(), toc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(st);
    EXPECT_TRUE(toc.empty());
    EXPECT_NE(err.find(p.string()), std::string::npos) << err;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
}

TEST_F(ChdMountMeta, OnlyTheFirst99TracksAreMounted) {
  // Tracks 4..100 chained after the map at the end of the file.
  const fs::path p = edited(image("none").chd, "tracks_100.chd", [](std::vector<uint8_t>& b) {
    // Follows the metadata chain from the header field at 48. Each entry keeps the big-endian
    // offset of the next one in its bytes 8 to 15, and 0 ends the chain, so `at` finishes on the
    // last entry.
    uint64_t at = 0, off = 0;
    for (int i = 0; i < 8; ++i) off = off << 8 | b[48 + i];
    while (off != 0) {
      at = off;
      off = 0;
      for (int i = 0; i < 8; ++i) off = off << 8 | b[at + 8 + i];
    }
    for (int t = 4; t <= 100; ++t) {
      const uint64_t next = b.size();
      for (int i = 0; i < 8; ++i) b[at + 8 + i] = uint8_t(next >> (56 - 8 * i));
      const std::string text = "TRACK:" + std::to_string(t) +
                               " TYPE:AUDIO SUBTYPE:NONE FRAMES:4 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
      // Tag, flags 1, a 3-byte length that counts the NUL, and 8 zero bytes for the next offset,
      // which end the chain until the next pass links on. The length fits the low byte: track 100
      // gives 85 + 1 = 86.
      const uint8_t head[16] = {'C', 'H', 'T', '2', 1, 0, 0, uint8_t(text.size() + 1)};
      b.insert(b.end(), head, head + 16);
      b.insert(b.end(), text.begin(), text.end());
      b.push_back(0);
      at = next;
    }
  });
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd(p.string(), toc);
  ASSERT_TRUE(st);
  ASSERT_EQ(toc.size(), 99u);
  EXPECT_EQ(toc.back().number, 99);
  // Tracks 4 to 99 add 96 x 4 = 384 frames; track 100 must add none.
  EXPECT_EQ(st->total_frames, image("default").disc.total_lba + 96 * 4);
  EXPECT_EQ(toc.back().start_lba, st->total_frames - 4);
}

TEST_F(ChdMountMeta, HunkSizeOfRawSectorsFailsTheMount) {
  // 2352 x 8: no whole number of 2448-byte frames. The uncompressed file
  // still opens (its map is plain); the mount refuses it.
  const fs::path p = edited(image("none").chd, "hunk_18816.chd", [](std::vector<uint8_t>& b) {
    const uint32_t v = 2352 * 8;
    b[56] = uint8_t(v >> 24), b[57] = uint8_t(v >> 16), b[58] = uint8_t(v >> 8), b[59] = uint8_t(v);
    // Keep the map inside the file: the logical size shrinks to two hunks.
    const uint64_t logical = 2 * uint64_t(v);
    for (int i = 0; i < 8; ++i) b[32 + i] = uint8_t(logical >> (56 - 8 * i));
  });
  std::vector<PS1::CDTrack> toc;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PS1::mount_chd(p.string(), toc));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not a whole number of 2448-byte frames"), std::string::npos) << err;
  EXPECT_TRUE(toc.empty());
}

TEST_F(ChdMountMeta, CorruptHunkFailsItsReadsOnlyAndIsRetried) {
  const Image& im = images();
  // Damage the last stored hunk, just before the map at the end of the file.
  const fs::path p = edited(im.chd, "bad_hunk.chd", [](std::vector<uint8_t>& b) {
    uint64_t map = 0;
    for (int i = 0; i < 8; ++i) map = map << 8 | b[40 + i];
    for (uint64_t i = map - 40; i < map - 8; ++i) b[i] ^= 0x5A;
  });
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd(p.string(), toc);
  ASSERT_TRUE(st);
  uint8_t sector[kSector];
  testing::internal::CaptureStderr();
  uint32_t failed = 0, last_failed = 0;
  for (uint32_t lba = 0; lba < st->total_frames; ++lba)
    if (!PS1::read_chd_raw(*st, lba, sector, nullptr)) ++failed, last_failed = lba;
  const uint64_t decoded = chd_hunks_decoded_for_tests(st->handle);
  // The counter includes failed attempts. A damaged hunk must not be kept as the decoded one, or
  // this second read would return its bytes without a new attempt.
  EXPECT_FALSE(PS1::read_chd_raw(*st, last_failed, sector, nullptr));
  EXPECT_EQ(chd_hunks_decoded_for_tests(st->handle), decoded + 1);  // tried again
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(failed, 0u);
  EXPECT_LE(failed, st->frames_per_hunk);
  EXPECT_NE(err.find("chd: " + p.string() + ": hunk "), std::string::npos) << err;
  ASSERT_TRUE(PS1::read_chd_raw(*st, 0, sector, nullptr));
  EXPECT_EQ(std::memcmp(sector, im.disc.disc.data(), kSector), 0);
}

TEST(ChdMountCooked, Mode1TrackKeepsItsUserDataAtFrameStart) {
  ASSERT_TRUE(have_chdman()) << "chdman missing (mame-tools)";
  const fs::path dir = kDir / "cooked";
  fs::create_directories(dir);
  std::vector<uint8_t> bin(300 * 2048);
  Rng rng{7};
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = (i / 2048) % 2 ? uint8_t(rng.next()) : uint8_t(i);
  write_file(dir / "c.iso", bin);
  // The temporary stream is destroyed at the end of this statement, which closes the cue sheet
  // before chdman reads it.
  std::ofstream(dir / "c.cue") << "FILE \"c.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
  ASSERT_TRUE(make_chd(dir / "c.cue", dir / "c.chd"));
  std::vector<PS1::CDTrack> toc;
  auto st = PS1::mount_chd((dir / "c.chd").string(), toc);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->total_frames, 300u);
  uint8_t sector[kSector];
  for (uint32_t lba = 0; lba < 300; ++lba) {
    PS1::CHDTrackMode mode{};
    ASSERT_TRUE(PS1::read_chd_raw(*st, lba, sector, &mode));
    ASSERT_EQ(mode, PS1::CHDTrackMode::MODE1);
    // Only the 2048 user bytes are compared, from offset 0: the MODE1 frame has no sync or header
    // in front of them.
    ASSERT_EQ(std::memcmp(sector, &bin[size_t(lba) * 2048], 2048), 0) << lba;
  }
}

}  // namespace
