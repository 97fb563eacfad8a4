// The ring holds, per layer, ring_cols columns of 32 rows of 16-bit cells; a
// cell copies one cell of a 16x16 tile of the tile graphics. A map page is
// one tile wide (256 pixels); the tile map holds, per layer, rows of
// map-size pages.
#include "gpu/gpu_ws_bg2d.h"

#include "core/memory.h"
#include "diag/device_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

// Works out from the game's tile map and tile graphics what each cell of the background column
// ring holds, then either writes those cells (refill) or compares them with the ring (validation).
// Both uses share one column walker, which differs only in the visitor passed to it. The hooks
// shift a game's start column, column count and stream edges by the same margin, rounded up to
// whole 16-pixel tiles, so the refilled range and the widened range agree. With a margin of 0 the
// hooks return the game's own values and write nothing to the ring.
u32 g_bg2d_layer_base = 0x800971F8, g_bg2d_ring_base = 0x800A21B8;
u32 g_bg2d_map_size_addr = 0x800CD338, g_bg2d_layer_stride_addr = 0x8008EC10;
u32 g_bg2d_ring_cols = 64, g_bg2d_layer_count = 3, g_bg2d_layer_struct_stride = 84;
u32 g_bg2d_packet_cap = 1000;
int g_bg2d_native_cols = 21, g_bg2d_parent_links = 1;
int g_qv7e_freshfix = 1, g_qv7e_refill_frame = -1, g_qv7e_refill_cols = 0, g_qv7e_void_generation = 0;

namespace {

// Both scratchpad words hold pointers, and each walk reads them anew, so a map that the game swaps
// is followed.
constexpr u32 kTileMapPtr = 0x1F800004, kTileGfxPtr = 0x1F800008;
constexpr u32 kLayerBounded = 8;  // more layers than any game keeps: a bad table
// Starts at a value no early frame has, so a stage set-up in frame 0 still runs.
u32 s_stage_frame = 0xFFFFFFFFu;

int frame_now() { return static_cast<int>(static_cast<u32>(s_frame_count)); }

// M0, the native-wide margin without guard, while the ring is widened; else 0.
int widened_margin() {
  // The last test needs an aspect wider than 4:3: 16:9 passes with 48 > 36, while 4:3 gives 12 <=
  // 12 and returns 0.
  if (!ws_native_wide_active() || ws_disp_w() > 384 || ws_cfg_num * 3 <= ws_cfg_den * 4) return 0;
  const int m = ws_nw_offset();
  return m > 0 ? m : 0;
}
// Equals 16 times shift_cols(): a margin of 53 gives 64 pixels here and 4 columns there.
int shift_pixels() { return (widened_margin() + 15) & ~15; }  // A
int shift_cols() { return (widened_margin() + 15) >> 4; }    // C

struct Layer {
  int scroll_x, scroll_y, first_page, last_page;
};

Layer read_layer(u32 i) {
  const u32 rec = g_bg2d_layer_base + i * g_bg2d_layer_struct_stride;
  Layer l{static_cast<s16>(psx_read_half(rec + 10)), static_cast<s16>(psx_read_half(rec + 14)),
          static_cast<int>(psx_read_byte(rec + 77)), static_cast<int>(psx_read_byte(rec + 78))};
  // A parent byte with bit 7 set, or one beyond the layer count, means no parent. Only one level
  // is followed, and the page range stays the layer's own.
  const u32 parent = psx_read_byte(rec + 82);
  if (g_bg2d_parent_links && !(parent & 0x80) && parent < g_bg2d_layer_count) {
    const u32 p = g_bg2d_layer_base + parent * g_bg2d_layer_struct_stride;
    l.scroll_x += static_cast<s16>(psx_read_half(p + 10));
    l.scroll_y += static_cast<s16>(psx_read_half(p + 14));
  }
  return l;
}

// Walks layer i's columns from first to last (column numbers relative to
// the scroll), handing each ring cell and the cell the map implies to visit.
// Returns the columns handled.
template <typename Visit>
int walk_layer(u32 i, int first, int last, Visit visit) {
  const Layer l = read_layer(i);
  const u32 map = psx_read_word(kTileMapPtr), gfx = psx_read_word(kTileGfxPtr);
  const u32 map_size = psx_read_byte(g_bg2d_map_size_addr);
  const u32 stride = psx_read_half(g_bg2d_layer_stride_addr);
  const u32 ring_cols = g_bg2d_ring_cols ? g_bg2d_ring_cols : 64;
  // A column takes 64 bytes (32 rows of 2), so 64 columns make 4096 bytes per layer.
  const u32 ring = g_bg2d_ring_base + i * ring_cols * 64;
  // Starts one row above the scroll position. With scroll_y 0, top is -16 and rows -1 to 15 are
  // walked.
  const int top = l.scroll_y - 16;
  const int rows = top >= 0 ? 18 : 17;
  const int first_row = top >> 4;  // floor
  int handled = 0;
  for (int j = first; j <= last; ++j) {
    const int off = 16 * j + l.scroll_x;
    const int page = off >> 8;
    // Columns outside the layer's pages are skipped and keep their ring cells. Columns left of the
    // map (off < 0) are handled and get 0.
    if (off >= 0 && (page < l.first_page || page > l.last_page)) continue;
    const u32 col = static_cast<u32>(off >> 4);
    for (int r = 0; r < rows; ++r) {
      const int row = first_row + r;
      // Both indices wrap by masking, so ring_cols must be a power of two. Row -1 lands in ring
      // row 31.
      const u32 cell = ring + (col & (ring_cols - 1)) * 2 + (static_cast<u32>(row) & 31) * ring_cols * 2;
      u32 want = 0;
      if (off >= 0) {
        const u32 tile_row = static_cast<u32>(row < 0 ? 0 : row) >> 4;
        const u32 tile = psx_read_half(map + 2 * (i * stride + tile_row * map_size + static_cast<u32>(page)));
        want = psx_read_half(gfx + tile * 512 + (static_cast<u32>(row) & 15) * 32 + (col & 15) * 2);
      }
      visit(cell, want);
    }
    ++handled;
  }
  return handled;
}

void refill() {
  const int c = shift_cols();
  int handled = 0;
  const u32 layers = g_bg2d_layer_count < kLayerBounded ? g_bg2d_layer_count : kLayerBounded;
  // With 21 native columns and C = 4 the walk covers columns -4 to 24, the 29 that
  // psx_ws_bg2d_cols reports.
  for (u32 i = 0; i < layers; ++i)
    handled += walk_layer(i, -c, c + g_bg2d_native_cols - 1, [](u32 cell, u32 want) { psx_write_half(cell, want); });
  g_qv7e_refill_cols = handled;
}

// The column hooks refill at most once per frame, before the game streams.
void refill_once_per_frame() {
  const int frame = frame_now();
  if (frame == g_qv7e_refill_frame) return;
  // Stamped even when no refill follows, so switching the refill on later in the same frame takes
  // effect in the next one.
  g_qv7e_refill_frame = frame;
  if (g_qv7e_freshfix && widened_margin() > 0) refill();
}

}  // namespace

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap) {
  g_bg2d_layer_base = layer_base;
  g_bg2d_ring_base = ring_base;
  g_bg2d_map_size_addr = map_size_addr;
  g_bg2d_layer_stride_addr = layer_stride_addr;
  g_bg2d_ring_cols = ring_cols;
  g_bg2d_layer_count = layer_count;
  g_bg2d_layer_struct_stride = layer_struct_stride;
  g_bg2d_packet_cap = packet_cap;
}

