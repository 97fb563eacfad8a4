// Memory-card image files: fresh cards, loading, write-back after a guest
// write, failures that must not cost the card on disk.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_util.h"
#include "render_gl/host_osd.h"
#include "tests/input/sio_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

// A file that cannot be opened gives an empty vector, so a missing card fails the caller's size or
// content check instead of throwing.
Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Opening for output cuts an existing file to nothing first, and the stream closes on return, so
// the bytes are on disk before the slots are bound.
void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives each test a folder of its own and takes the slots off it again afterwards. Nothing is
// bound by SetUp, so a test can lay out files first and then call bind_dir.
class MemcardFiles : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    // The test name keeps tests apart and the process id keeps parallel runs apart; whatever an
    // earlier run left under the same name is removed before the folder is made.
    dir_ = fs::path(KORVALITH_TEST_TMP) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The slots are set up again with no folder and no paths before the files under them are
    // deleted.
    memcard_init_slots(nullptr, nullptr);
    fs::remove_all(dir_);
  }
  // Files count from 1 and slots from 0: card(1) belongs to slot 0, card(2) to slot 1.
  fs::path card(int n) const { return dir_ / ("card" + std::to_string(n) + ".mcd"); }
  // With no slot list both slots are in use and take the default names card1.mcd and card2.mcd in
  // the folder.
  void bind_dir() { memcard_init_slots(dir_.c_str(), nullptr); }

  fs::path dir_;
};

TEST_F(MemcardFiles, MissingFileBecomesAFreshFormattedCard) {
  bind_dir();
  ASSERT_EQ(1, memcard_is_present(0));
  ASSERT_EQ(1, memcard_is_present(1));
  const Bytes img = read_all(card(1));
  // 1024 frames of 128 bytes each.
  ASSERT_EQ(131072u, img.size());
  EXPECT_EQ('M', img[0]);
  EXPECT_EQ('C', img[1]);
  // The last byte of a frame is its checksum: 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E, the rest of the
  // frame adding nothing.
  EXPECT_EQ(0x0E, img[127]);
  // Frame 1 is the first directory entry. Its two 0xFF bytes cancel under XOR, so the checksum in
  // byte 127 equals byte 0, 0xA0.
  const Bytes dir_entry = Bytes(img.begin() + 128, img.begin() + 256);
  EXPECT_EQ(0xA0, dir_entry[0]);
  EXPECT_EQ(0xFF, dir_entry[8]);
  EXPECT_EQ(0xFF, dir_entry[9]);
  EXPECT_EQ(0xA0, dir_entry[127]);
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0}),
            Bytes(img.begin() + 16 * 128, img.begin() + 16 * 128 + 11));
  // Frame 63, at byte 8064, is a copy of frame 0.
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 128), Bytes(img.begin() + 63 * 128, img.begin() + 64 * 128));
  // The 64 frames checked here end at 64 * 128 = 8192; everything behind them is 0xFF.
  EXPECT_EQ(Bytes(131072 - 8192, 0xFF), Bytes(img.begin() + 8192, img.end()));
  for (int f = 0; f < 64; ++f) {
    u8 x = 0;
    // The loop takes in the checksum byte itself, so the result is 0 exactly when that byte equals
    // the XOR of the other 127.
    for (int i = 0; i < 128; ++i) x ^= img[f * 128 + i];
    ASSERT_EQ(0, x) << "frame " << f << ": last byte is the XOR of the others";
  }
  MemcardSummary s;
  ASSERT_EQ(0, memcard_summary_path(card(1).c_str(), &s));
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(0, s.used_entries);
  EXPECT_EQ(15, s.total_entries);
}

