// Grouping of HUD boxes for the widescreen UI squash: neighbouring boxes
// that belong together (one line of text, a gauge and its frame) share one
// anchor, the left edge, the centre or the right edge of the display, chosen
// by the third of the display their group's centre lies in.
#pragma once
#include "platform/types.h"

// The first seven fields of a UI item, in its order.
struct WsUiGroupRecord {
  u32 key;  // grouping signature, never 0
  s32 x, w, y, h;
  s32 anchor;  // written: 0, W / 2 or W
  u32 group;   // written: the index of the group's root record
};

constexpr int kWsUiJoinGap = 24;  // widest horizontal gap inside a group

// Groups n records over a display W pixels wide. Dense: every record on its
// own, anchored at the centre.
void ws_ui_group_assign(WsUiGroupRecord* records, int n, int W, int dense);
// The anchor of one box: 0, W / 2 or W.
int ws_ui_anchor_for_bounds(int x, int w, int W);