int gpu_ws_bg2d_set_parent_links(int flag) { return g_bg2d_parent_links = flag != 0; }
int gpu_ws_qv7e_set_freshfix(int flag) { return g_qv7e_freshfix = flag != 0; }
int gpu_ws_qv7e_freshfix_get() { return g_qv7e_freshfix; }
int gpu_ws_qv7e_refill_cols() { return g_qv7e_refill_cols; }

int gpu_ws_qv7e_validate(int* out_count) {
  int compared = 0, bad = 0;
  const u32 layers = g_bg2d_layer_count < kLayerBounded ? g_bg2d_layer_count : kLayerBounded;
  // Covers only the native columns, without the margin, and runs whether or not the ring is
  // widened. Skipped columns add nothing to either count.
  for (u32 i = 0; i < layers; ++i)
    walk_layer(i, 0, g_bg2d_native_cols - 1, [&](u32 cell, u32 want) {
      ++compared;
      bad += psx_read_half(cell) != want;
    });
  if (out_count) *out_count = bad;
  return compared;
}

int psx_ws_bg2d_startx(int x) { return x - shift_pixels(); }
int psx_ws_qv7e_bg_startx(int x) { return x - shift_pixels(); }
int psx_ws_bg2d_stream_left(int x) { return x - shift_pixels(); }
int psx_ws_qv7e_bg_stream_left(int x) { return x - shift_pixels(); }
int psx_ws_bg2d_stream_right(int x) { return x + shift_pixels(); }
int psx_ws_qv7e_bg_stream_right(int x) { return x + shift_pixels(); }

int psx_ws_bg2d_undercap(int n, int cap) {
  // While widened, the configured packet cap replaces the caller's, since the extra columns need
  // more packets.
  return widened_margin() > 0 ? n < static_cast<int>(g_bg2d_packet_cap) : n < cap;
}
int psx_ws_qv7e_bg_undercap(int n) { return psx_ws_bg2d_undercap(n, 1000); }

int psx_ws_bg2d_startcol(int col, int mask) {
  refill_once_per_frame();
  // The mask wraps a column left of zero to the ring's end: column 0 with C = 4 and mask 63 gives
  // 60.
  return (col - shift_cols()) & mask;
}
int psx_ws_qv7e_bg_startcol(int col) { return psx_ws_bg2d_startcol(col, 0x3F); }

int psx_ws_bg2d_cols(int n) {
  // Stored before the refill, which takes its column range from it.
  g_bg2d_native_cols = n;
  refill_once_per_frame();
  return n + 2 * shift_cols();
}
int psx_ws_qv7e_bg_cols(int n) { return psx_ws_bg2d_cols(n); }

// Ignores the once-per-frame stamp and leaves it unchanged, so a column hook may refill again in
// the same frame.
void psx_ws_qv7e_bg_refill_all() {
  if (g_qv7e_freshfix && widened_margin() > 0) refill();
}

void psx_ws_qv7e_bg_stage_init() {
  const u32 frame = static_cast<u32>(s_frame_count);
  // The frame is stamped only once the switch and mode tests pass, so a call turned away by them
  // does not use up the frame.
  if (frame == s_stage_frame || !ws_clear_reveal || ws_mode != 2) return;
  s_stage_frame = frame;
  ++g_qv7e_void_generation;
  for (int i = 0; i < ws_fb_n && i < 4; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

int psx_ws_qv7e_bg_bufbase(int x) { return x; }