TEST_F(MemcardFiles, FileOfAnotherSizeLeavesTheSlotEmptyAndTheFileUntouched) {
  // One byte too few and one too many: the size has to match exactly, with no padding or cutting.
  const Bytes short_file(131071, 0x11), long_file(131073, 0x22);
  write_all(card(1), short_file);
  write_all(card(2), long_file);
  testing::internal::CaptureStderr();
  bind_dir();
  // The flush shows that a refused slot has nothing pending that could still overwrite the file.
  memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, memcard_is_present(0));
  EXPECT_EQ(0, memcard_is_present(1));
  EXPECT_EQ(short_file, read_all(card(1)));
  EXPECT_EQ(long_file, read_all(card(2)));
  EXPECT_NE(std::string::npos, err.find(card(1).string())) << err;
  EXPECT_NE(std::string::npos, err.find(card(2).string())) << err;
}

// A card path that exists but cannot be read as a file is never replaced by
// a blank card.
TEST_F(MemcardFiles, UnreadableCardIsNotReplaced) {
  // A folder at the card's name cannot be read as a file even by root, which permission bits alone
  // would not guarantee.
  fs::create_directories(card(1));
  testing::internal::CaptureStderr();
  bind_dir();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, memcard_is_present(0));
  EXPECT_TRUE(fs::is_directory(card(1)));
}

TEST_F(MemcardFiles, ExplicitPathAndDisabledSlot) {
  const fs::path own = dir_ / "own.mcd";
  const fs::path sub = dir_ / "cards";
  const std::string own_s = own.string();
  // Slot 0 names its own file and is on; slot 1 has no path and is off.
  const MemcardSlotConfig slots[2] = {{own_s.c_str(), 1}, {nullptr, 0}};
  memcard_init_slots(sub.c_str(), slots);
  EXPECT_EQ(1, memcard_is_present(0));
  EXPECT_EQ(0, memcard_is_present(1));
  EXPECT_EQ(131072u, fs::file_size(own));
  // The folder is made although no card ends up in it: slot 0 lives elsewhere and the disabled
  // slot creates no file.
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_FALSE(fs::exists(sub / "card2.mcd"));
  u8 buf[128];
  // Sectors run from 0 to 1023, so 1024 is the first one out of range. The disabled slot refuses
  // even sector 0.
  EXPECT_EQ(-1, memcard_read_sector(0, 1024, buf));
  EXPECT_EQ(-1, memcard_read_sector(1, 0, buf));
}

// Through the port: the guest writes a sector, the file holds it at
// sector * 128; a bad checksum leaves the file as it was.
TEST_F(MemcardFiles, GuestWriteReachesTheFileAndABadOneDoesNot) {
  bind_dir();
  u8 data[128];
  // All 128 values differ, so a shifted or shortened sector cannot pass the comparison.
  for (int i = 0; i < 128; ++i) data[i] = static_cast<u8>(0xC0 ^ i);
  // The last reply byte is the card's verdict, 'G' for good and 'N' for a bad checksum. Sector 77
  // starts at byte 77 * 128 = 9856.
  EXPECT_EQ('G', exchange(card_write_cmd(77, data, sector_checksum(77, data))).back());
  Bytes img = read_all(card(1));
  ASSERT_EQ(131072u, img.size());
  EXPECT_EQ(Bytes(data, data + 128), Bytes(img.begin() + 77 * 128, img.begin() + 78 * 128));
  u8 other[128];
  std::memset(other, 0x33, sizeof other);
  // In the card protocol the checksum is the XOR of the sector number's bytes and the data. The
  // 128 equal bytes cancel, leaving 78 = 0x4E, so the 0 sent here is wrong.
  EXPECT_EQ('N', exchange(card_write_cmd(78, other, 0)).back());
  // The whole image is compared, so a write that landed in some other sector would show too.
  EXPECT_EQ(img, read_all(card(1)));
}

