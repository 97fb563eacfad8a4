// The UI squash of scale mode: before a GPU linked-list DMA the prepass
// collects the flat HUD boxes of the frontmost ordering-table position and
// anchors them by group; the decoder then squashes each such primitive about
// its anchor, so HUD pieces keep their shape on the stretched wide picture.
// Also the ordering-table rank of the node in transfer.
#include <algorithm>

#include "core/memory.h"
#include "geometry/ws_ui_group.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"

// Keeps HUD pieces in proportion by working in two passes over the same display list.
// gpu_ws_prepass_linked_list walks the list first, records candidate boxes with their source
// addresses, keeps those of the highest rank and has them grouped to get anchors. While the
// commands are then decoded, the transform functions look up the current command's source address
// in that table and scale its horizontal extent about the stored anchor. The prepass therefore has
// to run before the decoder reaches the list, and each run replaces the table.
WsUiItem ws_ui_prepass[kWsUiPrepassCap];
int ws_ui_prepass_count = 0;
// 0xFFFF stands for no rank, here and in gp0_ot_rank.
u16 ws_ui_prepass_rank = 0xFFFF;
int ws_auto_ui_dense = 0;
u32 ws_ui_reject[kWsUiRejKinds] = {};
WsUiRankDrop ws_ui_rankdrop[kWsUiRankDropCap] = {};
int ws_ui_rankdrop_count = 0;
// The first counts commands that matched a prepass item, the second those whose coordinates were
// changed. The prepass does not reset them.
u64 ws_auto_ui_candidate_count = 0, ws_auto_ui_transform_count = 0;
u16 gp0_ot_rank = 0xFFFF;

namespace {

constexpr u32 kListEnd = 0xFFFFFF;
constexpr u32 kNodeLimit = 0x40001;  // a longer list is corrupt or cyclic
constexpr u32 kUnknownSource = 0xFFFFFFFFu;
// The longest polygon command, a textured gouraud quad, has 12 words; further words of a longer
// command are counted but not read.
constexpr int kMaxCommandWords = 12;

bool squash_active() {
  return ws_auto_ui_squash && ws_xnum != ws_xden && !gpu_ws_present_native_43();
}

int display_height_or_240() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.height ? info.height : 240;
}

// anchor + xnum/xden * (x - anchor), halves rounded away from zero.
int squash_about(int x, int anchor) {
  // At 3/4 about anchor 100, x = 110 gives (30 + 2) / 4 = 8 and lands on 108, while x = 90 lands
  // on 92. The signed half keeps both sides symmetric.
  const int d = x - anchor;
  const int half = d < 0 ? -(ws_xden / 2) : ws_xden / 2;
  return anchor + (ws_xnum * d + half) / ws_xden;
}
// At least one pixel, so a thin piece does not vanish.
int squash_width(int w) { return std::max(1, (ws_xnum * w + ws_xden / 2) / ws_xden); }

int viewport_base() {
  int base = 0;
  return ws_local_viewport_layout(&base, nullptr, nullptr, nullptr) ? base : 0;
}

// Full-screen boxes and big panels are backgrounds, never HUD pieces.
bool too_big(int x, int w, int y, int h, int base, int W, int H) {
  // On a 320x240 display a 200x70 box is a panel, while a 200x60 box still passes because both
  // limits must be exceeded.
  const bool full = x <= base && x + w >= base + W && y <= 0 && y + h >= H;
  return full || (w > W / 2 && h > H / 4);
}

const WsUiItem* find_item(u32 source) {
  // Must be the same mask examine_command applies to `src`, or no command would find its item.
  const u32 src = source & 0x1FFFFC;
  for (int i = 0; i < ws_ui_prepass_count; ++i)
    if (ws_ui_prepass[i].src == src) return &ws_ui_prepass[i];
  return nullptr;
}

// The item of the current command when its box may be squashed.
const WsUiItem* squash_item(int x, int w, int y, int h, int W) {
  if (w <= 0) return nullptr;
  // Tagged primitives are left out here when a mode is set; ws_sprt_fixed_transform handles its
  // tagged sprites by their own anchor.
  if (ws_mode != 0 && psx_ws_prim_is_tagged()) return nullptr;
  if (too_big(x, w, y, h, viewport_base(), W, display_height_or_240())) return nullptr;
  if (!squash_active() || g_gpu.gp0_cmd_source_addr == kUnknownSource) return nullptr;
  const WsUiItem* item = find_item(g_gpu.gp0_cmd_source_addr);
  if (item) ++ws_auto_ui_candidate_count;
  return item;
}

