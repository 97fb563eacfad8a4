/*
 * Merges HUD boxes with a union-find: each pair is tested by joins, and the roots of a matching
 * pair are linked. Later passes collect the X extent of each group at its root and write one
 * shared anchor to all members. Dense input and a failed allocation skip the grouping and leave
 * each record as its own group.
 */
#include "geometry/ws_ui_group.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// Here s is six times the centre, which keeps the thirds exact in integers: for W = 320, s below
// 640 means a centre left of 106.67.
int third_anchor(long long s, int W) {
  if (s < 2LL * W) return 0;
  if (s > 4LL * W) return W;
  return W >> 1;
}

// Gap between [a0, a1) and [b0, b1): 0 when they overlap or touch.
int gap(int a0, int a1, int b0, int b1) { return std::max({0, b0 - a1, a0 - b1}); }

int find_root(int* parent, int i) {
  int r = i;
  while (parent[r] != r) r = parent[r];
  // Path compression: nodes on the way are pointed straight at the root, so later lookups are
  // short.
  while (parent[i] != r) {
    const int next = parent[i];
    parent[i] = r;
    i = next;
  }
  return r;
}

bool joins(const WsUiGroupRecord& a, const WsUiGroupRecord& b, bool neighbours) {
  const bool same_key = a.key == b.key;
  const int vgap = gap(a.y, a.y + a.h, b.y, b.y + b.h);
  const bool x_overlap = a.x < b.x + b.w && b.x < a.x + a.w;
  if (x_overlap) return vgap <= 4 || same_key;
  const int hgap = gap(a.x, a.x + a.w, b.x, b.x + b.w);
  if (hgap > kWsUiJoinGap) return false;
  // Side by side, unlike keys join only when adjacent in record order.
  return same_key || (neighbours && vgap <= 4);
}

}  // namespace

int ws_ui_anchor_for_bounds(int x, int w, int W) { return third_anchor(6LL * x + 3LL * w, W); }

void ws_ui_group_assign(WsUiGroupRecord* records, int n, int W, int dense) {
  if (n <= 0 || W <= 0 || !records) return;
  if (dense) {
    for (int i = 0; i < n; ++i) {
      records[i].anchor = W >> 1;
      records[i].group = static_cast<u32>(i);
    }
    return;
  }
  // parent, then the X extent of each root's group.
  std::unique_ptr<int[]> work(new (std::nothrow) int[3 * static_cast<size_t>(n)]);
  if (!work) {
    for (int i = 0; i < n; ++i) {
      records[i].anchor = ws_ui_anchor_for_bounds(records[i].x, records[i].w, W);
      records[i].group = static_cast<u32>(i);
    }
    return;
  }
  int* parent = work.get();
  int* left = parent + n;
  int* right = left + n;
  for (int i = 0; i < n; ++i) parent[i] = i;
  for (int i = 0; i < n; ++i)
    for (int k = i + 1; k < n; ++k) {
      if (!joins(records[i], records[k], k == i + 1)) continue;
      const int ri = find_root(parent, i), rk = find_root(parent, k);
      // The root need not be the lowest index: after 0 joins 2, joining 1 with 2 puts 0 under 1.
      if (ri != rk) parent[rk] = ri;
    }
  for (int i = 0; i < n; ++i) {
    left[i] = 0x7FFFFFFF;
    right[i] = -0x7FFFFFFF;
  }
  for (int i = 0; i < n; ++i) {
    const int r = find_root(parent, i);
    left[r] = std::min(left[r], records[i].x);
    right[r] = std::max(right[r], records[i].x + records[i].w);
  }
  for (int i = 0; i < n; ++i) {
    const int r = find_root(parent, i);
    records[i].anchor = third_anchor(3LL * (static_cast<long long>(left[r]) + right[r]), W);
    records[i].group = static_cast<u32>(r);
  }
}