// A write that fails leaves the previous file intact, is reported once,
// keeps 'G' for the guest and is retried until it succeeds.
TEST_F(MemcardFiles, FailedWriteKeepsTheOldFileAndIsRetried) {
  bind_dir();
  const Bytes before = read_all(card(1));
  u8 data[128];
  std::memset(data, 0x5A, sizeof data);
  // One capture spans both failures, so the count of messages below covers the guest's write and
  // the failed retry.
  testing::internal::CaptureStderr();
  // The hook is armed anew before each failure the test wants. The last flush runs without arming
  // it and goes through.
  platform::set_atomic_write_fail_after_for_tests(4096);
  EXPECT_EQ('G', exchange(card_write_cmd(9, data, sector_checksum(9, data))).back());
  EXPECT_EQ(before, read_all(card(1)));
  platform::set_atomic_write_fail_after_for_tests(100);
  memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, read_all(card(1)));
  int dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  // Dirty means the slot's memory is ahead of the file; it has to stay set after a failure, or the
  // next flush would have nothing to retry.
  EXPECT_EQ(1, dirty);
  const size_t first = err.find("memory card 1 not saved");
  EXPECT_NE(std::string::npos, first) << err;
  EXPECT_EQ(std::string::npos, err.find("memory card 1 not saved", first + 1)) << "reported once";
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(std::string::npos, e.path().string().find(".tmp")) << "temporary left: " << e.path();
  // This retry needs no new guest write: the sector comes from the image the slot kept in memory.
  memcard_flush_all();
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(0, dirty);
  const Bytes after = read_all(card(1));
  EXPECT_EQ(Bytes(data, data + 128), Bytes(after.begin() + 9 * 128, after.begin() + 10 * 128));
}

TEST_F(MemcardFiles, PathsLongerThan511AreRefusedNotCut) {
  // The 520 characters of the last name alone exceed the limit, wherever the test folder lies.
  const std::string long_dir = dir_.string() + "/" + std::string(520, 'd');
  testing::internal::CaptureStderr();
  memcard_init_slots(long_dir.c_str(), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, memcard_is_present(0));
  EXPECT_NE(std::string::npos, err.find("too long")) << err;
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing created under a cut name";
  // 511 characters fit exactly.
  std::string name = (dir_ / "deep").string();
  while (511 - name.size() > 250) name += "/" + std::string(200, 'd');
  // A Linux file name holds at most 255 characters, so the length is built from folders of 200.
  // The loop stops with 250 or fewer to go, which leaves at most 249 for the file name after the
  // slash.
  fs::create_directories(name);
  name += "/";
  // Counted after the slash was added, so the full path comes to exactly 511.
  name += std::string(511 - name.size(), 'x');
  const MemcardSlotConfig slots[2] = {{name.c_str(), 1}, {nullptr, 0}};
  memcard_init_slots(nullptr, slots);
  EXPECT_EQ(1, memcard_is_present(0));
}

TEST_F(MemcardFiles, ImportExportAndRebind) {
  bind_dir();
  // This is not a formatted card; a raw import takes the bytes as they are, and they reach the
  // file without a flush.
  Bytes img(131072, 0x42);
  ASSERT_EQ(0, memcard_import_raw(0, img.data()));
  EXPECT_EQ(img, read_all(card(1)));
  Bytes out(131072);
  ASSERT_EQ(0, memcard_export_raw(0, out.data()));
  EXPECT_EQ(img, out);
  const fs::path other = dir_ / "other";
  // The new folder does not exist yet. Rebinding makes it and puts the card held in slot 0 there,
  // not a blank one.
  ASSERT_EQ(0, memcard_rebind_dir(other.c_str()));
  EXPECT_EQ(img, read_all(other / "card1.mcd"));
  EXPECT_EQ(131072u, fs::file_size(other / "card2.mcd"));
  // Spoiling card 2 in the new folder shows that a reload reads the files again and uses the
  // rebound folder: slot 0 stays, slot 1 becomes empty.
  write_all(other / "card2.mcd", Bytes(100, 1));
  testing::internal::CaptureStderr();
  memcard_reload_bound();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, memcard_is_present(0));
  EXPECT_EQ(0, memcard_is_present(1));
}

}  // namespace

