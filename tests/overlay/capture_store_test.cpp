// The capture store: windows of executed code written as JSON, history files
// named by content, the durable history log, and preserving code before a
// CD-ROM DMA block overwrites it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "overlay/overlay_capture.h"
#include "tests/support/fifo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that can't be opened gives an empty string here, so a missing store only shows up as a
// parse error in store() or a failed comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gathers six bits per character and emits a byte as soon as eight are waiting, so "AQ=" gives the
// single byte 1 and the four bits left over are dropped. Decoding stops at the first character
// outside the alphabet, which includes the padding.
std::vector<u8> base64_decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<u8> out;
  u32 acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    if (v < 0) break;
    // Old bits are never masked off: they shift out of the top of the unsigned accumulator, and
    // the cast to u8 below keeps just the eight wanted.
    acc = (acc << 6) | static_cast<u32>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<u8>(acc >> bits));
    }
  }
  return out;
}

// Bit n lives in word n / 32. The pc bitmaps hold one bit per instruction word, so callers pass
// address / 4: 0x30010 / 4 = 0xC004 is bit 4 of word 0x600. Page bitmaps take the page number
// itself, address / 4096. There is no bounds check.
void set_bit(u32* bm, u32 index) { bm[index >> 5] |= 1u << (index & 31); }
bool get_bit(const u32* bm, u32 index) { return (bm[index >> 5] >> (index & 31)) & 1u; }

// The error code keeps a folder that doesn't exist from throwing; it counts as 0 files.
size_t count_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Gives each test a folder named after it, patterned RAM and three empty bitmaps. A test sets
// page, executed and dispatch bits, calls commit() and reads back what landed on disk. The bitmaps
// belong to the fixture, except in the DMA test, which works on the global ones.
class CaptureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture module keeps its state in globals, so it is reset before the path is set and
    // again in TearDown, or one test's settings would reach the next.
    overlay_capture_reset_for_tests();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(KORVALITH_TEST_TMP) / "capture" / info->name();
    // Files left by an earlier run would upset the tests that count history files or expect no
    // store yet.
    fs::remove_all(root_);
    fs::create_directories(root_);
    store_ = root_ / "overlay_captures.json";
    ASSERT_EQ(1, overlay_capture_set_path(store_.c_str()));
    ram_.assign(kRamSize, 0);
    // The second term makes neighbouring pages differ, as i * 7 alone repeats every 256 bytes.
    // Each page starts 8 higher than the one before, so bytes copied from the wrong page are
    // noticed; the pattern repeats only after 0x20000 bytes.
    for (u32 i = 0; i < kRamSize; ++i) ram_[i] = static_cast<u8>(i * 7 + (i >> 9));
    std::memset(dispatch_, 0, sizeof dispatch_);
    std::memset(executed_, 0, sizeof executed_);
    std::memset(pages_, 0, sizeof pages_);
    // The floor is a global shared with other tests in the process, so the old value is kept for
    // TearDown to put back.
    floor_ = g_overlay_region_floor;
    g_overlay_region_floor = 0x98000;
  }
  void TearDown() override {
    overlay_capture_reset_for_tests();
    g_overlay_region_floor = floor_;
  }

  // Takes a new sequence number per call and returns the signature of the committed text; the
  // tests treat 0 as failure.
  u64 commit(const char* reason = "autocap") {
    return write_and_commit_snapshot(kCapturePageWords, pages_, dispatch_, executed_, ram_.data(), reason,
                                     capture_next_sequence());
  }
  json store() { return json::parse(read_text(store_)); }

  fs::path root_, store_;
  std::vector<u8> ram_;
  u32 dispatch_[kCaptureBitmapWords], executed_[kCaptureBitmapWords], pages_[kCapturePageWords];
  u32 floor_ = 0;
};

