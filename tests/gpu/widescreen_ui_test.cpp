// The UI squash of scale mode (prepass over an ordering table in guest RAM,
// grouping, transforms through the decoder), the ordering-table rank, the
// netplay local viewport and the background-ring hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/memory.h"
#include "diag/device_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/mdec.h"
#include "recording_backend.h"

namespace {

// Fixed start of the test lists. An OtList begins here and overwrites what an earlier one left, so
// a test can use a single list at a time.
constexpr u32 kListBase = 0x80120000u;

// An ordering table in guest RAM, built node by node; the last node added
// ends the list.
class OtList {
 public:
  // Returns the guest address of the node's first command word.
  u32 node(const std::vector<u32>& words) {
    // Layout of a node: one header word at `at`, then the command words from at + 4. The next node
    // follows directly, so a three-word node takes 16 bytes and an empty one 4.
    const u32 at = next_;
    nodes_.push_back(at);
    for (size_t i = 0; i < words.size(); ++i) psx_write_word(at + 4 + 4 * static_cast<u32>(i), words[i]);
    sizes_.push_back(static_cast<u32>(words.size()));
    next_ = at + 4 + 4 * static_cast<u32>(words.size());
    link();
    return at + 4;
  }
  u32 empty() { return node({}); }
  u32 head() const { return psx_mod_gpu_dma_resolve_address(kListBase); }

 private:
  // Rewrites the header of each node added so far: word count in the top 8 bits, low 24 bits of
  // the next node's address below, 0xFFFFFF for the last. Running after each addition keeps the
  // list terminated at any moment. The count field limits a node to 255 words; the longest here is
  // 32 glyphs of 3 words, 96.
  void link() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const u32 next = i + 1 < nodes_.size() ? nodes_[i + 1] & 0xFFFFFF : 0xFFFFFF;
      psx_write_word(nodes_[i], sizes_[i] << 24 | next);
    }
  }
  u32 next_ = kListBase;
  std::vector<u32> nodes_;
  std::vector<u32> sizes_;
};

// Packs a GP0 vertex: x in the low half, y in the high half, 11 bits of two's complement for each,
// so the mask keeps a negative value from spilling into the other half.
u32 vtx(int x, int y) { return (static_cast<u32>(x) & 0x7FF) | (static_cast<u32>(y) & 0x7FF) << 16; }
// Variable-size rectangle, three words. Its white 24-bit colour is recorded by the backend as
// 0x7FFF, 31 in each 5-bit channel.
std::vector<u32> flat_rect(int x, int y, int w, int h) {
  return {0x60FFFFFFu, vtx(x, y), static_cast<u32>(w) | static_cast<u32>(h) << 16};
}
// Textured 8 x 8 sprite. The opcode fixes the size, so there is no size word and the prepass has
// to take the 8 from the opcode.
std::vector<u32> glyph8(int x, int y) { return {0x74808080u, vtx(x, y), 0x7FC00000u}; }

void display(u32 mode) {
  gpu_write_gp1(0x08000000 | mode);
  gpu_write_gp1(0x06000000);
  gpu_write_gp1(0x07000000 | 16 | (256 << 10));  // 240 lines
}

class WidescreenUi : public ::testing::Test {
 protected:
  void SetUp() override {
    use_recording_backend();
    mdec_init();
    display(1);  // 320 x 240
    gpu_write_gp0(0xE3000000);
    // The drawing area becomes the whole of VRAM, 1024 x 512, so clipping does not alter the
    // recorded coordinates.
    gpu_write_gp0(0xE4000000 | 1023 | 511 << 10);
    s_frame_count = 2000;
    gpu_ws_configure(16, 9, 0, 0, 1);  // scale mode, 3:4
    gpu_ws_set_full_2d(1);             // every frame presented wide
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_auto_ui_squash(1);
  }
  // The widescreen settings are globals that outlive a test, so they are put back to 4:3 with the
  // squash off before the software backend returns.
  void TearDown() override {
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_configure(4, 3, 0, 0, 0);
    use_software_backend();
  }
  // The command as a DMA would deliver it: each word with its source.
  static void send(u32 guest_addr, const std::vector<u32>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      // An item of the prepass is recognised by the address its command came from, so the source
      // is set before the word is written. Addresses go through the same resolver as
      // OtList::head().
      gpu_set_gp0_source(psx_mod_gpu_dma_resolve_address(guest_addr + 4 * static_cast<u32>(i)));
      gpu_write_gp0(words[i]);
    }
  }
  static RecordedCall last_draw() {
    const auto d = recorded_draws();
    // With nothing drawn this returns a default record, so a comparison fails instead of reading
    // the back of an empty vector.
    return d.empty() ? RecordedCall{} : d.back();
  }
};