namespace {

// The clock stands still, so a message on screen cannot run out between the event and the check.
u64 s_osd_clock = 1000;
u64 osd_clock() { return s_osd_clock; }

// Cards behind links, cards with their own permission bits, and failures the
// player has to see on screen.
class MemcardFileKinds : public MemcardFiles {
 protected:
  void SetUp() override {
    MemcardFiles::SetUp();
    host_osd_reset_for_tests();
    host_osd_set_clock_for_tests(osd_clock);
  }
  // The cards are taken down while the fixed clock is still in place; the reset comes last, so
  // that no message reaches the next test.
  void TearDown() override {
    MemcardFiles::TearDown();
    host_osd_set_clock_for_tests(nullptr);
    host_osd_reset_for_tests();
  }
  // A valid blank card built in memory, for tests that need a file in place before the slots are
  // bound.
  static Bytes formatted() {
    Bytes img(131072);
    memcard_format(img.data());
    return img;
  }
  // One guest write of sector 20 filled with `fill`.
  void guest_write(u8 fill) {
    u8 data[128];
    std::memset(data, fill, sizeof data);
    // The guest gets 'G' even when the save to disk fails, so this says nothing about the file;
    // callers check that themselves.
    EXPECT_EQ('G', exchange(card_write_cmd(20, data, sector_checksum(20, data))).back());
  }
  // Bytes 2560 to 2687. The image must be at least that long, which a full card is.
  static Bytes sector20(const Bytes& img) { return Bytes(img.begin() + 20 * 128, img.begin() + 21 * 128); }
  // Goes through subfolders too, since a linked card is replaced in the folder of its target.
  static bool no_temporaries(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().string().find(".tmp") != std::string::npos) return false;
    return true;
  }
};

// A link stays a link: saves go to the file it names, which is replaced in
// its own folder.
TEST_F(MemcardFileKinds, CardBehindALinkIsWrittenThroughTheLink) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_all(elsewhere / "mine.mcd", formatted());
  // Bits a newly made file would not usually get, so a replacement that lost the old mode shows up
  // below.
  fs::permissions(elsewhere / "mine.mcd", fs::perms(0600));
  // A relative target counts from the link's folder, not from the working directory.
  fs::create_symlink("elsewhere/mine.mcd", card(1));
  bind_dir();
  ASSERT_EQ(1, memcard_is_present(0));
  guest_write(0x6B);
  EXPECT_TRUE(fs::is_symlink(card(1)));
  EXPECT_EQ(fs::path("elsewhere/mine.mcd"), fs::read_symlink(card(1)));
  EXPECT_EQ(Bytes(128, 0x6B), sector20(read_all(elsewhere / "mine.mcd")));
  EXPECT_EQ(fs::perms(0600), fs::status(elsewhere / "mine.mcd").permissions() & fs::perms::mask);
  EXPECT_TRUE(no_temporaries(dir_));
}

// A link to nothing is refused like an unreadable card: no blank card is
// made there, the link stays, and the player is told.
TEST_F(MemcardFileKinds, DanglingLinkIsRefusedAndLeftAlone) {
  fs::create_symlink("gone/card.mcd", card(1));
  testing::internal::CaptureStderr();
  bind_dir();
  // Neither binding nor a later flush may create the target.
  memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, memcard_is_present(0));
  EXPECT_EQ(1, memcard_is_present(1));
  EXPECT_TRUE(fs::is_symlink(card(1)));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_NE(std::string::npos, err.find("memory card 1 not loaded")) << err;
  EXPECT_NE(std::string::npos, err.find(card(1).string())) << err;
  EXPECT_STREQ("Memory card 1 not loaded", host_osd_message_for_tests());
}