// Two adjacent pages merge into one window of 2 * 4096 + 4 = 8196 bytes. The extra word is the
// first of the next page: a branch in the last word, 0x21FFC, has its delay slot at 0x22000, and
// the window would be incomplete without it.
TEST_F(CaptureStore, TwoPagesGiveOneWindowWithTheDelaySlotWord) {
  set_bit(pages_, 0x20);
  set_bit(pages_, 0x21);
  set_bit(executed_, 0x20000 / 4);
  set_bit(executed_, 0x21FFC / 4);
  set_bit(dispatch_, 0x20000 / 4);
  ASSERT_NE(0u, commit());
  const std::string text = read_text(store_);
  // The raw text is compared here and in the last check because parsing would hide changes in
  // spacing and line breaks, which are part of the format.
  EXPECT_EQ("[\n  {\n    \"schema\": \"korvalith overlay capture v2\",\n", text.substr(0, 52));
  EXPECT_EQ("\n]\n", text.substr(text.size() - 3));
  const json j = json::parse(text);
  ASSERT_EQ(1u, j.size());
  const json& r = j[0];
  EXPECT_EQ("0x80020000", r["load_addr"]);
  EXPECT_EQ(8196, r["size"]);
  const std::string b64 = r["bytes_b64"];
  // 8196 is 3 * 2732, so the last base64 group is full.
  EXPECT_EQ(std::string::npos, b64.find('=')) << "8196 bytes need no padding";
  EXPECT_EQ(std::vector<u8>(ram_.begin() + 0x20000, ram_.begin() + 0x22004), base64_decode(b64));
  EXPECT_EQ(json::array({"0x80020000", "0x80021FFC"}), r["executed_pcs"]);
  EXPECT_EQ(json::array({"0x80020000"}), r["dispatch_entry_pcs"]);
  EXPECT_EQ(json::array({"0x80020000"}), r["seeds"]);
  EXPECT_EQ(json::array(), r["function_entry_pcs"]);
  EXPECT_NE(std::string::npos, text.find("\"executed_pcs\": [\"0x80020000\", \"0x80021FFC\"]"));
}

TEST_F(CaptureStore, WindowsSplitAtGroupsAndSkipPagesWithoutCode) {
  // Page 0x30 alone (4100 bytes, one padding character), page 0x40 marked
  // without code, the last page of RAM (no extra word), and pages 0x0F/0x10
  // which straddle the first group boundary.
  for (u32 p : {0x30u, 0x40u, 511u, 0x0Fu, 0x10u}) set_bit(pages_, p);
  // Page 0x40 gets no executed bit, so it must yield no window. 0x30010 lies inside its page, but
  // the window still starts at the page boundary, 0x80030000.
  for (u32 a : {0x30010u, 0x1FF000u, 0xF000u, 0x10000u}) set_bit(executed_, a / 4);
  ASSERT_NE(0u, commit());
  const json j = store();
  ASSERT_EQ(4u, j.size());
  const std::vector<std::pair<std::string, int>> want = {
      {"0x8000F000", 4100}, {"0x80010000", 4100}, {"0x80030000", 4100}, {"0x801FF000", 4096}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].first, j[i]["load_addr"]) << i;
    ASSERT_EQ(want[i].second, j[i]["size"]) << i;
  }
  const std::string b64 = j[2]["bytes_b64"];
  // 4100 leaves a remainder of 2 when divided by 3, which base64 fills with exactly one padding
  // character.
  EXPECT_EQ("=", b64.substr(b64.size() - 1));
  EXPECT_NE('=', b64[b64.size() - 2]);
  EXPECT_EQ(4100u, base64_decode(b64).size());
}

TEST_F(CaptureStore, SameStateTwiceKeepsOneHistoryFileAndOneLogLine) {
  ASSERT_EQ(0, overlay_capture_configure_history(0, nullptr, "G1"));
  const fs::path log = root_ / "overlay_captures.addendum.jsonl";
  {
    std::ofstream(log, std::ios::binary) << "{\"partial\":1}";  // last line lacks its newline
  }
  // History is turned on while the log already ends in an unfinished line. The first record must
  // begin on a line of its own, or the parse loop below would meet two objects on one line and
  // throw. The space and the slash in the game name must come back as underscores.
  ASSERT_GT(overlay_capture_configure_history(1, nullptr, "Game 1/x"), 0);
  set_bit(pages_, 0x30);
  set_bit(executed_, 0x30000 / 4);
  const u64 first = commit();
  ASSERT_NE(0u, first);
  const std::string committed = read_text(store_);
  EXPECT_EQ(first, commit());
  EXPECT_EQ(committed, read_text(store_));
  const fs::path hist = fs::path(store_.string() + ".d");
  EXPECT_EQ(1u, count_files(hist));
  char name[40];
  // History files are named by the signature as 16 upper-case hex digits, the same text the log
  // carries in its fnv64 field.
  std::snprintf(name, sizeof name, "%016llX.json", static_cast<unsigned long long>(first));
  EXPECT_EQ(committed, read_text(hist / name));
  EXPECT_EQ(first, capture_signature(reinterpret_cast<const u8*>(committed.data()), committed.size()));

  // The byte lies inside the window 0x30000 to 0x31003, so the text and with it the signature
  // change.
  ram_[0x30004] ^= 0xFF;  // new content: a second history file and log line
  const u64 second = commit("shutdown-or-manual");
  ASSERT_NE(0u, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, count_files(hist));

  std::istringstream lines(read_text(log));
  std::string line;
  std::vector<json> records;
  while (std::getline(lines, line)) records.push_back(json::parse(line));
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(1, records[0]["partial"]);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ("korvalith overlay capture addendum v1", records[i]["schema"]);
    EXPECT_EQ("Game_1_x", records[i]["game"]);
    // Three commits made two log lines, numbered 1 and 2: repeating a known state uses up no
    // number in the log.
    EXPECT_EQ(i, records[i]["sequence"]);
  }
  EXPECT_EQ("autocap", records[1]["reason"]);
  EXPECT_EQ("shutdown-or-manual", records[2]["reason"]);
  EXPECT_EQ(name, records[1]["fnv64"].get<std::string>() + ".json");
  EXPECT_EQ(store(), records[2]["captures"]);
}