TEST_F(WidescreenUi, LoneGaugesSquashTowardTheirEdges) {
  OtList ot;
  // Opens the table: the empty node makes rank 0, and packets ahead of it would be ignored.
  ot.empty();
  const u32 left = ot.node(flat_rect(4, 100, 40, 12));
  const u32 right = ot.node(flat_rect(276, 100, 40, 12));
  gpu_ws_prepass_linked_list(ot.head());
  ASSERT_EQ(ws_ui_prepass_count, 2);
  EXPECT_EQ(ws_ui_prepass_rank, 0);
  send(left, flat_rect(4, 100, 40, 12));
  // Centre 24 lies in the left third of 320, so the anchor is 0: x is 4 * 3/4 = 3 and the width 40
  // * 3/4 = 30. Height and y stay.
  EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {3, 100, 30, 12, 0x7FFF}}));
  send(right, flat_rect(276, 100, 40, 12));
  // Centre 296 lies in the right third, so the anchor is 320: 320 - (320 - 276) * 3/4 = 287.
  EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {287, 100, 30, 12, 0x7FFF}}));
  EXPECT_EQ(ws_auto_ui_transform_count, 2u);
  // Outside the list (another source) nothing is squashed.
  send(0x80130000u, flat_rect(4, 100, 40, 12));
  EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {4, 100, 40, 12, 0x7FFF}}));
  // At 4:3 the prepass collects nothing.
  gpu_ws_configure(4, 3, 0, 0, 0);
  gpu_ws_prepass_linked_list(ot.head());
  EXPECT_EQ(ws_ui_prepass_count, 0);
}

TEST_F(WidescreenUi, ALineOfGlyphsSharesOneAnchor) {
  OtList ot;
  ot.empty();
  std::vector<u32> line;
  for (int x = 40; x <= 136; x += 8)
    for (u32 w : glyph8(x, 50)) line.push_back(w);
  // The 13 glyphs, 39 words, go into one node, so the prepass must step from command to command
  // inside a packet. They span 40 to 144, centre 92, left of the boundary near 107; the last
  // glyph's own centre is 140.
  ot.node(line);
  gpu_ws_prepass_linked_list(ot.head());
  ASSERT_EQ(ws_ui_prepass_count, 13);
  // Alone the last glyph would sit in the middle third; its line's centre
  // lies in the left one.
  for (int i = 0; i < ws_ui_prepass_count; ++i) {
    EXPECT_EQ(ws_ui_prepass[i].anchor, 0) << i;
    EXPECT_EQ(ws_ui_prepass[i].index, 0u) << "root of the group, item " << i;
  }
}

TEST_F(WidescreenUi, BackgroundsAndBackRanksAreNotHudItems) {
  OtList ot;
  ot.empty();
  ot.node(flat_rect(50, 20, 10, 10));  // rank 0: behind the HUD
  // The second empty node raises the rank to 1 for the packets after it. Items are kept from the
  // highest rank that has any, which is why the small rectangle above is dropped although its
  // shape would qualify.
  ot.empty();
  ot.node(flat_rect(0, 0, 320, 240));  // full screen
  ot.node(flat_rect(10, 10, 200, 100));  // big panel
  ot.node({0x20FFFFFFu, vtx(0, 0), vtx(10, 0), vtx(0, 10)});  // triangle: wrong opcode
  ot.node({0x2C808080u, vtx(0, 0), 0, vtx(10, 0), 0, vtx(12, 5), 0, vtx(0, 5), 0});  // not axis-aligned
  ot.node(flat_rect(30, 30, 0, 8));  // zero width
  ot.node(flat_rect(280, 200, 16, 16));  // the HUD item at rank 1
  gpu_ws_prepass_linked_list(ot.head());
  ASSERT_EQ(ws_ui_prepass_count, 1);
  EXPECT_EQ(ws_ui_prepass[0].x, 280);
  EXPECT_EQ(ws_ui_prepass_rank, 1);
  EXPECT_EQ(ws_ui_reject[kWsUiRejTooBig], 2u);
  EXPECT_EQ(ws_ui_reject[kWsUiRejOpcode], 1u);
  EXPECT_EQ(ws_ui_reject[kWsUiRejNotAxis], 1u);
  EXPECT_EQ(ws_ui_reject[kWsUiRejDegenerate], 1u);
  EXPECT_EQ(ws_ui_reject[kWsUiRejRank], 1u);
  // The dropped item is recorded with its position, rank and opcode as well as being counted.
  ASSERT_EQ(ws_ui_rankdrop_count, 1);
  EXPECT_EQ(ws_ui_rankdrop[0].x, 50);
  EXPECT_EQ(ws_ui_rankdrop[0].rank, 0);
  EXPECT_EQ(ws_ui_rankdrop[0].opcode, 0x60);
}