// ---- prepass ----------------------------------------------------------------

struct Box {
  int x, w, y, h;
};

// Counts why a command is no HUD item; false for the caller to return.
bool rejected(WsUiReject why) {
  ++ws_ui_reject[why];
  return false;
}

// Bounding box of a command, or false with the reason counted.
bool command_box(const u32* c, u32 opcode, Box* box, bool* quad) {
  if (opcode >= 0x20 && opcode <= 0x3F) {
    // Both bits are required: four vertices and a texture. Triangles and untextured quads are not
    // taken as HUD pieces.
    if ((opcode & 0x0C) != 0x0C) return rejected(kWsUiRejOpcode);
    const bool gouraud = opcode & 0x10;
    int xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
      // Positions are two words apart in a flat textured quad and three in a gouraud one, which
      // has a colour word per vertex: words 1, 3, 5, 7 or 1, 4, 7, 10.
      const u32 v = c[1 + k * (gouraud ? 3 : 2)];
      xs[k] = vtx_x(v);
      ys[k] = vtx_y(v);
    }
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    *box = Box{x0, x1 - x0, y0, y1 - y0};
    *quad = true;
    if (box->w == 0 || box->h == 0) return rejected(kWsUiRejDegenerate);
    if (!ws_axis_aligned_quad(xs, ys)) return rejected(kWsUiRejNotAxis);
    return true;
  }
  if (opcode >= 0x60 && opcode <= 0x7F) {
    // Bits 27 and 28 select the rectangle size: 0 reads it from the command, the others are fixed
    // squares of 1, 8 and 16 pixels.
    static constexpr int kFixed[4] = {0, 1, 8, 16};
    const int code = (c[0] >> 27) & 3;
    int w = kFixed[code], h = kFixed[code];
    if (code == 0) {
      const bool textured = c[0] & (1u << 26);
      // A textured rectangle has a texture word before its size, which moves the size from word 2
      // to word 3.
      const u32 size = c[textured ? 3 : 2];
      if (textured) {
        w = size & 0x3FF;
        h = (size >> 16) & 0x1FF;
      } else {
        w = std::min<int>(size & 0xFFFF, 1023);
        h = std::min<int>(size >> 16, 511);
      }
    }
    *box = Box{vtx_x(c[1]), w, vtx_y(c[1]), h};
    *quad = false;
    if (w == 0 || h == 0) return rejected(kWsUiRejDegenerate);
    return true;
  }
  return rejected(kWsUiRejOpcode);
}

u32 item_key(const u32* c, int words, const Box& b, bool quad) {
  // Mixes texture page, palette and a 24-pixel vertical band, so pieces of one HUD row with the
  // same texture get equal keys. A centre at y = 50 is in band 2, which contributes 16. The low
  // bits separate quads from rectangles, and a key of 0 becomes 1.
  const int cy = b.y + b.h / 2;
  const u32 band = cy < 0 ? 0 : ((static_cast<u32>(cy / 24) << 3) & 0xFF);
  u32 t = 0, kind = 2;
  if (quad) {
    const u32 texpage = c[(c[0] >> 24) & 0x10 ? 5 : 4] >> 16;  // second vertex's attribute
    t = (texpage << 11) & 0xFF800;
    kind = 1;
  }
  const u32 clut = words >= 3 ? c[2] >> 16 : 0;
  const u32 key = (band ^ t ^ (clut * 0x9E3779B1u)) ^ kind;
  return key ? key : 1;
}

void examine_command(const u32* c, int words, u32 src, int rank) {
  const u32 opcode = c[0] >> 24;
  Box b{};
  bool quad = false;
  if (!command_box(c, opcode, &b, &quad)) return;
  const int base = viewport_base();
  if (too_big(b.x, b.w, b.y, b.h, base, ws_disp_w(), display_height_or_240())) {
    rejected(kWsUiRejTooBig);
    return;
  }
  if (ws_ui_prepass_count >= kWsUiPrepassCap) {
    rejected(kWsUiRejCap);
    return;
  }
  WsUiItem& it = ws_ui_prepass[ws_ui_prepass_count];
  it = WsUiItem{};
  it.key = item_key(c, words, b, quad);
  // Stored relative to the viewport; group_items adds the base back to the anchor.
  it.x = b.x - base;
  it.w = b.w;
  it.y = it.y2 = b.y;
  it.h = it.h2 = b.h;
  // The position for now; group_items replaces it with the group number.
  it.index = static_cast<u32>(ws_ui_prepass_count);
  it.src = src & 0x1FFFFC;
  it.rank = static_cast<u16>(rank);
  it.opcode = static_cast<u8>(opcode);
  ++ws_ui_prepass_count;
}