TEST_F(CaptureStore, ADifferentFileUnderTheSameSignatureGetsANumberedName) {
  set_bit(pages_, 0x30);
  set_bit(executed_, 0x30000 / 4);
  std::string text;
  // Builds the text without committing it, so the signature is known beforehand and a file with
  // other content can be put under that very name.
  capture_store_text(kCapturePageWords, pages_, dispatch_, executed_, ram_.data(), &text);
  const u64 sig = capture_signature(reinterpret_cast<const u8*>(text.data()), text.size());
  char plain[40], numbered[40];
  std::snprintf(plain, sizeof plain, "%016llX.json", static_cast<unsigned long long>(sig));
  std::snprintf(numbered, sizeof numbered, "%016llX-1.json", static_cast<unsigned long long>(sig));
  const fs::path hist = fs::path(store_.string() + ".d");
  fs::create_directories(hist);
  std::ofstream(hist / plain, std::ios::binary) << "other content, same name";
  ASSERT_EQ(sig, commit());
  EXPECT_EQ("other content, same name", read_text(hist / plain)) << "history files are never replaced";
  EXPECT_EQ(text, read_text(hist / numbered));
  EXPECT_EQ(sig, commit());
  EXPECT_EQ(2u, count_files(hist)) << "the same content again finds its numbered file";
}

TEST_F(CaptureStore, ImmutableCopyGivesTheSnapshotLine) {
  // The quotes and the space in the folder name check that the path is escaped in the JSON line.
  const fs::path immutable = root_ / "keep \"q\"";
  ASSERT_GT(overlay_capture_configure_history(1, immutable.c_str(), "G1"), 0);
  set_bit(pages_, 0x30);
  set_bit(executed_, 0x30000 / 4);
  const u64 sig = commit();
  ASSERT_NE(0u, sig);
  // Parsing the whole log as one document works only while it holds a single record.
  const json line = json::parse(read_text(root_ / "overlay_captures.addendum.jsonl"));
  EXPECT_EQ("korvalith overlay capture addendum v2", line["schema"]);
  const fs::path copy = line["snapshot"].get<std::string>();
  EXPECT_EQ(immutable, copy.parent_path());
  EXPECT_EQ(read_text(store_), read_text(copy));
}

