// Grouping of HUD boxes and the intro ordering-table hints.
#include <gtest/gtest.h>

#include <vector>

#include "geometry/kx_intro_ot.h"
#include "geometry/ws_ui_group.h"

namespace {

// Horizontal pair first, then vertical. Anchor starts at -1 and group at 99, values no expected
// result uses, so a record the grouping left alone stays recognisable.
WsUiGroupRecord box(u32 key, int x, int w, int y, int h) { return WsUiGroupRecord{key, x, w, y, h, -1, 99}; }

TEST(WsUiGroup, AnchorsByTheThirdOfTheGroupCentre) {
  // The centre x + w / 2 picks the third of the 320-wide screen: 4 + 20 = 24 gives 0, 140 + 20 =
  // 160 gives the middle, 276 + 20 = 296 gives 320.
  const struct {
    int x, w, want;
  } rows[] = {{4, 40, 0}, {276, 40, 320}, {140, 40, 160}, {0, 1, 0}, {319, 1, 320}};
  for (const auto& r : rows) {
    EXPECT_EQ(ws_ui_anchor_for_bounds(r.x, r.w, 320), r.want) << r.x;
    WsUiGroupRecord one = box(1, r.x, r.w, 0, 8);
    ws_ui_group_assign(&one, 1, 320, 0);
    EXPECT_EQ(one.anchor, r.want) << r.x;
    EXPECT_EQ(one.group, 0u);
  }
}

TEST(WsUiGroup, JoinRules) {
  // Gaps run from the end of one box to the start of the next. The first box ends at 8, so x 32 is
  // 24 away and joins while x 33 does not; likewise y 12 leaves 4 and y 13 leaves 5.
  const struct {
    const char* what;
    WsUiGroupRecord a, b;
    bool joined;
  } rows[] = {
      {"same key, 24 apart", box(1, 0, 8, 0, 8), box(1, 32, 8, 0, 8), true},
      {"same key, 25 apart", box(1, 0, 8, 0, 8), box(1, 33, 8, 0, 8), false},
      {"other key, neighbours on one line", box(1, 0, 8, 0, 8), box(2, 20, 8, 2, 8), true},
      {"other key, a line apart", box(1, 0, 8, 0, 8), box(2, 20, 8, 13, 8), false},
      {"stacked 4 apart", box(1, 0, 8, 0, 8), box(2, 4, 8, 12, 8), true},
      {"stacked 5 apart", box(1, 0, 8, 0, 8), box(2, 4, 8, 13, 8), false},
      {"stacked far, same key", box(1, 0, 8, 0, 8), box(1, 4, 8, 100, 8), true},
  };
  for (const auto& r : rows) {
    WsUiGroupRecord recs[2] = {r.a, r.b};
    ws_ui_group_assign(recs, 2, 320, 0);
    EXPECT_EQ(recs[1].group == recs[0].group, r.joined) << r.what;
  }
  // Keys that differ join across a gap only between neighbours in the list.
  WsUiGroupRecord three[3] = {box(1, 0, 8, 0, 8), box(3, 200, 8, 0, 8), box(2, 20, 8, 0, 8)};
  // The third box is 12 from the first, close enough to join, but the box at 200 stands between
  // them in the list.
  ws_ui_group_assign(three, 3, 320, 0);
  EXPECT_NE(three[2].group, three[0].group);
}

TEST(WsUiGroup, DenseAndEmptyInputs) {
  WsUiGroupRecord recs[2] = {box(1, 0, 8, 0, 8), box(1, 8, 8, 0, 8)};
  ws_ui_group_assign(recs, 2, 320, 1);
  // Dense input anchors to the middle, though a centre of 4 would otherwise give 0.
  EXPECT_EQ(recs[0].anchor, 160);
  EXPECT_EQ(recs[1].group, 1u) << "dense: each on its own";
  WsUiGroupRecord untouched = box(1, 0, 8, 0, 8);
  // Zero screen width, zero count and a null list must each return without writing a record.
  ws_ui_group_assign(&untouched, 1, 0, 0);
  ws_ui_group_assign(&untouched, 0, 320, 0);
  ws_ui_group_assign(nullptr, 1, 320, 0);
  EXPECT_EQ(untouched.anchor, -1);
}

TEST(KxIntroOt, HintsInTheIntroWindowOnly) {
  psx_kx_intro_ot_reset();
  // Just below the window, at its end, and inside it but off a word boundary.
  for (u32 bad : {0x800EFFFCu, 0x800F8000u, 0x800F0002u}) {
    psx_kx_note_sibling_ot_hint(bad);
    psx_kx_note_wood_batch_ot(bad);
  }
  EXPECT_EQ(psx_kx_sibling_ot_hint(), 0u);
  EXPECT_EQ(psx_kx_wood_batch_ot(), 0u);
  psx_kx_note_sibling_ot_hint(0x800F7FFCu);
  EXPECT_EQ(psx_kx_sibling_ot_hint(), 0x800F7FFCu);
  psx_kx_note_wood_batch_ot(0x800F0100u);
  EXPECT_EQ(psx_kx_wood_batch_ot(), 0x800F0100u);
  // Tags are four characters, lowest byte first. GLOW and CODE replace the stored hint; BOX_ is
  // ignored.
  psx_kx_note_wood_batch_ot_tagged(0x800F0200u, 0x574F4C47u);  // GLOW
  psx_kx_note_wood_batch_ot_tagged(0x800F0300u, 0x5F584F42u);  // BOX_
  EXPECT_EQ(psx_kx_wood_batch_ot(), 0x800F0200u);
  psx_kx_note_wood_batch_ot(0x800F0400u);
  EXPECT_EQ(psx_kx_wood_batch_ot(), 0x800F0200u) << "untagged never overrides a tag";
  psx_kx_note_wood_batch_ot_tagged(0x800F0500u, 0x45444F43u);  // CODE
  EXPECT_EQ(psx_kx_wood_batch_ot(), 0x800F0500u);
}

}  // namespace