// Saves keep the card file's permission bits; a card with no write bit at
// all is never written (decided from the bits: tests may run as root) and
// works in memory, with one message.
TEST_F(MemcardFileKinds, CardFileKeepsItsModeAndAReadOnlyCardIsNotWritten) {
  struct Row {
    unsigned mode;
    bool written;
  };
  // The first three modes have a write bit, the last two have none.
  for (const Row row : {Row{0600, true}, Row{0640, true}, Row{0664, true}, Row{0444, false}, Row{0400, false}}) {
    SCOPED_TRACE(row.mode);
    host_osd_reset_for_tests();
    const Bytes before = formatted();
    // Deleting needs write permission on the folder, not on the file, so this also clears the
    // read-only card of an earlier row. On the first row there is nothing to remove, which is no
    // error.
    fs::remove(card(1));
    write_all(card(1), before);
    // Set after writing, because a read-only file could not be opened for output except by root.
    fs::permissions(card(1), fs::perms(row.mode));
    testing::internal::CaptureStderr();
    bind_dir();
    // Two writes and a flush give three occasions to complain, yet one message is allowed. The
    // second value tells a file that kept up from one that stopped at the first write.
    guest_write(0x21);
    guest_write(0x22);
    memcard_flush_all();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(1, memcard_is_present(0));
    EXPECT_EQ(fs::perms(row.mode), fs::status(card(1)).permissions() & fs::perms::mask);
    EXPECT_EQ(row.written ? Bytes(128, 0x22) : sector20(before), sector20(read_all(card(1))));
    // Read from the slot, not the file: for a read-only card the two differ from here on.
    u8 live[128];
    ASSERT_EQ(0, memcard_read_sector(0, 20, live));
    EXPECT_EQ(Bytes(128, 0x22), Bytes(live, live + 128)) << "the slot works in memory";
    const size_t first = err.find("is read-only");
    if (row.written) {
      EXPECT_EQ(std::string::npos, first) << err;
    } else {
      EXPECT_NE(std::string::npos, first) << err;
      EXPECT_EQ(std::string::npos, err.find("is read-only", first + 1)) << "one message: " << err;
      EXPECT_STREQ("Memory card 1 is read-only", host_osd_message_for_tests());
    }
    EXPECT_TRUE(no_temporaries(dir_));
    memcard_init_slots(nullptr, nullptr);
  }
}

// A failed save reaches the screen, not only stderr.
TEST_F(MemcardFileKinds, FailedSaveIsShownOnScreen) {
  bind_dir();
  testing::internal::CaptureStderr();
  // Armed only after bind_dir has made the cards, so that the failure hits the guest's save.
  platform::set_atomic_write_fail_after_for_tests(100);
  guest_write(0x44);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("memory card 1 not saved")) << err;
  EXPECT_STREQ("Memory card 1 not saved", host_osd_message_for_tests());
}

}  // namespace

