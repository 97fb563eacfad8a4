// Widescreen diagnostics: the primitive census and its CSV, the backdrop
// event ring and the UI groups as JSON, the debug backdrop filter and the
// snapshot record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "diag/device_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws_diag.h"
#include "gpu/mdec.h"
#include "recording_backend.h"

namespace fs = std::filesystem;

namespace {

// Lines come without their newline. A file that cannot be opened gives an empty list, so callers
// assert the size before they index.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Runs each test in a scratch directory of its own, because the census writes files by bare name
// and the tests look for them in the current directory. The frame counter and the directory are
// saved in SetUp and put back in TearDown.
class WidescreenDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    use_recording_backend();
    mdec_init();
    gpu_write_gp1(0x08000001);
    // The left edge is 16 and not 0 so that the base_x column of the census has a value that can
    // be told from an unset one.
    gpu_write_gp0(0xE3000000 | 16);  // drawing area from x = 16
    gpu_write_gp0(0xE4000000 | 1023 | 511 << 10);
    gpu_ws_census_release_for_tests();
    gpu_ws_census_set(1);  // as when the debug server starts
    gpu_ws_backdrop_ring_clear_for_tests();
    old_cwd_ = fs::current_path();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::path(KORVALITH_TEST_TMP) / ("ws_diag_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    saved_frame_ = s_frame_count;
  }
  void TearDown() override {
    s_frame_count = saved_frame_;
    // The current directory has to be left before it is removed.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    gpu_ws_census_release_for_tests();
    g_dbg_mode = 0;
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_auto_ui_squash(0);
    use_software_backend();
  }
  fs::path old_cwd_, dir_;
  u64 saved_frame_ = 0;
};

TEST_F(WidescreenDiag, CensusCsvHasOneLinePerPrimitive) {
  // The range spans all 32-bit frame numbers, so a count of 0 means an empty census and not a
  // range that missed. No file is made in that case.
  EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFFu, "census.csv"), 0u) << "nothing recorded yet";
  EXPECT_FALSE(fs::exists("census.csv"));
  psx_write_half(0x1F800176, 0xFFFE);  // camera X -2
  psx_write_half(0x1F800186, 7);
  s_frame_count = 41;
  gpu_set_gp0_source(0x00101000);
  // The vertices are (16, 20), (64, 32) and (8, 48), with y in the high halfword. The row
  // therefore gives the first vertex as x and y, 16 and 20, and the extent over the three as xmin
  // 8 and xmax 64.
  for (u32 w : {0x20FF0000u, 0x00140010u, 0x00200040u, 0x00300008u}) gpu_write_gp0(w);  // triangle
  s_frame_count = 42;
  gpu_set_gp0_source(0xFFFFFFFFu);
  // The position is (5, 10) and the size 4 x 4. The row has xmin and xmax both 5, so a rectangle's
  // width does not enter its extent.
  for (u32 w : {0x60FFFFFFu, 0x000A0005u, 0x00040004u}) gpu_write_gp0(w);  // rectangle
  gpu_write_gp0(0xE1000000);  // not a draw command
  EXPECT_EQ(gpu_ws_census_seq(), 2u);
  // The return value counts records and the file has a header as well, hence 2 here and 3 lines
  // below.
  ASSERT_EQ(gpu_ws_census_dump(0, 100, "census.csv"), 2u);
  const auto l = lines_of("census.csv");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
  EXPECT_EQ(l[1], "41,0x00101000,-2,7,16,20,8,64,16,0x20,0");
  EXPECT_EQ(l[2], "42,0xFFFFFFFF,-2,7,5,10,5,5,16,0x60,0");
  EXPECT_EQ(gpu_ws_census_dump(42, 42, "census.csv"), 1u) << "frame range";
  // Only a bare name in the diagnostics folder; a refused name writes nothing.
  for (const char* bad : {"../census.csv", "/tmp/census.csv", "a/b.csv", ""})
    EXPECT_EQ(gpu_ws_census_dump(0, 100, bad), 0xFFFFFFFFu) << bad;
  // Switched off, nothing is recorded.
  EXPECT_EQ(gpu_ws_census_set(0), 0);
  // The sequence number stays at 2, which shows that a switched-off census does not even count the
  // primitive.
  for (u32 w : {0x60FFFFFFu, 0x000A0005u, 0x00040004u}) gpu_write_gp0(w);
  EXPECT_EQ(gpu_ws_census_seq(), 2u);
  gpu_ws_census_set(1);
}

