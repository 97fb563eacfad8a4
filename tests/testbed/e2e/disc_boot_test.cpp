// The test BIOS boots its program from a disc, as a console does: Init,
// Setloc/ReadN/Pause through the drive's ports, each sector moved by DMA
// channel 3, SYSTEM.CNF's BOOT line naming the executable. The ROM holds no
// executable, so a program that runs came off the disc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest/include/testbed.h"
#include "tests/disc/disc_fixture.h"
#include "tests/testbed/e2e/damaged_disc.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

std::vector<u8> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

u32 le32(const std::vector<u8>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

TEST(Testbed, RomHoldsNoneOfTheProgram) {
  const std::vector<u8> rom = read_file(KORVALITH_TESTBED_ROM);
  const std::vector<u8> exe = read_file(KORVALITH_TESTBED_PROG_EXE);
  ASSERT_EQ(512u * 1024u, rom.size());
  ASSERT_GE(exe.size(), 2048u + 256u);
  // Neither the header nor the first code of the executable.
  for (size_t at : {size_t{0}, size_t{2048}}) {
    const auto part = exe.begin() + static_cast<std::ptrdiff_t>(at);
    EXPECT_EQ(rom.end(), std::search(rom.begin(), rom.end(), part, part + 64)) << at;
  }
}

// Translated and interpreted: the same sectors come off the disc into the
// same places, and the program they hold passes.
TEST(Testbed, BootsItsProgramFromDisc) {
  const std::vector<u8> exe = read_file(KORVALITH_TESTBED_PROG_EXE);
  ASSERT_GE(exe.size(), 2048u + 4096u);
  const u32 t_addr = le32(exe, 0x18) & 0x1FFFFF, t_size = le32(exe, 0x1C);
  const u32 body_sectors = (t_size + 2047) / 2048;
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRequest rq;
    rq.program = TBP_ARITH;
    rq.force_interpreter = interpreted;
    rq.keep_ram = true;
    const TestbedRun r = testbed_run(rq);
    ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
    ASSERT_TRUE(r.passed()) << r.describe();
    EXPECT_NE(std::string::npos, r.console.find("bios: boot cdrom:\\TBPROGS.EXE;1\n")) << r.console;

    // Volume descriptor, root directory, SYSTEM.CNF, root directory again,
    // the executable's header, then its body straight to its load address.
    ASSERT_EQ(5 + body_sectors, r.cd_dma_count);
    ASSERT_EQ(r.cd_dma_count, r.cd_dma.size());
    EXPECT_EQ(16, r.cd_dma[0].setloc_lba);
    const s32 header_lba = r.cd_dma[4].setloc_lba;
    for (u32 i = 0; i < r.cd_dma_count; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(2048u, r.cd_dma[i].bytes);
      if (i < 5) continue;
      EXPECT_EQ(header_lba + 1, r.cd_dma[i].setloc_lba) << "one ReadN for the body";
      EXPECT_EQ(t_addr + 2048 * (i - 5), r.cd_dma[i].dest);
    }
    // The code page arrived intact (the data after it the program changes).
    ASSERT_EQ(2u << 20, r.ram.size());
    EXPECT_EQ(0, std::memcmp(r.ram.data() + t_addr, exe.data() + 2048, 4096));
  }
}

// Discs the BIOS must refuse, each with its reason on the console and no
// program started. The good row proves the path walk: a cooked image with
// the executable in a sub-folder.
struct DiscCase {
  const char* name;
  const char* boot_line;   // SYSTEM.CNF; null: no disc in the drive
  bool exe_in_data;        // DATA\MAIN.EXE holds the real executable
  u32 t_size;              // its header's text size when not 0
  const char* console;     // expected BIOS line
  bool runs;
};

const DiscCase kDiscs[] = {
    {"exe_in_a_sub_folder", "TCB = 4\r\nBOOT=cdrom:DATA\\MAIN.EXE;1\r\n", true, 0,
     "bios: boot cdrom:DATA\\MAIN.EXE;1\n", true},
    {"no_disc", nullptr, false, 0, "bios: no disc\n", false},
    {"boot_file_missing", "BOOT = cdrom:\\NOPE.EXE;1\r\n", true, 0,
     "bios: boot file not on the disc\n", false},
    {"boot_file_not_an_exe", "BOOT = cdrom:\\SCES_000.01;1\r\n", false, 0,
     "bios: boot file is not a PS-X EXE\n", false},
    {"text_larger_than_the_file", "BOOT = cdrom:\\DATA\\MAIN.EXE;1\r\n", true, 0x100000,
     "bios: executable does not fit RAM or the file\n", false},
    {"no_boot_line", "TCB = 4\r\nEVENT = 16\r\n", false, 0,
     "bios: no BOOT line in SYSTEM.CNF\n", false},
};

void PrintTo(const DiscCase& c, std::ostream* os) { *os << c.name; }

class TestbedDisc : public ::testing::TestWithParam<DiscCase> {};

TEST_P(TestbedDisc, BiosBootsOnlyAGoodDisc) {
  const DiscCase& c = GetParam();
  std::string path;
  if (c.boot_line) {
    disc_fixture::Iso iso;
    iso.boot_line = c.boot_line;
    if (c.exe_in_data) {
      std::vector<u8> exe = read_file(KORVALITH_TESTBED_PROG_EXE);
      ASSERT_GE(exe.size(), 2048u);
      if (c.t_size) std::memcpy(&exe[0x1C], &c.t_size, 4);
      iso.data_files.push_back({"MAIN.EXE;1", exe});
    }
    const auto dir = disc_fixture::scratch(std::string("disc_boot_") + c.name);
    disc_fixture::write_file(dir / "disc.iso", iso.build());
    path = (dir / "disc.iso").string();
  }
  TestbedRequest rq;
  rq.program = TBP_ARITH;
  rq.disc = path.c_str();
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_NE(std::string::npos, r.console.find(c.console)) << r.describe();
  EXPECT_EQ(c.runs, r.passed()) << r.describe();
  if (!c.runs) {
    EXPECT_EQ(3, r.scheduler_kind) << "the BIOS stops the run: " << r.describe();
    EXPECT_EQ(std::string::npos, r.console.find("bios: start")) << r.console;
  }
}

INSTANTIATE_TEST_SUITE_P(Discs, TestbedDisc, ::testing::ValuesIn(kDiscs),
                         [](const auto& info) { return std::string(info.param.name); });

// A sector the image cannot give (a damaged CHD hunk) reaches the BIOS as a
// read error, as a scratch would: it reports it and starts nothing.
TEST(TestbedDiscDamaged, TheBiosGetsAReadErrorForADamagedSector) {
  const auto dir = disc_fixture::scratch("disc_boot_damaged_chd");
  const std::string chd = damaged_disc::make(dir, KORVALITH_TESTBED_DISC).string();
  ASSERT_FALSE(chd.empty()) << "no damaged CHD could be made (chdman?)";
  TestbedRequest rq;
  rq.program = TBP_ARITH;
  rq.disc = chd.c_str();
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_NE(std::string::npos, r.console.find("bios: cannot read the volume descriptor\n")) << r.describe();
  EXPECT_FALSE(r.passed()) << r.describe();
  EXPECT_EQ(std::string::npos, r.console.find("bios: start")) << r.console;
}

}  // namespace