namespace {

// What binding the cards at start-up tells the player on screen.
class MemcardStartupNotices : public MemcardFileKinds {
 protected:
  // Points the user's data folder into the test folder, so that the folder suggested in the
  // messages is predictable and never the real one. The base SetUp has to run first, as it sets
  // dir_.
  void SetUp() override {
    MemcardFileKinds::SetUp();
    const char* xdg = std::getenv("XDG_DATA_HOME");
    had_xdg_ = xdg != nullptr;
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (had_xdg_) old_xdg_ = xdg;
    setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set is removed again; an empty value would not be the same.
    if (had_xdg_)
      setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    MemcardFileKinds::TearDown();
  }
  bool had_xdg_ = false;
  std::string old_xdg_;
};

// A file that is no card leaves its slot empty, the file as it was, and
// says so on screen as well as on stderr.
TEST_F(MemcardStartupNotices, AFileThatIsNoCardIsShownOnScreen) {
  struct Row {
    const char* what;
    int slot;
    size_t size;  // 0: a folder stands at the card's name
    const char* stderr_part;
    const char* on_screen;
  };
  // The first row holds 128 + 131072 = 131200 bytes: a file long enough to contain a whole card is
  // still refused by its size.
  const Row rows[] = {
      {"a 128-byte header in front", 1, 128 + 131072, " has 131200 bytes",
       "Memory card 2 has the wrong size"},
      {"a short file", 0, 131071, " has 131071 bytes", "Memory card 1 has the wrong size"},
      {"a folder at its name", 1, 0, ": not a regular file", "Memory card 2 not loaded"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    host_osd_reset_for_tests();
    // Slots bound by the previous row are let go before their files are deleted.
    memcard_init_slots(nullptr, nullptr);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path path = card(r.slot + 1);
    Bytes bytes(r.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7);
    if (r.size == 0)
      fs::create_directories(path);
    else
      write_all(path, bytes);
    testing::internal::CaptureStderr();
    bind_dir();
    memcard_flush_all();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, memcard_is_present(r.slot));
    // The other slot, 1 - slot, gets a fresh card: one bad file does not affect its neighbour.
    ASSERT_EQ(1, memcard_is_present(1 - r.slot));
    if (r.size == 0)
      ASSERT_TRUE(fs::is_empty(path));
    else
      ASSERT_EQ(bytes, read_all(path));
    // The whole text is compared, so a word about the good card would fail as well.
    ASSERT_STREQ(r.on_screen, host_osd_message_for_tests()) << err;
    ASSERT_NE(std::string::npos, err.find(path.string() + r.stderr_part)) << err;
  }
}

// Both cards' problems share the one message the screen holds, and a card
// that could not be created says where cards can go instead.
TEST_F(MemcardStartupNotices, BothCardsAreNamedInOneMessage) {
  // A plain file used as a folder: nothing can be created below it, not even by root.
  const fs::path blocker = dir_ / "not-a-folder";
  const std::string blocked = (blocker / "cards").string();
  const std::string blocked_card = (blocker / "card2.mcd").string();
  struct Row {
    const char* what;
    const char* dir;  // null: the test's folder
    MemcardSlotConfig slots[2];
    bool odd_files;  // card 1 is 100 bytes, card 2 read-only
    const char* on_screen;
  };
  // A null path with 1 means the default name in the folder. In the second row card 2 has a path
  // of its own below the blocker, so only that one fails.
  const Row rows[] = {
      {"the folder cannot be written", blocked.c_str(), {{nullptr, 1}, {nullptr, 1}}, false,
       "Memory card 1 not created\nMemory card 2 not created\nPick a folder with --memcard-dir"},
      {"only card 2 cannot be created", nullptr, {{nullptr, 1}, {blocked_card.c_str(), 1}}, false,
       "Memory card 2 not created\nPick a folder with --memcard-dir"},
      {"a wrong size and a read-only card", nullptr, {{nullptr, 1}, {nullptr, 1}}, true,
       "Memory card 1 has the wrong size\nMemory card 2 is read-only"},
      {"two good cards", nullptr, {{nullptr, 1}, {nullptr, 1}}, false, ""},
  };
  const std::string where =
      "korvalith: memory cards need a folder this program can write: start it with --memcard-dir "
      "DIR (for example --memcard-dir " +
      (dir_ / "xdg" / "korvalith").string() + "), or set dir in the [memcard] table of settings.toml\n";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    host_osd_reset_for_tests();
    memcard_init_slots(nullptr, nullptr);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Made again for each row, as the folder has just been emptied.
    write_all(blocker, Bytes(4, 0));
    if (r.odd_files) {
      write_all(card(1), Bytes(100, 1));
      write_all(card(2), formatted());
      fs::permissions(card(2), fs::perms(0444));
    }
    testing::internal::CaptureStderr();
    memcard_init_slots(r.dir ? r.dir : dir_.c_str(), r.slots);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_STREQ(r.on_screen, host_osd_message_for_tests()) << err;
    // The hint about choosing a folder is due exactly when a card could not be created; a wrong
    // size or a read-only card does not call for it.
    const bool any_not_created = std::string(r.on_screen).find("not created") != std::string::npos;
    const size_t at = err.find(where);
    ASSERT_EQ(any_not_created, at != std::string::npos) << err;
    // The hint itself names the option twice, so the search for a repeat starts behind its end.
    // Without a hint it starts at 0, and the option must not appear at all.
    ASSERT_EQ(std::string::npos, err.find("--memcard-dir", at == std::string::npos ? 0 : at + where.size()))
        << "said once: " << err;
    ASSERT_FALSE(fs::exists(dir_ / "xdg")) << "naming the folder makes nothing";
  }
}

}  // namespace
