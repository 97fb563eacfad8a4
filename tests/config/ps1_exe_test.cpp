/*
 * Checks which PS-X EXE images the parser takes, as a buffer or as a file, and how a configured
 * text size is then applied to a parsed image. The tests start from a valid image out of make_exe,
 * change header words or image bytes, and compare the resulting fields and the message texts word
 * for word. A refusal row pins the check that has to fire first, even where the image breaks a
 * later rule too. The message string also carries a warning when parsing succeeds.
 */
#include "config/ps1_exe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"
#include "tests/support/fifo.h"

namespace fs = std::filesystem;
using namespace Korvalith;

namespace {

// Stores v low byte first, so 0x80010000 becomes 00 00 01 80. Indexing is unchecked: off + 4 must
// not exceed the size of b.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A minimal valid executable: t_size bytes of 0x11 at t_addr, entry at start.
std::vector<uint8_t> make_exe(uint32_t t_addr, uint32_t t_size, uint32_t pc0 = 0) {
  std::vector<uint8_t> b(2048 + t_size, 0);
  std::memcpy(b.data(), "PS-X EXE", 8);
  // A pc0 of 0 stands for the load address, so an entry point of 0 can only be had by patching
  // offset 0x10 afterwards.
  put32(b, 0x10, pc0 ? pc0 : t_addr);
  put32(b, 0x18, t_addr);
  put32(b, 0x1C, t_size);
  // The filler is non-zero, so a BSS laid over it counts as overlapping code; tests that want a
  // BSS there clear the bytes first.
  std::fill(b.begin() + 2048, b.end(), 0x11);
  return b;
}

struct Fault {
  const char* what;
  std::vector<uint8_t> bytes;
  const char* message;
};

}  // namespace

TEST(PS1Exe, RefusedBuffersAndTheirMessages) {
  std::vector<Fault> rows;
  rows.push_back({"2051 bytes", std::vector<uint8_t>(2051, 0),
                  "Buffer too small: 2051 bytes (minimum 2052 bytes)"});
  auto bad_magic = make_exe(0x80010000, 4);
  // The fifth byte is a NUL, and the message quotes the magic only up to it.
  std::memcpy(bad_magic.data(), "PS-Y\0EXE", 8);
  rows.push_back({"magic", bad_magic,
                  "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-Y'"});
  rows.push_back({"KSEG1 load", make_exe(0xA0010000, 4),
                  "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"});
  auto zero = make_exe(0x80010000, 4);
  put32(zero, 0x1C, 0);
  rows.push_back({"zero size", zero, "Invalid file size: 0 bytes"});
  auto huge = make_exe(0x80010000, 4);
  // 0x200001 is 2097153, one byte over 2 MiB, while the buffer holds just 4 bytes of image: the
  // limit has to be reported before the size mismatch.
  put32(huge, 0x1C, 0x200001);
  rows.push_back({"over 2 MiB", huge,
                  "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"});
  // 0x801FF000 + 0x2000 ends 0x1000 past RAM, although the address and the size each pass on their
  // own.
  rows.push_back({"past RAM", make_exe(0x801FF000, 0x2000),
                  "Load region overflows RAM: 0x801FF000-0x80201000 (beyond 0x80200000)"});
  auto entry = make_exe(0x80010000, 4);
  put32(entry, 0x10, 0xBFC00000);
  rows.push_back({"KSEG1 entry", entry, "Invalid entry point 0xBFC00000. Must be in KSEG0"});
  auto longer = make_exe(0x80010000, 4);
  longer.push_back(0);
  rows.push_back({"one byte extra", longer,
                  "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2053"});
  auto bss_before = make_exe(0x80010000, 0x10);
  put32(bss_before, 0x28, 0x8000FF00);
  put32(bss_before, 0x2C, 0x200);
  rows.push_back({"bss before code", bss_before,
                  "BSS section [0x8000FF00, 0x80010100) begins before code [0x80010000, "
                  "0x80010010)"});
  // Image zero from the BSS start except one byte beyond b_addr + b_size.
  auto bss_dirty = make_exe(0x80010000, 0x10);
  std::fill(bss_dirty.begin() + 2048 + 8, bss_dirty.end(), 0);
  bss_dirty.back() = 1;
  put32(bss_dirty, 0x28, 0x80010008);
  // The BSS covers image offsets 8 and 9, which are zero; only offset 15 is set. The refusal shows
  // that the zero check runs on to the end of the image.
  put32(bss_dirty, 0x2C, 2);
  rows.push_back({"bss over data", bss_dirty,
                  "BSS section [0x80010008, 0x8001000A) overlaps non-zero code/data "
                  "[0x80010000, 0x80010010)"});
  for (const Fault& f : rows) {
    // The marker text proves that a refusal replaces what the caller's message held.
    std::string msg = "untouched";
    EXPECT_FALSE(PS1ExeParser::parse_buffer(f.bytes, msg).has_value()) << f.what;
    EXPECT_EQ(msg, f.message) << f.what;
  }
}