// Packets linked ahead of the ordering table's first (empty) node are not
// examined at all: not collected, not counted, and drawn as they are.
TEST_F(WidescreenUi, PacketsBeforeTheFirstEmptyNodeAreNotExamined) {
  const struct {
    const char* name;
    bool empty_node;  // the table follows the early packets
  } cases[] = {{"then a table", true}, {"no table at all", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtList ot;
    const u32 early = ot.node(flat_rect(4, 100, 40, 12));  // a HUD-like gauge
    ot.node(flat_rect(0, 0, 320, 240));                   // would count as "too_big"
    ot.node({0x20FFFFFFu, vtx(0, 0), vtx(10, 0), vtx(0, 10)});  // would count as "opcode"
    // Stays 0 in the case without a table, which leaves the loop before it is used.
    u32 hud = 0;
    if (c.empty_node) {
      ot.empty();
      hud = ot.node(flat_rect(276, 100, 40, 12));
    }
    gpu_ws_prepass_linked_list(ot.head());
    for (int k = 0; k < kWsUiRejKinds; ++k) EXPECT_EQ(ws_ui_reject[k], 0u) << "reject counter " << k;
    EXPECT_EQ(ws_ui_rankdrop_count, 0);
    send(early, flat_rect(4, 100, 40, 12));
    EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {4, 100, 40, 12, 0x7FFF}}));
    if (!c.empty_node) {
      EXPECT_EQ(ws_ui_prepass_count, 0);
      // 0xFFFF stands for no rank: the list had no empty node to count.
      EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
      continue;
    }
    ASSERT_EQ(ws_ui_prepass_count, 1);
    EXPECT_EQ(ws_ui_prepass[0].x, 276);
    EXPECT_EQ(ws_ui_prepass_rank, 0);
    send(hud, flat_rect(276, 100, 40, 12));
    EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {287, 100, 30, 12, 0x7FFF}}));
  }
}

TEST_F(WidescreenUi, ThirtyTwoItemsAreDenseUnlessGteGameMode) {
  OtList ot;
  ot.empty();
  std::vector<u32> many;
  // Four rows of eight glyphs, 40 pixels apart in both directions.
  for (int i = 0; i < 32; ++i)
    for (u32 w : glyph8(8 + (i % 8) * 40, 10 + (i / 8) * 40)) many.push_back(w);
  ot.node(many);
  gpu_ws_prepass_linked_list(ot.head());
  ASSERT_EQ(ws_ui_prepass_count, 32);
  EXPECT_EQ(ws_auto_ui_dense, 1);
  // A dense list is squashed as one picture about the screen centre, 160, so its items keep their
  // relative positions. Anchors by thirds would pull the columns apart.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ws_ui_prepass[i].anchor, 160) << i;
  gpu_ws_set_gte_game_mode(1);
  gpu_ws_prepass_linked_list(ot.head());
  // The same 32 items are no longer treated as dense, and anchors come from the groups again: the
  // first glyph, centre 12, goes to the left edge.
  EXPECT_EQ(ws_auto_ui_dense, 0);
  EXPECT_EQ(ws_ui_prepass[0].anchor, 0) << "grouped: the first glyph of the left column";
}

TEST_F(WidescreenUi, AListWithoutTerminatorLeavesNoItems) {
  const u32 at = kListBase;
  // The walk from this node does not reach 0xFFFFFF, so the prepass has to stop by a limit of its
  // own for the test to end.
  psx_write_word(at, 3u << 24 | (at & 0xFFFFFF));  // a node pointing at itself
  for (int i = 0; i < 3; ++i) psx_write_word(at + 4 + 4 * i, flat_rect(4, 100, 40, 12)[i]);
  gpu_ws_prepass_linked_list(psx_mod_gpu_dma_resolve_address(at));
  EXPECT_EQ(ws_ui_prepass_count, 0);
  send(at + 4, flat_rect(4, 100, 40, 12));
  EXPECT_EQ(last_draw(), (RecordedCall{"flat_rect", {4, 100, 40, 12, 0x7FFF}}));
}