// Walks the commands packed in one node, whose payload starts after the header word. It stops at a
// command that would run past the node, and at image uploads, whose pixel data must not be parsed
// as commands.
void examine_node(u32 node, u32 n, int rank) {
  u32 pos = 0;
  while (pos < n) {
    const u32 at = psx_mod_gpu_dma_resolve_address(node + 4 + 4 * pos);
    u32 c[kMaxCommandWords] = {};
    c[0] = psx_read_word(at);
    const u32 opcode = c[0] >> 24;
    const int count = gp0_command_word_count(opcode);
    if (count < 1 || pos + static_cast<u32>(count) > n || (opcode >= 0xA0 && opcode <= 0xBF)) return;
    for (int k = 1; k < std::min(count, kMaxCommandWords); ++k)
      c[k] = psx_read_word(psx_mod_gpu_dma_resolve_address(node + 4 + 4 * (pos + k)));
    examine_command(c, count, at, rank);
    pos += static_cast<u32>(count);
  }
}

// Only the frontmost ordering-table position holds the HUD.
void keep_front_rank() {
  // The list is drawn in order, so the highest rank is painted last and lies in front.
  u16 front = 0;
  for (int i = 0; i < ws_ui_prepass_count; ++i) front = std::max(front, ws_ui_prepass[i].rank);
  ws_ui_prepass_rank = front;
  int kept = 0;
  for (int i = 0; i < ws_ui_prepass_count; ++i) {
    const WsUiItem& it = ws_ui_prepass[i];
    if (it.rank == front) {
      // Compacts in place: `kept` does not pass `i`, so no unread item is overwritten.
      ws_ui_prepass[kept++] = it;
      continue;
    }
    // The record holds the first drops up to its capacity, while the reject counter goes on
    // counting.
    if (ws_ui_rankdrop_count < kWsUiRankDropCap)
      ws_ui_rankdrop[ws_ui_rankdrop_count++] = WsUiRankDrop{it.x, it.y, it.w, it.h, it.rank, it.opcode, 0};
    ++ws_ui_reject[kWsUiRejRank];
  }
  ws_ui_prepass_count = kept;
}

void group_items() {
  const int n = ws_ui_prepass_count;
  static WsUiGroupRecord records[kWsUiPrepassCap];
  for (int i = 0; i < n; ++i) {
    const WsUiItem& it = ws_ui_prepass[i];
    records[i] = WsUiGroupRecord{it.key, it.x, it.w, it.y, it.h, it.anchor, it.index};
  }
  ws_ui_group_assign(records, n, ws_disp_w(), ws_auto_ui_dense);
  const int disp_x = ws_disp_x();
  // Results are read back by position, so the grouping must leave the records in the order they
  // were given.
  for (int i = 0; i < n; ++i) {
    ws_ui_prepass[i].anchor = disp_x + records[i].anchor;
    ws_ui_prepass[i].index = records[i].group;
  }
}

}  // namespace

void gpu_ws_prepass_linked_list(u32 start_addr) {
  // Reset even when the squash is inactive, so items of an earlier list cannot match new commands.
  ws_ui_prepass_count = 0;
  ws_auto_ui_dense = 0;
  std::fill(ws_ui_reject, ws_ui_reject + kWsUiRejKinds, 0u);
  ws_ui_rankdrop_count = 0;
  ws_ui_prepass_rank = 0xFFFF;
  if (!squash_active()) return;
  u32 node = start_addr;
  // Empty nodes are the ordering-table entries, and each one advances the rank. Primitives before
  // the first are skipped: empty, filled, empty, filled gives the filled nodes ranks 0 and 1.
  int rank = -1;
  for (u32 nodes = 0;; ++nodes) {
    if (nodes >= kNodeLimit) {
      // A partial result from such a list is discarded, so nothing is squashed.
      ws_ui_prepass_count = 0;
      return;
    }
    node = psx_mod_gpu_dma_resolve_address(node);
    const u32 header = psx_read_word(node);
    const u32 n = header >> 24;
    if (n == 0) rank = rank < 0 ? 0 : rank + 1;
    else if (rank >= 0) examine_node(node, n, rank);
    // Checked after the node was examined, so the last node's primitives count too.
    if ((header & 0xFFFFFF) == kListEnd) break;
    node = header & 0xFFFFFF;
  }
  if (ws_ui_prepass_count == 0) return;
  keep_front_rank();
  // Judged after the rank filter, so 32 or more front items are needed, not 32 in the whole list.
  ws_auto_ui_dense = ws_ui_prepass_count > 31 && !ws_gte_game_mode_cfg ? 1 : 0;
  if (ws_ui_prepass_count == 0) return;
  group_items();
}