TEST_F(CaptureStore, DmaIntoExecutedCodePreservesItFirstThenClearsItsPages) {
  overlay_capture_set_enabled(1);
  overlay_capture_arm_for_tests();
  // These are the global bitmaps the DMA hook works on, not the fixture's arrays, so bits left by
  // other tests must go first.
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, kCaptureBitmapWords * 4);
  std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, kCaptureBitmapWords * 4);
  // Executed code in page 0x50; a block into pages 0x60-0x61 touches none.
  set_bit(g_dirty_ram_exec_pc_bitmap, 0x50010 / 4);
  set_bit(g_dirty_ram_dispatch_pc_bitmap, 0x50010 / 4);
  set_bit(g_dirty_ram_exec_pc_bitmap, 0x70000 / 4);
  g_dirty_ram_exec_page_bitmap[0x50 >> 5] |= 1u << (0x50 & 31);
  // The block covers 0x60100 to 0x610FF. Draining before the check settles any pending write, so a
  // missing store means that nothing was captured.
  overlay_capture_before_dma(0x60100, 0x1000);
  capture_preserve_drain_and_stop();
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_TRUE(get_bit(g_dirty_ram_exec_pc_bitmap, 0x50010 / 4));

  // The block 0x50800 to 0x508FF doesn't reach the code at 0x50010. It shares its page, though,
  // and both preserving and clearing go by whole pages.
  overlay_capture_before_dma(0x50800, 0x100);
  capture_preserve_drain_and_stop();
  ASSERT_TRUE(fs::exists(store_));
  const json j = store();
  ASSERT_EQ(1u, j.size());
  EXPECT_EQ("0x8004F000", j[0]["load_addr"]) << "widened by a page each side";
  EXPECT_EQ(3 * 4096 + 4, j[0]["size"]);
  EXPECT_EQ(json::array({"0x80050010"}), j[0]["executed_pcs"]);
  EXPECT_FALSE(get_bit(g_dirty_ram_exec_pc_bitmap, 0x50010 / 4));
  EXPECT_FALSE(get_bit(g_dirty_ram_dispatch_pc_bitmap, 0x50010 / 4));
  EXPECT_FALSE(page_bit(g_dirty_ram_exec_page_bitmap, 0x50));
  EXPECT_TRUE(get_bit(g_dirty_ram_exec_pc_bitmap, 0x70000 / 4)) << "other pages keep their bits";
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, kCaptureBitmapWords * 4);
}

TEST_F(CaptureStore, SetPathRefusesOverlongPaths) {
  // The longest path accepted has 767 characters. A refused path leaves the one set before in
  // force.
  EXPECT_EQ(0, overlay_capture_set_path(std::string(768, 'a').c_str()));
  EXPECT_EQ(store_.string(), overlay_capture_path());
  EXPECT_EQ(1, overlay_capture_set_path(std::string(767, 'a').c_str()));
}

}  // namespace

namespace {

// symlink_status looks at the link itself; a plain status call would follow it and report the
// target's type.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

// Links planted at the store, at its temporary and at the history log are
// never written through; a FIFO at the log is refused at once.
TEST_F(CaptureStore, PlantedLinksAndFifosAreNeverWrittenThrough) {
  // Kept beside the test's folder, out of reach of the cleanup in SetUp, so the test removes it
  // itself at the end.
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "_outside.txt");
  {
    std::ofstream(outside, std::ios::binary) << "precious";
  }
  ASSERT_GT(overlay_capture_configure_history(1, nullptr, "G1"), 0);
  const fs::path log = root_ / "overlay_captures.addendum.jsonl";
  set_bit(pages_, 0x30);
  set_bit(executed_, 0x30000 / 4);
  // The name of the temporary contains the process id and the sequence number. Taking the number
  // early lets the test plant a link at that exact name, and the same number must then go to the
  // write call.
  const u64 seq = capture_next_sequence();
  const fs::path temp = store_.string() + "." + std::to_string(getpid()) + "." + std::to_string(seq) + ".tmp";
  for (const fs::path& at : {store_, temp, log}) fs::create_symlink(outside, at);
  testing::internal::CaptureStderr();
  const u64 sig = write_and_commit_snapshot(kCapturePageWords, pages_, dispatch_, executed_, ram_.data(),
                                            "autocap", seq);
  const std::string err = testing::internal::GetCapturedStderr();
  // A log that can't be appended to is reported on stderr but doesn't fail the commit.
  EXPECT_NE(0u, sig);
  EXPECT_EQ("precious", read_text(outside));
  EXPECT_TRUE(is_plain_file(store_)) << "the store is still a link";
  EXPECT_NE(std::string::npos, err.find("failed to append overlay capture history")) << err;

  fs::remove(log);
  ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
  // New content is needed, since a repeated state adds no log line and would not touch the FIFO.
  set_bit(pages_, 0x40);
  set_bit(executed_, 0x40000 / 4);
  testing::internal::CaptureStderr();
  // Opening a FIFO for writing normally blocks until a reader appears, so the commit runs under a
  // watch; rescued must stay false.
  auto [second, rescued] = testsupport::FifoWriterWatch::run(log, [&] { return commit(); });
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("failed to append"));
  EXPECT_NE(0u, second);
  EXPECT_FALSE(rescued) << "waited on the FIFO";
  EXPECT_EQ(fs::file_type::fifo, fs::symlink_status(log).type());
  EXPECT_EQ("precious", read_text(outside));
  fs::remove(outside);
}