TEST_F(WidescreenDiag, CensusKeepsTheLastRecordsAfterWrapping) {
  const u32 rect[3] = {0x60FFFFFFu, 0x000A0005u, 0x00040004u};
  // One record more than the ring holds: the last one, with frame kWsCensusRecords, lands on the
  // record of frame 0. A dump of frames 0 to 1 then finds frame 1 alone.
  for (u32 i = 0; i < kWsCensusRecords + 1; ++i) {
    s_frame_count = i;
    ws_census_record(0x60, rect);
  }
  EXPECT_EQ(gpu_ws_census_dump(0, 1, "wrap.csv"), 1u) << "record 0 was overwritten";
  const auto l = lines_of("wrap.csv");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].substr(0, 2), "1,");
}

TEST_F(WidescreenDiag, BackdropRingJsonListsTheLast512) {
  // The pc carries the event number, so the first entry listed tells where the ring starts: 600 -
  // 512 = 88 events are lost, and 88 is 0x58, giving 80010058.
  for (int i = 0; i < 600; ++i) psx_ws_backdrop_ring_note(0x80010000u + i, 1 + (i & 1), 3, 0x12345, -5, 0, 0, 0, 0x801F0000u, 4);
  std::vector<char> buf(1 << 16);
  const size_t n = psx_ws_backdrop_ring_json(buf.data(), buf.size());
  ASSERT_EQ(n, std::strlen(buf.data()));
  // The writer produces the members without the enclosing braces, so they are added before
  // parsing.
  const auto j = nlohmann::json::parse("{" + std::string(buf.data()) + "}");
  EXPECT_EQ(j["seq"], 600);
  EXPECT_EQ(j["n"], 512);
  // 64 KiB holds only part of them: the listing stops with room to spare.
  ASSERT_GT(j["ents"].size(), 100u);
  EXPECT_EQ(j["ents"][0]["pc"], "80010058");
  EXPECT_EQ(j["ents"][0]["o"], 0x2345) << "the low 16 bits, sign-extended";
  EXPECT_EQ(j["ents"][0]["fin"], -5);
  EXPECT_EQ(j["ents"][0]["base"], "801f0000");
}

TEST_F(WidescreenDiag, JsonWritersClampToTheirBuffer) {
  for (int i = 0; i < 2; ++i) psx_ws_backdrop_ring_note(0x80010000u, 1, 3, 1, 2, 0, 0, 0, 0, 0);
  std::vector<char> full(4096);
  const size_t n = psx_ws_backdrop_ring_json(full.data(), full.size());
  ASSERT_GT(n, 0u);
  // The text has n characters and needs n + 1 bytes. A buffer of n must therefore give a shorter
  // text that is still terminated, with the returned length equal to strlen.
  std::vector<char> small(n, '#');  // one byte short of the text and its terminator
  const size_t m = psx_ws_backdrop_ring_json(small.data(), small.size());
  EXPECT_LT(m, n);
  EXPECT_EQ(small[m], '\0');
  EXPECT_EQ(std::strlen(small.data()), m);
  const size_t u = psx_ws_ui_groups_json(full.data(), full.size());
  std::vector<char> small_ui(u, '#');
  const size_t mu = psx_ws_ui_groups_json(small_ui.data(), small_ui.size());
  EXPECT_LT(mu, u);
  EXPECT_EQ(small_ui[mu], '\0');
  // One byte has room for the terminator alone, so the length is 0.
  EXPECT_EQ(psx_ws_ui_groups_json(full.data(), 1), 0u);
}