// ---- transforms ---------------------------------------------------------------

int ws_axis_aligned_quad(const int xs[4], const int ys[4]) {
  const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  if (x0 == x1 || y0 == y1) return 0;
  // One bit per corner: 15 means each corner is taken by exactly one vertex. Vertex order does not
  // matter.
  int seen = 0;
  for (int i = 0; i < 4; ++i) {
    if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1)) return 0;
    seen |= 1 << ((xs[i] == x1 ? 1 : 0) | (ys[i] == y1 ? 2 : 0));
  }
  return seen == 15 ? 1 : 0;
}

int ws_disp_x() { return viewport_base(); }

// Returns 0 and leaves x and w untouched when the command has no usable item.
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h) {
  if (!x || !w) return 0;
  const WsUiItem* item = squash_item(*x, *w, y, h, ws_disp_w());
  if (!item) return 0;
  *x = squash_about(*x, item->anchor);
  *w = squash_width(*w);
  ++ws_auto_ui_transform_count;
  return 1;
}

int ws_auto_ui_transform_quad(int xs[4], int ys[4]) {
  if (!ws_axis_aligned_quad(xs, ys)) return 0;
  const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  int width = 0;
  if (!ws_local_viewport_layout(nullptr, &width, nullptr, nullptr)) {
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    width = info.width ? info.width : 320;
  }
  const WsUiItem* item = squash_item(x0, x1 - x0, y0, y1 - y0, width);
  if (!item) return 0;
  // All four corners use one anchor, so the quad stays a rectangle; y is not changed.
  for (int k = 0; k < 4; ++k) xs[k] = squash_about(xs[k], item->anchor);
  ++ws_auto_ui_transform_count;
  return 1;
}

// Returns the new width, or 0 when the sprite stays as it is. A tag's anchor takes precedence,
// then a prepass item, and last the position on screen when ws_hud_sprt is set.
int ws_sprt_fixed_transform(int* x, int y, int size) {
  if (!x) return 0;
  int anchor = 0;
  if (ws_current_tag(&anchor)) {
    *x = squash_about(*x, anchor);
    return squash_width(size);
  }
  int w = size;
  if (ws_auto_ui_transform_rect(x, y, &w, size)) return w;
  if (!ws_hud_sprt) return 0;
  const int b = viewport_base(), W = ws_disp_w();
  // Six times the sprite's centre, which avoids fractions when comparing with thirds of the width.
  // At W = 320, an offset of 20 and size 16 give 168, below 640, so the left edge is the anchor;
  // above 1280 it is the right edge, otherwise the middle.
  const int d = 6 * (*x - b) + 3 * size;
  anchor = d < 2 * W ? b : (d > 4 * W ? b + W : b + W / 2);
  *x = squash_about(*x, anchor);
  return squash_width(size);
}

// ---- ordering-table rank ------------------------------------------------------

void gpu_ws_begin_linked_list() { gp0_ot_rank = 0xFFFF; }

// Counts like the prepass: the first empty node starts rank 0 and each further one adds 1, so both
// passes number the same list alike.
void gpu_set_gp0_linked_list_node(u32, u32 words) {
  if (words == 0) gp0_ot_rank = gp0_ot_rank == 0xFFFF ? 0 : static_cast<u16>(gp0_ot_rank + 1);
}

void gpu_ws_end_linked_list() { gp0_ot_rank = 0xFFFF; }

void gpu_ws_restore_linked_list_rank(u32 rank) { gp0_ot_rank = static_cast<u16>(rank); }