TEST(PS1Exe, AcceptedShapes) {
  // Smallest file: t_size 4; the message is left as passed.
  std::string msg = "keep";
  auto exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 4), msg);
  ASSERT_TRUE(exe);
  EXPECT_EQ(msg, "keep");
  EXPECT_EQ(exe->data.size(), 4u);

  // Physical addresses are normalised to KSEG0; 0 and the size words stay.
  auto phys = make_exe(0x00010000, 8, 0x00010004);
  put32(phys, 0x38, 0x001FFFF0);
  // Sizes are not addresses: 0x1234 must not turn into 0x80001234. A b_addr of 0 likewise stays 0
  // instead of becoming 0x80000000.
  put32(phys, 0x24, 0x1234);
  exe = PS1ExeParser::parse_buffer(phys, msg);
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->header.t_addr, 0x80010000u);
  EXPECT_EQ(exe->header.pc0, 0x80010004u);
  EXPECT_EQ(exe->header.saved_sp, 0x801FFFF0u);
  EXPECT_EQ(exe->header.b_addr, 0u);
  EXPECT_EQ(exe->header.d_size, 0x1234u);

  // Entry outside the image: accepted with the warning left in the message.
  msg.clear();
  exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 4, 0x80020000), msg);
  ASSERT_TRUE(exe);
  EXPECT_EQ(msg, "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, "
                 "0x80010004). This may indicate overlay-based loading.");

  // A BSS inside the image over zero bytes is fine.
  auto bss = make_exe(0x80010000, 0x10);
  std::fill(bss.begin() + 2048 + 8, bss.end(), 0);
  put32(bss, 0x28, 0x80010008);
  // The BSS ends at 0x80010108, past the image's end at 0x80010010; the image bytes under it are
  // zero, which is enough.
  put32(bss, 0x2C, 0x100);
  EXPECT_TRUE(PS1ExeParser::parse_buffer(bss, msg));
}

TEST(PS1Exe, FileSizeChecksComeBeforeReading) {
  const fs::path d = config_test::fresh_dir("exe");
  std::string msg;
  EXPECT_FALSE(PS1ExeParser::parse_file(d / "none.exe", msg));
  EXPECT_EQ(msg, "Failed to open file: " + (d / "none.exe").string());
  // A FIFO gets the missing file's answer, at once.
  ASSERT_TRUE(testsupport::make_fifo(d / "fifo.exe"));
  auto [parsed, rescued] = testsupport::FifoWatch::run(
      d / "fifo.exe", [&] { return PS1ExeParser::parse_file(d / "fifo.exe", msg).has_value(); });
  EXPECT_FALSE(rescued) << "waited on the FIFO";
  EXPECT_FALSE(parsed);
  EXPECT_EQ(msg, "Failed to open file: " + (d / "fifo.exe").string());
  config_test::write_text(d / "small.exe", std::string(2051, '\0'));
  EXPECT_FALSE(PS1ExeParser::parse_file(d / "small.exe", msg));
  EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");
  // Larger than any valid executable: refused from its size alone.
  fs::resize_file(d / "small.exe", 2048 + 0x200000 + 1);
  // The file now holds nothing but zeros, so a check of its contents would complain about the
  // magic instead of the size.
  EXPECT_FALSE(PS1ExeParser::parse_file(d / "small.exe", msg));
  EXPECT_EQ(msg, "File too large: 2099201 bytes (maximum 2099200 bytes)");
  auto good = make_exe(0x80010000, 16);
  config_test::write_text(d / "good.exe", std::string(good.begin(), good.end()));
  EXPECT_TRUE(PS1ExeParser::parse_file(d / "good.exe", msg));
}

// A bound may equal the image size, be that size rounded up to 4 KiB pages (0x1234 gives 0x2000,
// and nothing changes), or cut the image at a page boundary that keeps the entry point (0x1000).
// The order of checks shows in the rows: 0x100 is not page-aligned either, yet the excluded entry
// point is reported.
TEST(PS1Exe, StaticAnalysisBound) {
  struct Row { uint32_t text_size; bool ok; uint32_t t_size_after; const char* message; };
  const Row rows[] = {
      {0x2000, true, 0x1234, ""},
      {0x3000, false, 0x1234,
       "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical "
       "page-rounded reservation"},
      {0x1234, true, 0x1234, ""},
      {0x1000, true, 0x1000, ""},
      {0x1100, false, 0x1234, "truncated game.text_size 0x1100 must be 4 KiB page-aligned"},
      {0, false, 0x1234, "game.text_size must be nonzero"},
      {0x1002, false, 0x1234, "game.text_size 0x1002 is not instruction-aligned"},
      {0x200000, false, 0x1234, "game.text_size 0x200000 extends past PS1 RAM"},
      {0x100, false, 0x1234, "game.text_size 0x100 excludes entry_pc 0x80010800"},
  };
  for (const Row& r : rows) {
    std::string msg;
    // Parsed anew for each row, because an accepted bound changes the executable in place: header
    // and data shrink together.
    auto exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x1234, 0x80010800), msg);
    ASSERT_TRUE(exe);
    EXPECT_EQ(apply_static_analysis_bound(*exe, r.text_size, msg), r.ok) << std::hex << r.text_size;
    EXPECT_EQ(exe->header.t_size, r.t_size_after);
    EXPECT_EQ(exe->data.size(), r.t_size_after);
    if (!r.ok) EXPECT_EQ(msg, r.message);
  }
}
