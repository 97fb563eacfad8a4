// Data shards: a recorded call round-trips through its ".dss" file and
// replays with its outputs, registers and cycle charges; calls that differ
// record again; crafted files are skipped.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/data_shards.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "tests/core/core_fixture.h"

namespace {

namespace fs = std::filesystem;

// The key under which calls are recorded and looked up; the loader tests also put it in the file
// names.
constexpr u32 kKey = 0x80040000;
constexpr u32 kRa = 0x80050000;
// Masked with 0x1FFFFF this is RAM offset 0x10000, the form the RAM helpers take.
constexpr u32 kIn = 0x80010000;

// ds_stats_json writes the members without the outer braces, so they are added before parsing.
nlohmann::json stats() {
  char buf[1024];
  const int n = ds_stats_json(buf, sizeof buf);
  return nlohmann::json::parse("{" + std::string(buf, static_cast<size_t>(n)) + "}");
}

class Shards : public CoreTest {
 protected:
  // The store is reset before it is opened, so shards held in memory from an earlier test cannot
  // answer a lookup. The process id in the directory name keeps test processes running side by
  // side apart.
  void SetUp() override {
    CoreTest::SetUp();
    ds_reset_for_tests();
    dir_ = fs::path(KORVALITH_TEST_TMP) / ("shards_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    open_store();
    // Registers 4 to 7 carry the four arguments, 29 the stack pointer and 31 the return address.
    // The arguments are part of what a replay must match.
    ctx.gpr[4] = 1;
    ctx.gpr[5] = 2;
    ctx.gpr[6] = 3;
    ctx.gpr[7] = 4;
    ctx.gpr[29] = 0x801FF000;
    ctx.gpr[31] = kRa;
    put_ram_word(kIn & 0x1FFFFF, 41);
  }
  // The store lets go of its state before its directory is removed, and the base fixture comes
  // down last.
  void TearDown() override {
    ds_reset_for_tests();
    fs::remove_all(dir_);
    CoreTest::TearDown();
  }
  // Tests call this a second time after a reset to act as a new run over the same directory.
  void open_store() {
    ds_init(dir_.c_str(), "game");
    ds_set_enabled(1);
  }
  fs::path shard_dir() const { return dir_ / "game" / "datashards"; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // With an error code a missing directory gives an empty list instead of an exception; a run
    // that recorded nothing may never have created it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shard_dir(), ec)) out.push_back(e.path());
    return out;
  }
  // The function: reads its input word, writes input + 1 next to it, a
  // word it writes first and reads after, and a half in the scratchpad;
  // takes 5000 cycles.
  void run_function() {
    // Memory is reached through the psx_ functions, not through the RAM pointer, because the
    // recorder has to see each access.
    const u32 v = psx_read_word(kIn);
    psx_write_word(kIn + 4, v + 1);
    psx_write_word(kIn + 8, 0xAB);
    EXPECT_EQ(psx_read_word(kIn + 8), 0xABu);
    psx_write_half(0x1F800010, 0x1234);
    psx_advance_cycles(5000);
    ctx.gpr[2] = v + 1;
    ctx.hi = 9;
  }
  // Entering returns 0 when nothing fits, which tells the caller to run the function itself while
  // it is recorded. The return hook then closes the recording. A result of 1 means the call was
  // replayed and the body must be skipped.
  void record() {
    ASSERT_EQ(psx_datashard_enter(&ctx, kKey), 0);
    ASSERT_EQ(g_ds_recording, 1);
    run_function();
    psx_datashard_ret(&ctx);
    EXPECT_EQ(g_ds_recording, 0);
  }
  // Wipes the results, so that whatever is found afterwards came from the replay. The input word
  // and the arguments stay as they were, or the shard would no longer match.
  void clear_outputs() {
    put_ram_word((kIn + 4) & 0x1FFFFF, 0);
    put_ram_word((kIn + 8) & 0x1FFFFF, 0);
    memory_get_scratchpad_ptr()[0x10] = 0;
    memory_get_scratchpad_ptr()[0x11] = 0;
    ctx.gpr[2] = 0;
    ctx.hi = 0;
    ctx.pc = 0;
  }

  fs::path dir_;
};

TEST_F(Shards, RecordedCallRoundTripsThroughItsFileAndReplays) {
  record();
  ASSERT_EQ(files().size(), 1u);
  auto s = stats();
  EXPECT_EQ(s["captures_ok"], 1);
  EXPECT_EQ(s["shards"], 1);

  // A fresh run finds the file on first use of the key.
  ds_reset_for_tests();
  open_store();
  clear_outputs();
  // The check counter runs on across tests, so only its difference counts.
  u64 checks0 = 0, checks1 = 0;
  psx_interrupt_check_path_diag(&checks0, nullptr, nullptr, nullptr, nullptr, nullptr);
  const u64 c0 = psx_get_cycle_count();
  ASSERT_EQ(psx_datashard_enter(&ctx, kKey), 1);
  EXPECT_EQ(psx_get_cycle_count() - c0, 5000u);
  psx_interrupt_check_path_diag(&checks1, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(checks1 - checks0, 3u) << "2048 + 2048 + 904, a check after each";
  // A replay also performs the function's return by moving the pc to the return address.
  EXPECT_EQ(ctx.pc, kRa);
  EXPECT_EQ(ctx.gpr[2], 42u);
  EXPECT_EQ(ctx.hi, 9u);
  EXPECT_EQ(ram_word((kIn + 4) & 0x1FFFFF), 42u);
  EXPECT_EQ(ram_word((kIn + 8) & 0x1FFFFF), 0xABu);
  EXPECT_EQ(memory_get_scratchpad_ptr()[0x10], 0x34);
  EXPECT_EQ(memory_get_scratchpad_ptr()[0x11], 0x12);
  s = stats();
  EXPECT_EQ(s["replays"], 1);
  EXPECT_EQ(s["cyc_credited"], 5000);
  EXPECT_EQ(s["bytes_replayed"], 10) << "4 + 4 + 2 output bytes";
}

TEST_F(Shards, OnlyBytesReadBeforeWrittenAreInputs) {
  record();
  // The byte written before it was read is no input: changing it does not
  // stop the replay; changing the real input does.
  put_ram_word((kIn + 8) & 0x1FFFFF, 0x5555);
  EXPECT_EQ(psx_datashard_enter(&ctx, kKey), 1);
  put_ram_word(kIn & 0x1FFFFF, 7);
  // The shard wants 41 in the input word and finds 7. The failed comparison counts in verify_fail,
  // and a new recording opens in its place.
  EXPECT_EQ(psx_datashard_enter(&ctx, kKey), 0) << "input changed: records again";
  EXPECT_EQ(stats()["verify_fail"], 1);
  // Closes the recording that the failed match opened, so none is left running.
  psx_datashard_ret(&ctx);
}

TEST_F(Shards, OtherArgumentsRecordANewShard) {
  record();
  ctx.gpr[7] = 5;  // a3
  EXPECT_EQ(psx_datashard_enter(&ctx, kKey), 0);
  // One recording comes from record() and one from the changed argument.
  EXPECT_EQ(stats()["captures_armed"], 2);
  psx_datashard_ret(&ctx);
}

// Each round opens a recording, does one thing that a replay could not repeat, and returns. The
// next enter still gives 0, since a poisoned recording leaves no shard behind, neither in memory
// nor on disk.
TEST_F(Shards, UnreplayableWorkPoisonsTheRecording) {
  ASSERT_EQ(psx_datashard_enter(&ctx, kKey), 0);
  psx_read_word(0x1F801070);  // an I/O port
  psx_datashard_ret(&ctx);
  ASSERT_EQ(psx_datashard_enter(&ctx, kKey), 0);
  ds_note_dma_write();
  psx_datashard_ret(&ctx);
  ASSERT_EQ(psx_datashard_enter(&ctx, kKey), 0);
  // Entering the same key while it is being recorded poisons the outer recording and is counted as
  // stale.
  EXPECT_EQ(psx_datashard_enter(&ctx, kKey), 0);  // recursion
  psx_datashard_ret(&ctx);
  const auto s = stats();
  EXPECT_EQ(s["captures_poisoned"], 3);
  EXPECT_EQ(s["poison_mmio"], 1);
  EXPECT_EQ(s["poison_dma"], 1);
  EXPECT_EQ(s["poison_stale"], 1);
  EXPECT_EQ(s["captures_ok"], 0);
  EXPECT_TRUE(files().empty());
}

// A valid file, then one fault each; every faulty file is skipped.
std::vector<u8> shard_file(u32 key, std::vector<std::pair<u32, u32>> in, u32 in_len,
                           std::vector<std::pair<u32, u32>> out, u32 out_len, u32 magic = 0x31534450) {
  std::vector<u8> f;
  // Writes a word in little-endian order, whatever the host's byte order.
  auto w = [&](u32 v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<u8>(v >> (8 * i)));
  };
  w(magic);
  w(key);
  w(100);
  w(0);
  // The count of input ranges lands at byte 16 of the file, which the test of crafted files relies
  // on when it patches that field.
  w(static_cast<u32>(in.size()));
  w(static_cast<u32>(out.size()));
  w(in_len);
  w(out_len);
  // The eight words above and these 23 make a header of 31 words, 124 bytes.
  for (int i = 0; i < 4 + 19; ++i) w(0);
  // Ranges come as pairs of offset and length, followed by their bytes in one run; the outputs
  // repeat the same layout.
  for (auto [o, l] : in) {
    w(o);
    w(l);
  }
  f.insert(f.end(), in_len, 0);
  for (auto [o, l] : out) {
    w(o);
    w(l);
  }
  f.insert(f.end(), out_len, 0);
  return f;
}

TEST_F(Shards, CraftedFilesAreSkipped) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    bool accepted;
  };
  std::vector<u8> truncated = shard_file(kKey, {{0x10000, 4}}, 4, {{0x200000, 4}}, 4);
  // One byte short is enough: the lengths in the header then promise more than the file holds.
  truncated.pop_back();
  std::vector<u8> huge_count = shard_file(kKey, {}, 0, {}, 0);
  // Sets the input count to 0x1FFFFFFF. At 8 bytes a range that is 0xFFFFFFF8 bytes, so a 32-bit
  // sum with the header would wrap to a small number and seem to fit.
  huge_count[16] = 0xFF;
  huge_count[17] = 0xFF;
  huge_count[18] = 0xFF;
  huge_count[19] = 0x1F;
  // Offsets cover RAM up to 0x1FFFFF and then the scratchpad from 0x200000 to 0x2003FF. A range
  // must stay within one of them: 4 bytes at 0x2003FE run past the end, 4 at 0x1FFFFE straddle
  // both, and 0xFFFFFFF0 + 0x20 wraps to 0x10.
  const Case cases[] = {
      {"valid", shard_file(kKey, {{0x10000, 4}}, 4, {{0x200000, 4}}, 4), true},
      {"short header", std::vector<u8>(100, 0), false},
      {"bad magic", shard_file(kKey, {}, 0, {}, 0, 0x31534451), false},
      {"other key", shard_file(kKey + 4, {}, 0, {}, 0), false},
      {"truncated bytes", truncated, false},
      {"count past the file", huge_count, false},
      {"range past the space", shard_file(kKey, {{0x2003FE, 4}}, 4, {}, 0), false},
      {"range wraps", shard_file(kKey, {{0xFFFFFFF0u, 0x20}}, 0x20, {}, 0), false},
      {"range across the border", shard_file(kKey, {}, 0, {{0x1FFFFE, 4}}, 4), false},
      {"lengths disagree", shard_file(kKey, {{0x10000, 4}}, 8, {}, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataShard* s = ds_parse_shard(c.bytes.data(), c.bytes.size(), kKey);
    EXPECT_EQ(s != nullptr, c.accepted);
    // A refused file gives null, and that is passed on here as well.
    ds_free_shard(s);
  }
  // Through the loader, by file name.
  fs::create_directories(shard_dir());
  int i = 0;
  for (const Case& c : cases) {
    char name[32];
    // Every file is named after the wanted key, even the one whose header holds another, so there
    // the header has to decide.
    std::snprintf(name, sizeof name, "%08X_%08X.dss", kKey, i++);
    std::ofstream(shard_dir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<long>(c.bytes.size()));
  }
  ds_load_key(kKey);
  EXPECT_EQ(stats()["shards"], 1) << "only the valid file";
}

TEST_F(Shards, StatsTextIsCutToItsBuffer) {
  record();
  char buf[1024];
  const int n = ds_stats_json(buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The buffer is exactly as long as the text, which leaves no room for the terminating zero. One
  // character is dropped, and the result is the length really written.
  auto small = std::make_unique<char[]>(static_cast<size_t>(n));
  EXPECT_EQ(ds_stats_json(small.get(), n), n - 1);
  EXPECT_EQ(std::string(small.get()), std::string(buf, static_cast<size_t>(n - 1)));
  ds_set_enabled(0);
  EXPECT_EQ(psx_datashard_enter(&ctx, kKey), 0);
  // The single enter comes from record(), before the switch went off.
  EXPECT_EQ(stats()["enters"], 1) << "off: not counted";
}

}  // namespace
