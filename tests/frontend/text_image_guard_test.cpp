#include "frontend/text_image_guard.h"

#include <cstdio>

#include "core/dirty_ram.h"
#include "tests/frontend/frontend_fixture.h"
#include "tests/support/fifo.h"

using namespace frontend_fixture;

namespace {

class TextGuard : public FrontendTest {
 protected:
  // A PS-X EXE: a 2048-byte header (its first bytes name it) and the text.
  static std::vector<uint8_t> exe(size_t text_bytes, uint8_t seed) {
    std::vector<uint8_t> v(2048, 0);
    std::memcpy(v.data(), "PS-X EXE", 8);
    const auto text = disc_fixture::pattern(text_bytes, seed);
    v.insert(v.end(), text.begin(), text.end());
    return v;
  }
  // A disc whose SYSTEM.CNF holds boot_line; NAME.EXE in the root and/or in
  // the DATA folder.
  fs::path disc(const std::string& boot_line, bool in_root, bool in_folder,
                size_t text_bytes = 0x1800) {
    disc_fixture::Iso iso;
    iso.boot_line = boot_line;
    if (in_root) iso.root_files.push_back({"NAME.EXE;1", exe(text_bytes, 5)});
    if (in_folder) iso.data_files.push_back({"NAME.EXE;1", exe(text_bytes, 6)});
    const fs::path p = root / "game.bin";
    write_file(p, disc_fixture::to_raw(iso.build()));
    return p;
  }
  static std::string arm(const std::string& exe_path, uint32_t load, const std::string& disc) {
    testing::internal::CaptureStdout();
    arm_text_image_guard(exe_path, load, disc);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // The registered image holds `byte` at RAM offset: a store of it leaves
  // the page unmodified, a store of anything else marks it.
  static bool registered_byte_is(uint32_t offset, uint8_t byte) {
    const uint32_t page = offset >> kRamPageShift;
    dirty_ram_reset_for_boot();
    dirty_ram_note_store(offset, 1, byte);
    const bool same_kept = !page_bit(text_modified_bitmap, page);
    dirty_ram_note_store(offset, 1, uint8_t(byte ^ 0xFF));
    const bool other_marked = page_bit(text_modified_bitmap, page);
    dirty_ram_reset_for_boot();
    return same_kept && other_marked;
  }
  static constexpr const char* kNotArmed =
      "korvalith: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native "
      "text dispatch will be conservative\n";
};

TEST_F(TextGuard, LocalExeWinsOverTheDisc) {
  write_file(root / "NAME.EXE", exe(0x9A000, 1));
  const fs::path d = disc("BOOT = cdrom:\\NAME.EXE;1\r\n", true, false);
  EXPECT_EQ(arm((root / "NAME.EXE").string(), 0x80010000, d.string()),
            "korvalith: text image guard armed (0x80010000..0x800AA000, local EXE)\n");
  EXPECT_TRUE(dirty_ram_text_image_registered());
  // Registered at the physical load address, header skipped.
  const auto text = disc_fixture::pattern(0x9A000, 1);
  EXPECT_TRUE(registered_byte_is(0x10000, text[0]));
  EXPECT_TRUE(registered_byte_is(0xA9FFF, text[0x99FFF]));
}

TEST_F(TextGuard, HeaderOnlyLocalExeFallsBackToTheDiscFileOfTheSameName) {
  write_file(root / "NAME.EXE", exe(0, 1));
  const fs::path d = disc("BOOT = cdrom:\\OTHER.EXE;1\r\n", true, false);
  EXPECT_EQ(arm((root / "NAME.EXE").string(), 0x80010000, d.string()),
            "korvalith: text image guard armed (0x80010000..0x80011800, disc NAME.EXE)\n");
}

TEST_F(TextGuard, WindowsExePathFindsTheDiscFileWithoutSystemCnf) {
  const fs::path d = disc("no boot line here\r\n", true, false);
  EXPECT_EQ(arm("C:\\games\\name.exe", 0x80010000, d.string()),
            "korvalith: text image guard armed (0x80010000..0x80011800, disc name.exe)\n");
}

TEST_F(TextGuard, BootLineNamesTheExecutable) {
  struct Row {
    const char* line;
    bool in_root, in_folder;
    const char* expected;
  } rows[] = {
      {"BOOT = cdrom:\\NAME.EXE;1\r\n", true, false, "disc NAME.EXE"},
      {"BOOT=cdrom:\\\\DIR\\NAME.EXE;1\r\n", true, false, "disc NAME.EXE"},  // two backslashes
      {"boot = CDROM:/name.exe\n", true, false, "disc name.exe"},
      // One folder down: found by the folder path when the root has no such file.
      {"BOOT = cdrom:\\DATA\\NAME.EXE;1\r\n", false, true, "disc NAME.EXE"},
  };
  for (const Row& r : rows) {
    const fs::path d = disc(r.line, r.in_root, r.in_folder);
    EXPECT_EQ(arm("", 0x80010000, d.string()),
              std::string("korvalith: text image guard armed (0x80010000..0x80011800, ") +
                  r.expected + ")\n")
        << r.line;
    const uint8_t seed = r.in_root ? 5 : 6;
    EXPECT_TRUE(registered_byte_is(0x10005, disc_fixture::pattern(0x1800, seed)[5])) << r.line;
  }
}

TEST(BootLine, PathAfterCdrom) {
  const std::string long_name(70, 'A');
  struct Row {
    std::string text;
    std::string path;
  } rows[] = {
      {"BOOT = cdrom:\\SLUS_012.34;1\r\n", "SLUS_012.34"},
      {"BOOT=CdRom:\\\\DIR\\Name.Exe;1", "DIR\\Name.Exe"},  // case kept as written
      {"BOOT = cdrom:/a/b.exe\tx", "a/b.exe"},
      {"BOOT = cdrom:X.EXE", "X.EXE"},  // text ends without a terminator
      {"BOOT = cdrom:" + long_name, long_name.substr(0, 65)},
      {"BOOT = cdrom:", ""},
      {"BOOT = host:X.EXE", ""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(boot_path_from_system_cnf(r.text.data(), r.text.size()), r.path) << r.text;
}

TEST_F(TextGuard, NothingUsableOnlyWarns) {
  struct Row {
    const char* line;
    bool in_root;
  } rows[] = {
      {"BOOT = host:\\NAME.EXE;1\r\n", true},   // no "cdrom:"
      {"BOOT = cdrom:\\MISSING.EXE;1\r\n", true},
      {"BOOT = cdrom:;1\r\n", true},            // empty name
  };
  for (const Row& r : rows)
    EXPECT_EQ(arm("", 0x80010000, disc(r.line, r.in_root, false).string()), kNotArmed) << r.line;
  EXPECT_EQ(arm("", 0x80010000, (root / "no-disc.bin").string()), kNotArmed);
  EXPECT_EQ(arm((root / "no.exe").string(), 0x80010000, ""), kNotArmed);
}

TEST_F(TextGuard, TextLargerThanRamIsNeverAllocated) {
  write_file(root / "BIG.EXE", exe((2u << 20) + 4, 1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(arm((root / "BIG.EXE").string(), 0x80010000, ""), kNotArmed);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("BIG.EXE is 2099204 bytes, larger than an executable can be"));
  // Exactly 2 MiB of text is still taken.
  write_file(root / "FULL.EXE", exe(2u << 20, 1));
  EXPECT_EQ(arm((root / "FULL.EXE").string(), 0x80000000, ""),
            "korvalith: text image guard armed (0x80000000..0x80200000, local EXE)\n");
}

// A load address outside RAM cannot be registered: nothing is armed, and
// the image registered before stays whole (it was freed once, while the
// code-validity check still held it).
TEST_F(TextGuard, LoadAddressOutsideRamArmsNothing) {
  write_file(root / "NAME.EXE", exe(0x2000, 1));
  arm((root / "NAME.EXE").string(), 0x80010000, "");
  EXPECT_EQ(arm((root / "NAME.EXE").string(), 0xBFC00000, ""),
            "korvalith: WARNING: text image guard NOT armed (load address 0xBFC00000 is outside "
            "RAM)\n");
  const uint8_t first = disc_fixture::pattern(0x2000, 1)[0];
  EXPECT_TRUE(registered_byte_is(0x10000, first));
}

// A FIFO named as the local EXE is skipped at once; the disc arms the guard.
TEST_F(TextGuard, FifoAsTheLocalExeIsSkipped) {
  ASSERT_TRUE(testsupport::make_fifo(root / "NAME.EXE"));
  const fs::path d = disc("BOOT = cdrom:\\NAME.EXE;1\r\n", true, false);
  auto [out, rescued] = testsupport::FifoWatch::run(
      root / "NAME.EXE", [&] { return arm((root / "NAME.EXE").string(), 0x80010000, d.string()); });
  EXPECT_FALSE(rescued) << "waited on the FIFO";
  EXPECT_NE(out.find("disc NAME.EXE"), std::string::npos) << out;
}

}  // namespace