TEST_F(WidescreenUi, TexturedQuadsSquashAboutTheirAnchor) {
  OtList ot;
  ot.empty();
  const std::vector<u32> quad = {0x2C808080u, vtx(4, 10), 0, vtx(44, 10), 0, vtx(4, 22), 0, vtx(44, 22), 0};
  const u32 at = ot.node(quad);
  gpu_ws_prepass_linked_list(ot.head());
  ASSERT_EQ(ws_ui_prepass_count, 1);
  // The transform is called directly here, without send(), so the source address by which it finds
  // the item is set by hand.
  g_gpu.gp0_cmd_source_addr = psx_mod_gpu_dma_resolve_address(at);
  int xs[4] = {4, 44, 4, 44}, ys[4] = {10, 10, 22, 22};
  ws_auto_ui_transform_quad(xs, ys);
  // The anchor is 0, so 4 becomes 3 and 44 becomes 33, the same for the top and bottom pair of
  // corners.
  EXPECT_EQ(std::vector<int>(xs, xs + 4), (std::vector<int>{3, 33, 3, 33}));
}

TEST_F(WidescreenUi, AxisAlignedQuads) {
  const struct {
    int xs[4], ys[4];
    int want;
  } rows[] = {
      {{0, 10, 10, 0}, {0, 0, 5, 5}, 1},
      {{10, 0, 0, 10}, {5, 0, 5, 0}, 1},
      {{0, 10, 0, 10}, {0, 0, 0, 0}, 0},   // zero height
      {{0, 10, 10, 0}, {0, 0, 5, 0}, 0},   // a corner twice
      {{0, 10, 11, 0}, {0, 0, 5, 5}, 0},   // not a box
  };
  for (const auto& r : rows) EXPECT_EQ(ws_axis_aligned_quad(r.xs, r.ys), r.want);
}

TEST_F(WidescreenUi, FixedSpritesUseTheRuleOfThirds) {
  int x = 300;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 20, 8), 0) << "hud_sprt_squash off";
  // The fourth argument turns the squash of fixed sprites on. The function then returns the new
  // width and moves x in place; 0 means that it was not applied.
  gpu_ws_configure(16, 9, 0, 1, 1);
  x = 300;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 20, 8), 6);
  // Right third, anchor 320: 320 - 20 * 3/4 = 305, and the width 8 becomes 6.
  EXPECT_EQ(x, 305);
  x = 10;
  EXPECT_EQ(ws_sprt_fixed_transform(&x, 20, 16), 12);
  // Left third, anchor 0: 10 * 3/4 = 7.5 is rounded to 8, and the width 16 becomes 12.
  EXPECT_EQ(x, 8);
}

// ---- ordering-table rank ----------------------------------------------------------

TEST_F(WidescreenUi, RankCountsEmptyNodesAndWraps) {
  gpu_ws_begin_linked_list();
  gpu_set_gp0_linked_list_node(0x1000, 3);
  EXPECT_EQ(gp0_ot_rank, 0xFFFF) << "a packet before any empty node";
  gpu_set_gp0_linked_list_node(0x1010, 0);
  EXPECT_EQ(gp0_ot_rank, 0);
  gpu_set_gp0_linked_list_node(0x1014, 2);
  EXPECT_EQ(gp0_ot_rank, 0);
  gpu_ws_begin_linked_list();
  // The rank has 16 bits and starts at 0xFFFF, so the first empty node makes it 0 and the 65536th
  // brings it back to 0xFFFF. That value can therefore also be a counted rank in a very long
  // table.
  for (int i = 0; i < 65536; ++i) gpu_set_gp0_linked_list_node(0x1000, 0);
  EXPECT_EQ(gp0_ot_rank, 0xFFFF);
  gpu_set_gp0_linked_list_node(0x1000, 0);
  EXPECT_EQ(gp0_ot_rank, 0);
  gpu_ws_restore_linked_list_rank(77);
  EXPECT_EQ(gp0_ot_rank, 77);
  gpu_ws_end_linked_list();
  EXPECT_EQ(gp0_ot_rank, 0xFFFF);
}