TEST_F(WidescreenDiag, UiGroupsJsonShowsThePrepass) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  gpu_ws_set_auto_ui_squash(1);
  const u32 at = 0x80120000u;
  // A linked-list header has the number of words that follow in its top 8 bits and the next node's
  // address in the low 24. This node has no words and leads to at + 4, whose next address 0xFFFFFF
  // ends the list.
  psx_write_word(at, 0u << 24 | ((at + 4) & 0xFFFFFF));  // empty node
  psx_write_word(at + 4, 3u << 24 | 0xFFFFFF);
  psx_write_word(at + 8, 0x60FFFFFFu);
  psx_write_word(at + 12, 0x00640114u);  // (276, 100)
  psx_write_word(at + 16, 0x000C0028u);  // 40 x 12
  // The prepass takes an address already resolved by the DMA code, not the CPU address the node
  // was written to.
  gpu_ws_prepass_linked_list(psx_mod_gpu_dma_resolve_address(at));
  std::vector<char> buf(1 << 16);
  psx_ws_ui_groups_json(buf.data(), buf.size());
  const auto j = nlohmann::json::parse("{" + std::string(buf.data()) + "}");
  EXPECT_EQ(j["active"], 1);
  EXPECT_EQ(j["squash"], 1);
  EXPECT_EQ(j["rank"], 0);
  EXPECT_EQ(j["disp_w"], 320);
  EXPECT_EQ(j["join_gap"], 24);
  EXPECT_EQ(j["rejected"]["too_big"], 0);
  ASSERT_EQ(j["n"], 1);
  const auto& it = j["items"][0];
  // The item describes the 40-wide rectangle at x 276, which ends at 316, close to the right edge
  // of the 320-wide display, and its anchor is 320. Its source is the command word at + 8 without
  // the segment bits.
  EXPECT_EQ(it["op"], "60");
  EXPECT_EQ(it["x"], 276);
  EXPECT_EQ(it["anchor"], 320);
  EXPECT_EQ(it["band"], 4);
  EXPECT_EQ(it["family"], 2);
  EXPECT_EQ(it["src"], "00120008");
}

TEST_F(WidescreenDiag, DebugFilterModes) {
  // A textured quad with CLUT 0x7FC0 and texpage 0x0012, from 0x00102000.
  g_gpu.gp0_cmd_buf[0] = 0x2C808080u;
  // In a textured polygon the CLUT is the high halfword of word 2, and the texpage that of word 4.
  g_gpu.gp0_cmd_buf[2] = 0x7FC00000u;
  g_gpu.gp0_cmd_buf[4] = 0x00120000u;
  g_gpu.gp0_cmd_source_addr = 0x00102000u;
  // Mode 1 tests the source address against lo and hi, and a reversed range matches nothing. Mode
  // 2 compares clut with the primitive's CLUT, while mode 3 compares the same variable with its
  // texpage.
  const struct {
    int mode;
    u32 lo, hi, clut;
    int want;
  } rows[] = {
      {1, 0x00101000, 0x00103000, 0, 1}, {1, 0x00103000, 0x00101000, 0, 0}, {2, 0, 0, 0x7FC0, 1},
      {2, 0, 0, 0x7FC1, 0},              {3, 0, 0, 0x0012, 1},              {4, 0, 0, 0, 0},
      {5, 0, 0, 0, 1},                   {6, 0, 0, 0, 1},                   {7, 0, 0, 0, 1},
      {8, 0, 0, 0, 0},                   {9, 0, 0, 0, 0},
  };
  int matched = 0;
  for (const auto& r : rows) {
    g_dbg_mode = r.mode;
    g_dbg_lo = r.lo;
    g_dbg_hi = r.hi;
    g_dbg_clut = r.clut;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), r.want) << "mode " << r.mode;
    matched += r.want;
  }
  // Six of the rows match, and the snapshot publishes that count and starts a new one. The second
  // snapshot, with no primitive between, therefore reads 0.
  psx_ws_dbg_gate_frame_snapshot();
  EXPECT_EQ(g_dbg_match_n, static_cast<u32>(matched));
  EXPECT_EQ(g_dbg_match_tagged, 0u);
  psx_ws_dbg_gate_frame_snapshot();
  EXPECT_EQ(g_dbg_match_n, 0u) << "per frame";
}

TEST_F(WidescreenDiag, SnapshotRecord) {
  s_frame_count = 5000;
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  GpuWsDebugInfo d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.scale_active, 1);
  EXPECT_EQ(d.scale_wide, 1);
  EXPECT_EQ(d.evidence, 1);
  EXPECT_EQ(d.native_43, 0);
  // For 16:9 the ratio is 4 * 9 over 3 * 16, which is 36/48 or 3/4.
  EXPECT_EQ(d.xnum, 3);
  EXPECT_EQ(d.xden, 4);
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.frame, 5000u);
  EXPECT_EQ(d.ui_rank, -1);
  EXPECT_EQ(d.x_margin, psx_ws_x_margin());
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_get_debug(&d);
  // The extra width counts both sides of a 320-wide display: 2 * 53 = 106.
  EXPECT_EQ(d.nw_extra, 106);
  // A null destination has to be accepted; the test passes if the call returns.
  gpu_ws_get_debug(nullptr);
}

}  // namespace
