// The GPU's save-state section: a fixed 288-byte little-endian record of
// the registers and the port state (VRAM is its own section). A section
// is outside input: it is checked whole before anything is applied.
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace {

constexpr u32 kSnapshotBytes = 288;

// Bounded cursor; a null position only counts.
struct PstCursor {
  u8* pos;
  const u8* end;
  u32 count;
};

struct PstReader {
  const u8* pos;
  const u8* end;
};

int pst_w_bytes(PstCursor* c, const void* src, u32 n) {
  if (!c->pos) {
    c->count += n;
    return 1;
  }
  if (!c->end || static_cast<size_t>(c->end - c->pos) < n) return 0;
  std::memcpy(c->pos, src, n);
  c->pos += n;
  c->count += n;
  return 1;
}

int pst_w_u32(PstCursor* c, u32 value) {
  const u8 b[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                   static_cast<u8>(value >> 24)};
  return pst_w_bytes(c, b, 4);
}

int pst_r_u32(PstReader* r, u32* out) {
  if (!r->pos || r->end - r->pos < 4) return 0;
  *out = static_cast<u32>(r->pos[0]) | static_cast<u32>(r->pos[1]) << 8 | static_cast<u32>(r->pos[2]) << 16 |
         static_cast<u32>(r->pos[3]) << 24;
  r->pos += 4;
  return 1;
}

int pst_r_u16(PstReader* r, u16* out) {
  if (!r->pos || r->end - r->pos < 2) return 0;
  *out = static_cast<u16>(r->pos[0] | r->pos[1] << 8);
  r->pos += 2;
  return 1;
}

// Visits every field of the record in order. The visitor decides whether
// it writes or reads.
template <class V>
bool walk_fields(GpuRegs& g, V& v) {
  int* const ints_a[] = {&g.texpage_x,        &g.texpage_y,       &g.semi_transparency, &g.texpage_colors,
                         &g.dither_enabled,   &g.draw_to_display, &g.texture_disable};
  for (int* p : ints_a)
    if (!v.i32(*p)) return false;
  if (!v.u32v(g.texture_window_value)) return false;
  int* const ints_b[] = {&g.set_mask_bit,     &g.check_mask_bit,   &g.interlace_field,   &g.reverse_flag,
                         &g.draw_area_left,   &g.draw_area_top,    &g.draw_area_right,   &g.draw_area_bottom,
                         &g.draw_offset_x,    &g.draw_offset_y,    &g.hres1,             &g.hres2,
                         &g.vres,             &g.video_mode,       &g.display_depth,     &g.vertical_interlace,
                         &g.display_disabled, &g.irq1_flag,        &g.dma_direction,     &g.lcf,
                         &g.display_area_x,   &g.display_area_y,   &g.h_display_x1,      &g.h_display_x2,
                         &g.v_display_y1,     &g.v_display_y2};
  for (int* p : ints_b)
    if (!v.i32(*p)) return false;
  if (!v.u32v(g.gpuread_latch) || !v.i32(g.gp0_state)) return false;
  for (u32& w : g.gp0_cmd_buf)
    if (!v.u32v(w)) return false;
  if (!v.i32(g.gp0_words_collected) || !v.i32(g.gp0_words_needed) || !v.u32v(g.gp0_next_source_addr) ||
      !v.u32v(g.gp0_cmd_source_addr))
    return false;
  if (!v.u16v(g.polyline_color) || !v.i32(g.polyline_prev_x) || !v.i32(g.polyline_prev_y) ||
      !v.u16v(g.polyline_prev_c) || !v.i32(g.polyline_semi_trans) || !v.i32(g.polyline_has_prev))
    return false;
  u16* const write_rect[] = {&g.vram_write_x, &g.vram_write_y, &g.vram_write_w,
                             &g.vram_write_h, &g.vram_write_col, &g.vram_write_row};
  for (u16* p : write_rect)
    if (!v.u16v(*p)) return false;
  if (!v.u32v(g.vram_write_remaining) || !v.i32(g.vram_read_active)) return false;
  u16* const read_rect[] = {&g.vram_read_x, &g.vram_read_y, &g.vram_read_w,
                            &g.vram_read_h, &g.vram_read_col, &g.vram_read_row};
  for (u16* p : read_rect)
    if (!v.u16v(*p)) return false;
  return v.i32(g.s_d24_upload_x1) && v.i32(g.s_d24_present_hold) && v.i32(g.s_d24_prev_disp_h);
}

struct Writer {
  PstCursor c;
  bool i32(int& x) { return pst_w_u32(&c, static_cast<u32>(x)) != 0; }
  bool u32v(u32& x) { return pst_w_u32(&c, x) != 0; }
  bool u16v(u16& x) {
    const u8 b[2] = {static_cast<u8>(x), static_cast<u8>(x >> 8)};
    return pst_w_bytes(&c, b, 2) != 0;
  }
};

struct Reader {
  PstReader r;
  bool i32(int& x) {
    u32 v;
    if (!pst_r_u32(&r, &v)) return false;
    x = static_cast<int>(v);
    return true;
  }
  bool u32v(u32& x) { return pst_r_u32(&r, &x) != 0; }
  bool u16v(u16& x) { return pst_r_u16(&r, &x) != 0; }
};

bool rect_fits(u16 x, u16 y, u16 w, u16 h, u16 col, u16 row) {
  return w >= 1 && w <= 1024 && h >= 1 && h <= 512 && x <= 1023 && y <= 511 && col < w && row < h;
}

// Every field must be a value the GPU itself could hold: the port state
// and counts so that no later word indexes past the command buffer or the
// staging block, the rest within the widths their commands give them so
// that no later arithmetic on them overflows.
bool snapshot_sane(const GpuRegs& s) {
  struct Range {
    int value, lo, hi;
  };
  const Range ranges[] = {
      {s.gp0_state, 0, 4},           {s.gp0_words_collected, 0, 16}, {s.gp0_words_needed, 0, 16},
      {s.texpage_x, 0, 15},          {s.texpage_y, 0, 1},            {s.semi_transparency, 0, 3},
      {s.texpage_colors, 0, 3},      {s.dither_enabled, 0, 1},       {s.draw_to_display, 0, 1},
      {s.texture_disable, 0, 1},     {s.set_mask_bit, 0, 1},         {s.check_mask_bit, 0, 1},
      {s.interlace_field, 0, 1},     {s.reverse_flag, 0, 1},         {s.draw_area_left, 0, 1023},
      {s.draw_area_top, 0, 1023},    {s.draw_area_right, 0, 1023},   {s.draw_area_bottom, 0, 1023},
      {s.draw_offset_x, -1024, 1023}, {s.draw_offset_y, -1024, 1023}, {s.hres1, 0, 3},
      {s.hres2, 0, 1},               {s.vres, 0, 1},                 {s.video_mode, 0, 1},
      {s.display_depth, 0, 1},       {s.vertical_interlace, 0, 1},   {s.display_disabled, 0, 1},
      {s.irq1_flag, 0, 1},           {s.dma_direction, 0, 3},        {s.lcf, 0, 1},
      {s.display_area_x, 0, 1023},   {s.display_area_y, 0, 511},     {s.h_display_x1, 0, 4095},
      {s.h_display_x2, 0, 4095},     {s.v_display_y1, 0, 1023},      {s.v_display_y2, 0, 1023},
      {s.polyline_prev_x, -2048, 2046}, {s.polyline_prev_y, -2048, 2046}, {s.polyline_semi_trans, 0, 1},
      {s.polyline_has_prev, 0, 2},   {s.vram_read_active, 0, 1},     {s.s_d24_upload_x1, 0, 1024},
      {s.s_d24_present_hold, 0, 3},  {s.s_d24_prev_disp_h, 0, 1023},
  };
  for (const Range& r : ranges)
    if (r.value < r.lo || r.value > r.hi) return false;
  if (s.texture_window_value > 0xFFFFF) return false;
  // Between the words of a command the port holds a command it can run:
  // its own word count, and some but not all of its words.
  if (s.gp0_state == 1) {
    const int n = gp0_command_word_count(s.gp0_cmd_buf[0] >> 24);
    if (n < 2 || s.gp0_words_needed != n || s.gp0_words_collected < 1 || s.gp0_words_collected >= n) return false;
  }
  if (s.gp0_state == 2 && !rect_fits(s.vram_write_x, s.vram_write_y, s.vram_write_w, s.vram_write_h,
                                     s.vram_write_col, s.vram_write_row))
    return false;
  if (s.vram_read_active && !rect_fits(s.vram_read_x, s.vram_read_y, s.vram_read_w, s.vram_read_h, s.vram_read_col,
                                       s.vram_read_row))
    return false;
  return true;
}

u32 counted_size() {
  GpuRegs scratch = g_gpu;
  Writer w{{nullptr, nullptr, 0}};
  walk_fields(scratch, w);
  return w.c.count;
}

int write_snapshot(u8* dst) {
  const u32 size = counted_size();
  if (!dst) return 0;
  Writer w{{dst, dst + size, 0}};
  return walk_fields(g_gpu, w) ? 1 : 0;
}

}  // namespace

u32 gpu_snapshot_bytes() { return counted_size(); }

int gpu_snapshot_write(u8* dst) { return write_snapshot(dst); }

int gpu_snapshot_read(const u8* src, u32 size) {
  if (!src || size != counted_size() || size != kSnapshotBytes) return 0;
  GpuRegs incoming = g_gpu;
  Reader r{{src, src + size}};
  if (!walk_fields(incoming, r) || !snapshot_sane(incoming)) return 0;
  static_cast<GpuRegs&>(g_gpu) = incoming;
  const GpuRegs& g = g_gpu;
  gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  ws_nw_sync_target();
  // The backend keeps its own mask and window settings; re-send them so it
  // holds nothing of the state before the load.
  gr_set_mask_bits(g.set_mask_bit, g.check_mask_bit);
  gr_set_texture_window(g.texture_window_value);
  return 1;
}

u32 gpu_cosim_snapshot_bytes() { return gpu_snapshot_bytes(); }
int gpu_cosim_snapshot_write(u8* dst) { return gpu_snapshot_write(dst); }