// ---- netplay local viewport -------------------------------------------------------

class LocalViewport : public WidescreenUi {
 protected:
  void SetUp() override {
    WidescreenUi::SetUp();
    display(3);  // 640 x 240
    gpu_write_gp1(0x03000000);  // display on
    gpu_ws_configure(16, 9, 0, 0, 2);
  }
  void TearDown() override {
    // The halves seen in past frames are kept outside the fixture; without the reset the next test
    // would start with a split screen already detected.
    gpu_vblank_reset_split_trace();
    WidescreenUi::TearDown();
  }
  // A frame that draws both halves of the split screen.
  static void split_frame(bool left = true, bool right = true) {
    // A half is announced by its drawing area alone; no primitive is sent. The corners are
    // inclusive, so the left half is 0 to 319 and the right one 320 to 639.
    if (left) {
      gpu_write_gp0(0xE3000000);
      gpu_write_gp0(0xE4000000 | 319 | 239 << 10);
    }
    if (right) {
      gpu_write_gp0(0xE3000000 | 320);
      gpu_write_gp0(0xE4000000 | 639 | 239 << 10);
    }
    // Ends the frame, so that the areas set above count for it.
    gpu_vblank_tick();
  }
};

TEST_F(LocalViewport, SplitScreenGivesTheLocalHalfWidened) {
  split_frame();
  int base = -1, width = -1, target = -1, margin = -1;
  EXPECT_EQ(ws_local_viewport_layout(&base, &width, &target, &margin), 0) << "not enabled";
  // The second argument picks the half: 1 is the right one, starting at x 320, and 0 the left one.
  gpu_ws_set_netplay_local_viewport(1, 1);
  ASSERT_EQ(ws_local_viewport_layout(&base, &width, &target, &margin), 1);
  EXPECT_EQ(base, 320);
  EXPECT_EQ(width, 320);
  // 320 * 4/3 = 426 after truncation; the extra 106 pixels are shared between both sides, 53 each.
  EXPECT_EQ(target, 426);
  EXPECT_EQ(margin, 53);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), 320);
  EXPECT_EQ(ws_disp_x(), 320);
  EXPECT_EQ(ws_disp_w(), 320);
  EXPECT_EQ(ws_nw_present_width(), 426);
  gpu_ws_set_netplay_local_viewport(1, 0);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), 0);
  // Eight frames without the right half still count; the ninth does not.
  for (int i = 0; i < 8; ++i) split_frame(true, false);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
  split_frame(true, false);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);
  EXPECT_EQ(ws_disp_x(), 0);
}

TEST_F(LocalViewport, OnlyWideFifteenBitDisplaysInNativeWide) {
  split_frame();
  gpu_ws_set_netplay_local_viewport(1, 0);
  ASSERT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
  gpu_ws_configure(4, 3, 0, 0, 2);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0) << "4:3";
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0) << "scale mode";
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_write_gp1(0x08000013);  // 24-bit
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0) << "24-bit";
  gpu_write_gp1(0x08000003);
  gpu_write_gp1(0x03000001);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0) << "display off";
  gpu_write_gp1(0x03000000);
  // No frame has been ticked since split_frame(), so the conditions tried above suppress the
  // viewport without forgetting the detected split.
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
}

// ---- background-ring hooks --------------------------------------------------------

TEST_F(WidescreenUi, BackgroundRingHooksWidenOnlyInNativeWide) {
  g_qv7e_freshfix = 0;  // no refill: the defaults point into a game's RAM
  struct Answers {
    int startx, left, right, startcol, cols, undercap;
  };
  auto ask = [] {
    // A braced list is evaluated from left to right, so the hooks run in the order written.
    return Answers{psx_ws_qv7e_bg_startx(100), psx_ws_bg2d_stream_left(100), psx_ws_qv7e_bg_stream_right(100),
                   psx_ws_qv7e_bg_startcol(2), psx_ws_qv7e_bg_cols(21), psx_ws_qv7e_bg_undercap(999)};
  };
  Answers a = ask();  // scale mode
  EXPECT_EQ(a.startx, 100);
  EXPECT_EQ(a.right, 100);
  EXPECT_EQ(a.startcol, 2);
  EXPECT_EQ(a.cols, 21);
  gpu_ws_configure(16, 9, 0, 0, 2);
  a = ask();
  // The ring is widened by four columns of 16 pixels a side, enough for the 53-pixel margin: 100 -
  // 64 = 36 on the left, 100 + 64 = 164 on the right.
  EXPECT_EQ(a.startx, 36) << "64 pixels";
  EXPECT_EQ(a.left, 36);
  EXPECT_EQ(a.right, 164);
  // 2 - 4 is negative and wraps within the 64-column ring to 62. With the mask 0x1F below it wraps
  // to 30.
  EXPECT_EQ(a.startcol, (2 - 4) & 0x3F);
  // 21 + 2 * 4. The hook also stores the unwidened 21 in g_bg2d_native_cols.
  EXPECT_EQ(a.cols, 29);
  EXPECT_EQ(g_bg2d_native_cols, 21);
  EXPECT_EQ(a.undercap, 1);
  EXPECT_EQ(psx_ws_bg2d_startcol(2, 0x1F), (2 - 4) & 0x1F);
  EXPECT_EQ(psx_ws_bg2d_undercap(5, 3), 1) << "the configured budget, not the game's";
  display(2);  // 512 wide: never widened
  EXPECT_EQ(psx_ws_bg2d_startx(100), 100);
  EXPECT_EQ(psx_ws_bg2d_undercap(5, 3), 0);
  // TearDown does not restore this flag.
  g_qv7e_freshfix = 1;
}

TEST_F(WidescreenUi, BackgroundRingRefillAndValidation) {
  // One layer, a ring of 64 columns, the tile map and graphics in RAM.
  constexpr u32 kLayer = 0x80140000u, kRing = 0x80141000u, kMapSize = 0x80148000u, kStride = 0x80148004u;
  constexpr u32 kMap = 0x80149000u, kGfx = 0x8014A000u;
  gpu_ws_bg2d_configure(kLayer, kRing, kMapSize, kStride, 64, 1, 84, 1000);
  gpu_ws_bg2d_set_parent_links(0);
  // The mask turns the guest address into an offset in the 2 MB of RAM. The 64 KB cleared cover
  // the layer, ring, map and graphics, so the ring starts out as zeros.
  std::memset(memory_get_ram_ptr() + (kLayer & 0x1FFFFF), 0, 0x10000);
  psx_write_half(kLayer + 10, 0);   // scroll X
  psx_write_half(kLayer + 14, 16);  // scroll Y: row 0 at the top
  psx_write_byte(kLayer + 77, 0);
  psx_write_byte(kLayer + 78, 3);
  psx_write_byte(kMapSize, 4);
  psx_write_half(kStride, 16);
  // The map and graphics pointers are read from the scratchpad, not from the configured addresses.
  psx_write_word(0x1F800004, kMap);
  psx_write_word(0x1F800008, kGfx);
  for (u32 p = 0; p < 4; ++p) psx_write_half(kMap + 2 * p, 1);  // every page shows tile 1
  // A tile has 16 x 16 entries of 2 bytes, 512 in total, so tile 1 starts at offset 512. Numbering
  // its entries from 0x100 makes a misplaced or empty cell show up in the comparison.
  for (u32 i = 0; i < 256; ++i) psx_write_half(kGfx + 512 + 2 * i, 0x100 + i);
  gpu_ws_configure(16, 9, 0, 0, 2);
  // Normally stored by the column hook, which this test does not call. Validation covers these 21
  // columns by 18 rows, not the widened margins.
  g_bg2d_native_cols = 21;
  int bad = -1;
  const int compared = gpu_ws_qv7e_validate(&bad);
  EXPECT_EQ(compared, 21 * 18);
  EXPECT_GT(bad, 0) << "the ring is empty";
  psx_ws_qv7e_bg_refill_all();
  EXPECT_EQ(gpu_ws_qv7e_refill_cols(), 21 + 2 * 4) << "columns left of the map are cleared, the rest copied";
  EXPECT_EQ(gpu_ws_qv7e_validate(&bad), compared);
  EXPECT_EQ(bad, 0);
  // A ring row is 64 entries of 2 bytes. Column 3 of row 1 is entry 16 + 3 = 19 of the tile, so
  // 0x113.
  EXPECT_EQ(psx_read_half(kRing + 2 * 3 + 64 * 2 * 1), 0x100u + 16 + 3) << "column 3, row 1";
  // The ring configuration is global and TearDown leaves it alone, so the one-layer layout is
  // replaced before the test ends.
  gpu_ws_bg2d_set_parent_links(1);
  gpu_ws_bg2d_configure(0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000);
}

}  // namespace
