/*
 * Feeds GP0 words through a small state machine, decodes finished commands and passes the drawing
 * on to the gr_ renderer calls. gpu_write_gp0 picks a handler by gp0_state: command word,
 * parameters, VRAM upload data or polyline. Once a command is complete, gp0_execute_command
 * records it and dispatches it by opcode range. Environment commands leave state in g_gpu that
 * later primitives read, so order matters. GP1 writes change display and port state, and GPUSTAT
 * and GPUREAD are built from the same fields.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/crash_trace.h"
#include "diag/device_trace.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_ws_diag.h"
#include "mods/text_xlate.h"
#include "platform/env.h"

GpuCore g_gpu;
// Scratch for one finished upload, packed row after row; its size matches the largest transfer,
// 1024 by 512.
u16 vram_write_pixels[1024 * 512];

u64 gp0_write_count = 0, gp0_nop_count = 0, gp0_fill_count = 0, gp0_draw_count = 0, gp0_copy_count = 0,
    gp0_env_count = 0;
u32 gp0_opcode_count[256];
// The extremes are swapped so that the first offset noted replaces both.
int g_doff_cnt_this = 0, g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = static_cast<int>(0x80000001u);
int g_doff_cnt_last = 0, g_doff_min_last = 0, g_doff_max_last = 0;
u64 g_pollhack_vblank_count = 0;
int s_texture_correction_enabled = 0;
// Texture correction counters: 0 triangles seen, 1 corrected, 2 switched off, 3 source address
// unknown, 4 a vertex without usable depth.
u64 s_texcorr[5];

namespace {

constexpr u32 kUnknownSource = 0xFFFFFFFFu;
// Compared under the mask 0xF000F000, so 0x55555555 ends a polyline as well.
constexpr u32 kPolylineEnd = 0x50005000u;

// GPUSTAT bits that do not come from a state field.
constexpr u32 kStatDmaRequest = 1u << 25;
constexpr u32 kStatReadyCmd = 1u << 26;
constexpr u32 kStatReadyVramToCpu = 1u << 27;
constexpr u32 kStatReadyDma = 1u << 28;

// Word counts by opcode range: {first, last, words}.
struct WordCountRow {
  u8 first, last;
  // Length including the command word; -1 marks polylines, which run until an end word, and 0
  // marks opcodes that halt.
  s8 words;
};
constexpr WordCountRow kWordCounts[] = {
    {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1E, 1},  {0x1F, 0x1F, 1},  {0x20, 0x23, 4},
    {0x24, 0x27, 7},  {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},
    {0x38, 0x3B, 8},  {0x3C, 0x3F, 12}, {0x40, 0x47, 3},  {0x48, 0x4F, -1}, {0x50, 0x57, 4},
    {0x58, 0x5F, -1}, {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},
    {0x70, 0x73, 2},  {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},
    {0xA0, 0xBF, 3},  {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
};

// The reason stays referenced by the crash report after the halt, so the
// buffer outlives this frame.
[[noreturn]] void halt_with(const char* fmt, u32 code, u32 word) {
  static char msg[96];
  std::snprintf(msg, sizeof msg, fmt, code, word);
  psx_fatal_halt(msg);
}

}  // namespace

int gp0_command_word_count(u32 opcode) {
  opcode &= 0xFF;
  for (const WordCountRow& row : kWordCounts)
    if (opcode >= row.first && opcode <= row.last) return row.words;
  return 0;
}

void gpu_set_gp0_source(u32 guest_address) { g_gpu.gp0_next_source_addr = guest_address; }

// ---------------------------------------------------------------------------
// GP0 port state machine

static void gp0_command_word(u32 word) {
  GpuCore& g = g_gpu;
  const u32 opcode = word >> 24;
  const int n = gp0_command_word_count(opcode);
  if (n == 0) halt_with("GPU GP0 unknown command 0x%02X (word 0x%08X)", opcode, word);
  // A polyline has no fixed length, so it bypasses gp0_cmd_buf and is drawn as its words arrive.
  if (n < 0) {
    g.polyline_has_prev = 0;
    g.polyline_semi_trans = semi_bit(word);
    g.polyline_color = g.polyline_prev_c = color15(word);
    gr_set_semi_transparency(g.polyline_semi_trans, g.semi_transparency);
    ++gp0_draw_count;
    ++gp0_opcode_count[opcode];
    // Bit 4 of the opcode means a colour per vertex: 0x48 goes to state 3, 0x58 to state 4.
    g.gp0_state = (opcode & 0x10) ? 4 : 3;
    gp0_ring_record(&word, 1);
    return;
  }
  g.gp0_cmd_buf[0] = word;
  // Latched with the first word, because the next source address may change before the last
  // parameter arrives. The triangle code finds vertex word k at this address plus 4 * k.
  g.gp0_cmd_source_addr = g.gp0_next_source_addr;
  if (n == 1) {
    // gp0_execute_command records gp0_words_needed words, so it has to be set even for a single
    // one.
    g.gp0_words_collected = g.gp0_words_needed = 1;
    gp0_execute_command();
    return;
  }
  g.gp0_state = 1;
  g.gp0_words_collected = 1;
  g.gp0_words_needed = n;
}

static void gp0_parameter_word(u32 word) {
  GpuCore& g = g_gpu;
  if (g.gp0_words_collected < 0 || g.gp0_words_collected >= 16) {  // never from the port itself
    g.gp0_state = 0;
    return;
  }
  g.gp0_cmd_buf[g.gp0_words_collected++] = word;
  if (g.gp0_words_collected >= g.gp0_words_needed) {
    // Cleared before executing: a CPU-to-VRAM command sets state 2 for its data, and clearing
    // afterwards would turn that data into commands.
    g.gp0_state = 0;
    gp0_execute_command();
  }
}

// One CPU-to-VRAM data word: two pixels, low half first.
static void gp0_upload_word(u32 word) {
  GpuCore& g = g_gpu;
  gpu_diag_upload_word(word);
  for (int half = 0; half < 2; ++half) {
    // Positions wrap at the VRAM edges, 1024 across and 512 down.
    const int x = (g.vram_write_x + g.vram_write_col) & 0x3FF;
    const int y = (g.vram_write_y + g.vram_write_row) & 0x1FF;
    u16 v = static_cast<u16>(half ? word >> 16 : word);
    // With mask checking on, a pixel whose bit 15 is set is kept, but the write position still
    // advances.
    if (!(g.check_mask_bit && (gr_vram_read(x, y) & 0x8000))) {
      if (g.set_mask_bit) v |= 0x8000;
      g.vram[y][x] = v;
      gpu_vram_dirty_note_row(static_cast<unsigned>(y));
    }
    if (++g.vram_write_col >= g.vram_write_w) {
      g.vram_write_col = 0;
      if (++g.vram_write_row >= g.vram_write_h) {
        // The last pixel may be a low half; the high half is then dropped. A 3 by 1 upload takes
        // two words and ends in the middle of the second.
        gp0_commit_cpu_to_vram();
        return;
      }
    }
  }
  if (g.vram_write_remaining > 0) --g.vram_write_remaining;
  // A second stop beside the row count, by words left.
  if (g.vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

void gp0_commit_cpu_to_vram() {
  GpuCore& g = g_gpu;
  const int x = g.vram_write_x, y = g.vram_write_y;
  const int w = std::min<int>(g.vram_write_w, 1024), h = std::min<int>(g.vram_write_h, 512);
  // Unwraps the rectangle into contiguous rows: x = 1020 with w = 8 reads columns 1020 to 1023,
  // then 0 to 3.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) vram_write_pixels[r * w + c] = g.vram[(y + r) & 0x1FF][(x + c) & 0x3FF];
  gr_vram_transfer_in(x, y, w, h, vram_write_pixels);
  // In 24-bit display mode, uploads at least 256 wide push out the recorded right edge, capped at
  // 1024. Nothing is recorded while the hold is running.
  if (g.display_depth && w >= 256 && g.s_d24_present_hold == 0)
    g.s_d24_upload_x1 = std::max(g.s_d24_upload_x1, std::min(x + w, 1024));
  g.gp0_state = 0;
  g.vram_write_remaining = 0;
  gpu_diag_upload_close();
  text_xlate_vram_upload(x, y, w, h);
}

static bool is_polyline_end(u32 word) { return (word & 0xF000F000u) == kPolylineEnd; }

static bool segment_fits(int x, int y, int px, int py) {
  // A longer segment is not drawn, yet its end still becomes the start of the next one.
  return std::abs(x - px) <= 1023 && std::abs(y - py) <= 511;
}

static void gp0_polyline_word(u32 word) {
  GpuCore& g = g_gpu;
  // Checked before anything else, so in a shaded polyline an end word counts in a colour's place
  // too.
  if (is_polyline_end(word)) {
    g.gp0_state = 0;
    return;
  }
  const bool shaded = g.gp0_state == 4;
  // polyline_has_prev is 0 before the first vertex, 1 once a vertex is stored and 2 when a shaded
  // line has the colour of its next vertex. Shaded words thus alternate between colour and vertex
  // after the first vertex.
  if (shaded && g.polyline_has_prev == 1) {
    g.polyline_color = color15(word);
    g.polyline_has_prev = 2;
    return;
  }
  const int x = vtx_x(word) + g.draw_offset_x, y = vtx_y(word) + g.draw_offset_y;
  if (g.polyline_has_prev == 0) {
    // The first vertex takes its colour from the command word.
    if (shaded) g.polyline_prev_c = g.polyline_color;
    g.polyline_has_prev = 1;
  } else if (segment_fits(x, y, g.polyline_prev_x, g.polyline_prev_y)) {
    if (shaded)
      gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
    else
      gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
  }
  if (shaded) {
    g.polyline_prev_c = g.polyline_color;
    g.polyline_has_prev = 1;
  }
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
}

void gpu_write_gp0(u32 word) {
  // The phase is put back afterwards, so a write made from within another phase does not disturb
  // it.
  const int saved_phase = g_exec_phase;
  g_exec_phase = 4;
  ++gp0_write_count;
  switch (g_gpu.gp0_state) {
    case 0: gp0_command_word(word); break;
    case 1: gp0_parameter_word(word); break;
    case 2: gp0_upload_word(word); break;
    case 3:
    case 4: gp0_polyline_word(word); break;
    default: g_gpu.gp0_state = 0; break;
  }
  g_exec_phase = saved_phase;
}

// ---------------------------------------------------------------------------
// Command decoding

int current_texpage() {
  const GpuCore& g = g_gpu;
  // Packs the fields in the bit layout that set_texpage_from_attr unpacks, so a value survives the
  // round trip.
  return g.texpage_x | g.texpage_y << 4 | g.semi_transparency << 5 | g.texpage_colors << 7;
}

// Texture page update from a textured polygon's texpage attribute.
void set_texpage_from_attr(u32 attr) {
  GpuCore& g = g_gpu;
  // Only page, blend mode and colour depth change here; dithering and the other bits of 0xE1 keep
  // their values.
  g.texpage_x = attr & 15;
  g.texpage_y = (attr >> 4) & 1;
  g.semi_transparency = (attr >> 5) & 3;
  g.texpage_colors = (attr >> 7) & 3;
}

bool native_wide_active_now() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

static bool is_display_buffer(int x) {
  // The list holds at most four bases, whatever the count says.
  for (int i = 0; i < ws_fb_n && i < 4; ++i)
    if (ws_fb_base[i] == x) return true;
  return false;
}

void draw_area_host_x_bounds(int* left, int* right) {
  const GpuCore& g = g_gpu;
  *left = g.draw_area_left;
  *right = g.draw_area_right;
  if (!native_wide_active_now()) return;
  int target = 0;
  const int o = ws_nw_offset();
  // Widening applies only when drawing goes to a viewport target or a known display buffer; other
  // areas, such as off-screen ones, keep their plain bounds.
  if (o > 0 && (ws_local_viewport_draw_target(&target) || ws_display_viewport_draw_target(&target) ||
                is_display_buffer(g.draw_area_left))) {
    // The wide target spans the viewport plus O on each side.
    int wv = 0;
    // The width comes from the local viewport, else from the display, else 320. With left 0, an
    // offset of 53 and width 320 the bounds become -53 and 372; an area already reaching further
    // right keeps its edge.
    if (!ws_local_viewport_layout(nullptr, &wv, nullptr, nullptr)) {
      GpuDisplayInfo info;
      gpu_get_display_info(&info);
      wv = info.width ? info.width : 320;
    }
    *left = g.draw_area_left - o;
    *right = std::max(g.draw_area_right, g.draw_area_left + o + wv - 1);
  }
}

bool draw_area_out_bbox(int min_x, int max_x, int min_y, int max_y) {
  int left, right;
  draw_area_host_x_bounds(&left, &right);
  // Bounds are inclusive, so a box that just touches an edge is still drawn.
  return max_x < left || min_x > right || max_y < g_gpu.draw_area_top || min_y > g_gpu.draw_area_bottom;
}

void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3]) {
  // Every path sets or clears both the perspective and the precise state, so nothing carries over
  // from the previous triangle. The indices are word positions in the command buffer; xs and ys
  // are the final pixel positions.
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  if (!gte_geometry_correction_enabled()) {
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    return;
  }
  const GpuCore& g = g_gpu;
  const int idx[3] = {i0, i1, i2};
  int px[3], py[3];
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const u32 word = g.gp0_cmd_buf[idx[k]];
    // Vertex words are taken to lie in sequence from the command word, four bytes apart. An
    // unknown source stays unknown rather than becoming a small bogus address.
    const u32 src = g.gp0_cmd_source_addr == kUnknownSource ? kUnknownSource : g.gp0_cmd_source_addr + 4u * idx[k];
    const int rx = vtx_x(word), ry = vtx_y(word);
    s32 x16 = rx * 65536, y16 = ry * 65536;
    u16 depth = 0;
    if (pgxp_get_precise_vertex(src, word, rx, ry, &x16, &y16, &depth)) any = true;
    else {
      x16 = rx * 65536;
      y16 = ry * 65536;
    }
    // The record describes the raw vertex, so the whole-pixel shift already applied to xs is
    // added: raw 100 drawn at 110 with a precise 100.5 gives 110.5 in 16.16.
    px[k] = (xs[k] - rx) * 65536 + x16;
    py[k] = (ys[k] - ry) * 65536 + y16;
  }
  // One precise vertex is enough; the others go in at their native positions.
  if (any)
    gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
  else
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

void prepare_texture_triangle(int i0, int i1, int i2) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  ++s_texcorr[0];
  if (!s_texture_correction_enabled) {
    ++s_texcorr[2];
    return;
  }
  const GpuCore& g = g_gpu;
  if (g.gp0_cmd_source_addr == kUnknownSource) {
    ++s_texcorr[3];
    return;
  }
  const int idx[3] = {i0, i1, i2};
  float q[3];
  for (int k = 0; k < 3; ++k) {
    u16 z = 0;
    // Reduced to a word-aligned offset within the 2 MB of main RAM.
    const u32 addr = (g.gp0_cmd_source_addr + 4u * idx[k]) & 0x1FFFFC;
    // All three depths are needed. A missing or zero one leaves the triangle without perspective
    // weights, as cleared on entry.
    if (!gte_precision_load_word(addr, g.gp0_cmd_buf[idx[k]], nullptr, nullptr, &z) || z == 0) {
      ++s_texcorr[4];
      return;
    }
    q[k] = 1.0f / static_cast<float>(z);
  }
  ++s_texcorr[1];
  // Weights are scaled so that the nearest vertex gets 1: depths 1000, 2000 and 4000 become 1, 0.5
  // and 0.25.
  const float m = std::max({q[0], q[1], q[2]});
  gr_set_perspective_triangle(1, q[0] / m, q[1] / m, q[2] / m);
}

void gpu_texture_correction_set(int on) {
  s_texture_correction_enabled = on != 0;
  gpu_pgxp_rederive_enable();
}

void gpu_pgxp_rederive_enable() {
  // PGXP runs while any of its three users wants it, so this must be called again whenever one of
  // those switches changes.
  pgxp_set_enabled(s_texture_correction_enabled || gte_geometry_correction_enabled() || ws_precise_nclip_cfg);
}

int gpu_texture_correction_enabled() { return s_texture_correction_enabled; }

static void exec_fill() {
  const GpuCore& g = g_gpu;
  const u32 w1 = g.gp0_cmd_buf[1], w2 = g.gp0_cmd_buf[2];
  const u16 colour = color15(g.gp0_cmd_buf[0]);
  // Fills work in 16-pixel columns: x is rounded down and the width up, so 17 becomes 32. Unlike
  // in copies and transfers, a size of 0 stays 0.
  const int x = w1 & 0x3F0, y = (w1 >> 16) & 0x1FF;
  const int w = ((w2 & 0x3FF) + 15) & 0x7F0, h = (w2 >> 16) & 0x1FF;
  gr_fill_rect(x, y, w, h, colour);
  // A fill at a display buffer or at the viewport target also clears the wide surface, which the
  // plain fill does not cover.
  if (native_wide_active_now()) {
    int target = -1;
    if (is_display_buffer(x) || (ws_local_viewport_draw_target(&target) && target == x))
      gr_wide_clear(x, y, h, colour);
  }
}

static void exec_copy() {
  const GpuCore& g = g_gpu;
  const u32 w1 = g.gp0_cmd_buf[1], w2 = g.gp0_cmd_buf[2], w3 = g.gp0_cmd_buf[3];
  // A size field of 0 means the full extent, 1024 wide or 512 high.
  const int w = (w3 & 0x3FF) ? static_cast<int>(w3 & 0x3FF) : 1024;
  const int h = ((w3 >> 16) & 0x1FF) ? static_cast<int>((w3 >> 16) & 0x1FF) : 512;
  gr_copy_rect(w1 & 0x3FF, (w1 >> 16) & 0x1FF, w2 & 0x3FF, (w2 >> 16) & 0x1FF, w, h);
}

static void exec_transfer_setup(bool to_vram) {
  GpuCore& g = g_gpu;
  const u32 w1 = g.gp0_cmd_buf[1], w2 = g.gp0_cmd_buf[2];
  const u16 x = w1 & 0x3FF, y = (w1 >> 16) & 0x1FF;
  const u16 w = (w2 & 0x3FF) ? static_cast<u16>(w2 & 0x3FF) : 1024;
  const u16 h = ((w2 >> 16) & 0x1FF) ? static_cast<u16>((w2 >> 16) & 0x1FF) : 512;
  if (to_vram) {
    g.vram_write_x = x;
    g.vram_write_y = y;
    g.vram_write_w = w;
    g.vram_write_h = h;
    gpu_diag_upload_open();
    g.vram_write_col = g.vram_write_row = 0;
    // Rounded up for an odd pixel count: 3 by 3 is nine pixels and takes five words.
    g.vram_write_remaining = (static_cast<u32>(w) * h + 1) / 2;
    g.gp0_state = 2;
  } else {
    g.vram_read_x = x;
    g.vram_read_y = y;
    g.vram_read_w = w;
    g.vram_read_h = h;
    gpu_diag_readback_open();
    // Reading has its own flag and leaves gp0_state alone, so GP0 accepts commands while GPUREAD
    // drains the pixels.
    g.vram_read_active = 1;
    g.vram_read_col = g.vram_read_row = 0;
  }
}

static void exec_line(u32 opcode) {
  const GpuCore& g = g_gpu;
  const bool shaded = opcode >= 0x50;
  // A shaded line carries its second colour in word 2, which moves the second vertex to word 3.
  const u32 v0 = g.gp0_cmd_buf[1], v1 = g.gp0_cmd_buf[shaded ? 3 : 2];
  int x0 = vtx_x(v0), y0 = vtx_y(v0), x1 = vtx_x(v1), y1 = vtx_y(v1);
  // Tested on the raw coordinates; the shift and offset below move both ends alike and cannot
  // change the result.
  if (std::abs(x1 - x0) > 1023 || std::abs(y1 - y0) > 511) return;
  if (ws_anchor_addr == 0 && native_wide_active_now()) {
    // One shift for the whole line, from its left edge and width, so its slope is kept.
    const int shift = ws_nw_hud_shift(std::min(x0, x1), std::abs(x1 - x0));
    x0 += shift;
    x1 += shift;
  }
  x0 += g.draw_offset_x;
  x1 += g.draw_offset_x;
  y0 += g.draw_offset_y;
  y1 += g.draw_offset_y;
  if (draw_area_out_bbox(std::min(x0, x1), std::max(x0, x1), std::min(y0, y1), std::max(y0, y1))) return;
  gr_set_semi_transparency(semi_bit(g.gp0_cmd_buf[0]), g.semi_transparency);
  if (shaded)
    gr_draw_shaded_line(x0, y0, color15(g.gp0_cmd_buf[0]), x1, y1, color15(g.gp0_cmd_buf[2]));
  else
    gr_draw_line(x0, y0, x1, y1, color15(g.gp0_cmd_buf[0]));
}

// Triangle layouts: vertex word indices, and for textured ones the UV words.
struct TriLayout {
  int vtx[3];
  int uv[3];     // 0 = untextured
  int colour[3]; // Gouraud colour words
  // The second vertex's UV word, whose high half is the texpage attribute.
  int texpage_word;
};

static void exec_triangle(u32 opcode) {
  const GpuCore& g = g_gpu;
  const bool gouraud = opcode & 0x10, textured = opcode & 0x04;
  static constexpr TriLayout kFlat{{1, 2, 3}, {0, 0, 0}, {0, 0, 0}, 0};
  static constexpr TriLayout kTex{{1, 3, 5}, {2, 4, 6}, {0, 0, 0}, 4};
  static constexpr TriLayout kGour{{1, 3, 5}, {0, 0, 0}, {0, 2, 4}, 0};
  static constexpr TriLayout kGourTex{{1, 4, 7}, {2, 5, 8}, {0, 3, 6}, 5};
  const TriLayout& L = gouraud ? (textured ? kGourTex : kGour) : (textured ? kTex : kFlat);
  const u32* buf = g.gp0_cmd_buf;
  // Done before the size and area tests, so a rejected triangle still changes the page for later
  // primitives.
  if (textured) set_texpage_from_attr(buf[L.texpage_word] >> 16);
  int xs[3], ys[3];
  for (int k = 0; k < 3; ++k) {
    xs[k] = vtx_x(buf[L.vtx[k]]);
    ys[k] = vtx_y(buf[L.vtx[k]]);
  }
  if (std::max({xs[0], xs[1], xs[2]}) - std::min({xs[0], xs[1], xs[2]}) > 1023 ||
      std::max({ys[0], ys[1], ys[2]}) - std::min({ys[0], ys[1], ys[2]}) > 511)
    return;
  // Comes before the draw offset, while xs still holds the picture coordinates from the command.
  if (ws_anchor_addr == 0) ws_nw_hud_shift_vertices(xs);
  for (int k = 0; k < 3; ++k) {
    xs[k] += g.draw_offset_x;
    ys[k] += g.draw_offset_y;
  }
  if (draw_area_out_bbox(std::min({xs[0], xs[1], xs[2]}), std::max({xs[0], xs[1], xs[2]}),
                         std::min({ys[0], ys[1], ys[2]}), std::max({ys[0], ys[1], ys[2]})))
    return;
  const u32 w0 = buf[0];
  // Flat textured triangles take one colour from the command word, with bit 24 passed as a
  // separate flag; shaded ones hand their three colours to the draw call instead.
  if (textured && !gouraud)
    gr_set_color_modulation(w0 & 0xFF, (w0 >> 8) & 0xFF, (w0 >> 16) & 0xFF, (w0 >> 24) & 1);
  gr_set_semi_transparency(semi_bit(w0), g.semi_transparency);
  prepare_precise_triangle(L.vtx[0], L.vtx[1], L.vtx[2], xs, ys);
  // Must follow prepare_precise_triangle, which clears the perspective weights set here.
  if (textured) prepare_texture_triangle(L.vtx[0], L.vtx[1], L.vtx[2]);
  if (!textured) {
    if (gouraud)
      gr_draw_gouraud_triangle(xs[0], ys[0], color15(buf[0]), xs[1], ys[1], color15(buf[2]), xs[2], ys[2],
                               color15(buf[4]));
    else
      gr_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], color15(w0));
    return;
  }
  const u32 uv0 = buf[L.uv[0]], uv1 = buf[L.uv[1]], uv2 = buf[L.uv[2]];
  // The CLUT attribute counts x in steps of 16 pixels, with y above it: 0x7812 gives x 288 and y
  // 480.
  const u32 clut_x = ((uv0 >> 16) & 0x3F) * 16, clut_y = (uv0 >> 22) & 0x1FF;
  const u32 texpage = (uv1 >> 16) & 0x1FF;
  if (gouraud)
    gr_draw_shaded_textured_triangle(xs[0], ys[0], uv0 & 0xFF, (uv0 >> 8) & 0xFF, buf[0] & 0xFFFFFF, xs[1], ys[1],
                                     uv1 & 0xFF, (uv1 >> 8) & 0xFF, buf[3] & 0xFFFFFF, xs[2], ys[2], uv2 & 0xFF,
                                     (uv2 >> 8) & 0xFF, buf[6] & 0xFFFFFF, clut_x, clut_y, texpage, (w0 >> 24) & 1);
  else
    gr_draw_textured_triangle(xs[0], ys[0], uv0 & 0xFF, (uv0 >> 8) & 0xFF, xs[1], ys[1], uv1 & 0xFF,
                              (uv1 >> 8) & 0xFF, xs[2], ys[2], uv2 & 0xFF, (uv2 >> 8) & 0xFF, clut_x, clut_y,
                              texpage);
}

static void note_draw_offset(int y) {
  g_doff_min_this = std::min(g_doff_min_this, y);
  g_doff_max_this = std::max(g_doff_max_this, y);
  ++g_doff_cnt_this;
}

static void exec_environment(u32 opcode, u32 word) {
  GpuCore& g = g_gpu;
  switch (opcode) {
    case 0xE1:
      g.texpage_x = word & 15;
      g.texpage_y = (word >> 4) & 1;
      g.semi_transparency = (word >> 5) & 3;
      g.texpage_colors = (word >> 7) & 3;
      g.dither_enabled = (word >> 9) & 1;
      g.draw_to_display = (word >> 10) & 1;
      g.texture_disable = (word >> 11) & 1;
      break;
    case 0xE2:
      // The raw 20 bits are kept because GP1 info query 2 returns them.
      g.texture_window_value = word & 0xFFFFF;
      gr_set_texture_window(g.texture_window_value);
      break;
    case 0xE3:
    case 0xE4:
      if (opcode == 0xE3) {
        g.draw_area_left = word & 0x3FF;
        g.draw_area_top = (word >> 10) & 0x3FF;
      } else {
        g.draw_area_right = word & 0x3FF;
        g.draw_area_bottom = (word >> 10) & 0x3FF;
      }
      split_trace_note_draw_area();
      // Each of the two commands sets one corner, but both corners are passed on, so between the
      // pair the renderer sees one new and one old corner.
      gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
      ws_nw_sync_target();
      break;
    case 0xE5:
      g.draw_offset_x = sext11(word);
      g.draw_offset_y = sext11(word >> 11);
      note_draw_offset(g.draw_offset_y);
      gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
      break;
    case 0xE6:
      g.set_mask_bit = word & 1;
      g.check_mask_bit = (word >> 1) & 1;
      gr_set_mask_bits(g.set_mask_bit, g.check_mask_bit);
      break;
    default:
      break;
  }
}

// Widescreen per-frame notes: background phase and 3-D evidence.
static void note_frame_phase(u32 opcode) {
  const u32 frame = static_cast<u32>(s_frame_count);
  // The first command of a new frame clears the flag; the first shaded polygon, 0x30 to 0x3F, sets
  // it for the rest of that frame.
  if (frame != s_bg_phase_frame) {
    s_bg_phase_frame = frame;
    s_bg_phase_over = 0;
  }
  if (opcode >= 0x30 && opcode <= 0x3F) {
    ws_last_3d_stamp = frame;
    s_bg_phase_over = 1;
  }
}

void gp0_poly_x_range(u32 opcode, const u32* buf, int* lo, int* hi) {
  const bool gouraud = opcode & 0x10, quad = opcode & 0x08, textured = opcode & 0x04;
  // Words from one vertex to the next: 1 when flat, 2 with either UVs or colours, 3 with both.
  const int stride = textured ? (gouraud ? 3 : 2) : (gouraud ? 2 : 1);
  const int n = quad ? 4 : 3;
  *lo = 0x7FFFFFFF;
  *hi = -0x7FFFFFFF;
  for (int k = 0; k < n; ++k) {
    const int x = vtx_x(buf[1 + k * stride]);
    *lo = std::min(*lo, x);
    *hi = std::max(*hi, x);
  }
}

// Polygons reaching beyond the 4:3 picture feed the native 4:3 decision.
static void note_overhang(u32 opcode) {
  if (opcode < 0x20 || opcode > 0x3F || psx_ws_prim_is_tagged()) return;
  int lo = 0, hi = 0;
  gp0_poly_x_range(opcode, g_gpu.gp0_cmd_buf, &lo, &hi);
  // Up to 24 pixels beyond either side are tolerated before a polygon counts.
  if (!(lo < -24 || hi > ws_disp_w() + 24)) return;
  const u32 frame = static_cast<u32>(s_frame_count);
  if (ws_ovh_frame != frame || ws_ovh_count == 0) {
    // The previous count is kept only if it belongs to the frame directly before; after a gap it
    // is 0.
    ws_ovh_prev = (ws_ovh_frame == frame - 1) ? ws_ovh_count : 0;
    ws_ovh_frame = frame;
    ws_ovh_count = 1;
  } else {
    ++ws_ovh_count;
  }
  if (ws_ovh_count >= 4) {
    // Overhang is sustained when two successive frames each reach four such polygons. The fifth
    // and later ones in a frame find the stamp already set to this frame and change nothing.
    if (ws_last_ovh_stamp == frame - 1) ws_sust_ovh_stamp = frame;
    ws_last_ovh_stamp = frame;
  }
}

[[noreturn]] static void exec_unimplemented(u32 opcode) {
  halt_with("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", opcode, g_gpu.gp0_cmd_buf[0]);
}
// These wrappers give handlers without an opcode parameter the signature that the dispatch table
// needs.
static void exec_fill_op(u32) { exec_fill(); }
static void exec_copy_op(u32) { exec_copy(); }
static void exec_to_vram_op(u32) { exec_transfer_setup(true); }
static void exec_to_cpu_op(u32) { exec_transfer_setup(false); }
static void exec_mono_quad_op(u32) { gp0_exec_mono_quad(); }
static void exec_textured_quad_op(u32) { gp0_exec_textured_quad(); }
static void exec_shaded_quad_op(u32) { gp0_exec_shaded_quad(); }
static void exec_shaded_textured_quad_op(u32) { gp0_exec_shaded_textured_quad(); }
static void exec_flat_rect_op(u32) { gp0_exec_flat_rect(); }
static void exec_textured_rect_op(u32) { gp0_exec_textured_rect(); }
static void exec_environment_op(u32 opcode) { exec_environment(opcode, g_gpu.gp0_cmd_buf[0]); }

// Opcode ranges and what runs them; a range without a handler does nothing.
struct DispatchRow {
  u8 first, last;
  void (*run)(u32 opcode);
};
// The ranges cover all 256 opcodes and must agree with kWordCounts, because handlers read their
// words at fixed indices.
static constexpr DispatchRow kDispatch[] = {
    {0x00, 0x01, nullptr},
    {0x02, 0x02, exec_fill_op},
    {0x03, 0x1E, nullptr},
    {0x1F, 0x1F, exec_unimplemented},
    {0x20, 0x27, exec_triangle},
    {0x28, 0x2B, exec_mono_quad_op},
    {0x2C, 0x2F, exec_textured_quad_op},
    {0x30, 0x37, exec_triangle},
    {0x38, 0x3B, exec_shaded_quad_op},
    {0x3C, 0x3F, exec_shaded_textured_quad_op},
    {0x40, 0x47, exec_line},
    {0x48, 0x4F, exec_unimplemented},  // polylines never arrive here
    {0x50, 0x57, exec_line},
    {0x58, 0x5F, exec_unimplemented},
    {0x60, 0x63, exec_flat_rect_op},
    {0x64, 0x67, exec_textured_rect_op},
    {0x68, 0x7F, gp0_exec_sprite},
    {0x80, 0x9F, exec_copy_op},
    {0xA0, 0xBF, exec_to_vram_op},
    {0xC0, 0xDF, exec_to_cpu_op},
    {0xE0, 0xE0, nullptr},
    {0xE1, 0xE6, exec_environment_op},
    {0xE7, 0xEF, nullptr},
    {0xF0, 0xFE, exec_unimplemented},  // unknown ones halt in the port first
    {0xFF, 0xFF, nullptr},
};

void gp0_execute_command() {
  GpuCore& g = g_gpu;
  const u32 word0 = g.gp0_cmd_buf[0];
  const u32 opcode = word0 >> 24;
  ++gp0_opcode_count[opcode];
  // Recorded before the handler runs, so a command that halts is already in the ring.
  gp0_ring_record(g.gp0_cmd_buf, g.gp0_words_needed);
  note_frame_phase(opcode);
  if (ws_census_on && opcode >= 0x20 && opcode <= 0x7F) ws_census_record(opcode, g.gp0_cmd_buf);
  note_overhang(opcode);

  if (opcode <= 0x01) {
    ++gp0_nop_count;
    return;
  }
  // These totals go by group; gp0_opcode_count above also catches opcodes that belong to none,
  // such as 0x03.
  if (opcode == 0x02) ++gp0_fill_count;
  else if (opcode >= 0x20 && opcode <= 0x7F) ++gp0_draw_count;
  else if (opcode >= 0x80 && opcode <= 0xDF) ++gp0_copy_count;
  else if (opcode >= 0xE1 && opcode <= 0xE6) ++gp0_env_count;

  for (const DispatchRow& row : kDispatch) {
    if (opcode < row.first || opcode > row.last) continue;
    if (row.run) row.run(opcode);
    return;
  }
}

// ---------------------------------------------------------------------------
// Reset, GP1, GPUSTAT, GPUREAD

void gpu_reset_state(int clear_vram) {
  GpuCore& g = g_gpu;
  // A GP1 reset passes 0 and keeps the VRAM contents.
  if (clear_vram) {
    std::memset(g.vram, 0, sizeof g.vram);
    gpu_vram_dirty_mark_all();
  }
  gr_init(&g.vram[0][0]);
  // Port, transfers, polyline, drawing and display state all start at zero.
  static_cast<GpuRegs&>(g) = GpuRegs{};
  // Zero is a possible guest address, so the cleared fields need the explicit unknown marker.
  g.gp0_next_source_addr = g.gp0_cmd_source_addr = kUnknownSource;
  gpu_vblank_reset_split_trace();
  // Defaults that are not zero; they have to come after the registers are wiped.
  g.display_disabled = 1;
  g.h_display_x1 = 0x200;
  g.h_display_x2 = 0xC00;
  g.v_display_y1 = 0x10;
  g.v_display_y2 = 0x100;
  s_ws_fmv_frame_cache = -1;
  s_ws_fmv_cached = 0;
}

// A fresh GPU starts its frame statistics afresh too (a GP1 reset keeps them).
void gpu_init() {
  gpu_reset_state(1);
  g_doff_cnt_this = g_doff_cnt_last = g_doff_min_last = g_doff_max_last = 0;
  g_doff_min_this = 0x7FFFFFFF;
  g_doff_max_this = static_cast<int>(0x80000001u);
}

static void gp1_display_enable(u32 word) {
  GpuCore& g = g_gpu;
  const int off = word & 1;
  // Margins are cleared only on the change from shown to blanked, not on repeated blanking.
  if (off && !g.display_disabled && ws_clear_reveal && ws_mode == 2 && ws_fb_n > 0)
    for (int i = 0; i < ws_fb_n && i < 4; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
  g.display_disabled = off;
}

static void gp1_display_start(u32 word) {
  GpuCore& g = g_gpu;
  g.display_area_x = word & 0x3FF;
  g.display_area_y = (word >> 10) & 0x1FF;
  // Collects the distinct start columns that the display has used; is_display_buffer tests drawing
  // against this list.
  if (is_display_buffer(g.display_area_x)) return;
  if (ws_fb_n < 4) {
    ws_fb_base[ws_fb_n++] = g.display_area_x;
  } else {
    // With four known, the oldest is dropped and the newest goes last.
    for (int i = 0; i < 3; ++i) ws_fb_base[i] = ws_fb_base[i + 1];
    ws_fb_base[3] = g.display_area_x;
  }
}

static void gp1_vertical_range(u32 word) {
  GpuCore& g = g_gpu;
  const int y1 = word & 0x3FF, y2 = (word >> 10) & 0x3FF;
  if (y1 < y2) {
    const int h = y2 - y1;
    // A changed height in 24-bit mode forgets the recorded upload edge and holds off new
    // recordings; the first height seen has nothing to compare with.
    if (g.display_depth && g.s_d24_prev_disp_h != 0 && g.s_d24_prev_disp_h != h) {
      g.s_d24_upload_x1 = 0;
      g.s_d24_present_hold = 3;
    }
    g.s_d24_prev_disp_h = h;
  } else if (g.display_depth && g.s_d24_prev_disp_h != 0) {
    g.s_d24_upload_x1 = 0;
    g.s_d24_present_hold = 3;
  }
  g.v_display_y1 = y1;
  g.v_display_y2 = y2;
}

static void gp1_display_mode(u32 word) {
  GpuCore& g = g_gpu;
  g.hres1 = word & 3;
  g.vres = (word >> 2) & 1;
  g.video_mode = (word >> 3) & 1;
  const int depth = (word >> 4) & 1;
  // An edge measured under the other colour depth no longer applies.
  if (depth != g.display_depth) g.s_d24_upload_x1 = 0;
  g.display_depth = depth;
  g.vertical_interlace = (word >> 5) & 1;
  if (!g.vertical_interlace) g.interlace_field = 0;
  g.reverse_flag = (word >> 7) & 1;
  g.hres2 = (word >> 6) & 1;
}

static void gp1_info(u32 word) {
  GpuCore& g = g_gpu;
  switch (word & 15) {
    case 2: g.gpuread_latch = g.texture_window_value; break;
    case 3: g.gpuread_latch = static_cast<u32>(g.draw_area_top) << 10 | g.draw_area_left; break;
    case 4: g.gpuread_latch = static_cast<u32>(g.draw_area_bottom) << 10 | g.draw_area_right; break;
    case 5:
      // The masks fold negative offsets back into 11-bit fields: -1 reads back as 0x7FF.
      g.gpuread_latch = ((static_cast<u32>(g.draw_offset_y) << 11) & 0x3FF800) |
                        (static_cast<u32>(g.draw_offset_x) & 0x7FF);
      break;
    case 7: g.gpuread_latch = 2; break;
    case 8: g.gpuread_latch = 0; break;
    // Other queries leave the latch as it was.
    default: break;
  }
}

void gpu_write_gp1(u32 word) {
  GpuCore& g = g_gpu;
  // Only six bits count, so 0x40 acts as 0x00.
  const u32 command = (word >> 24) & 0x3F;
  switch (command) {
    case 0x00: gpu_reset_state(0); break;
    case 0x01:
      // Abandons a half-collected command, a polyline or an upload; drawing and display state stay
      // as they are.
      g.gp0_state = 0;
      g.gp0_words_collected = g.gp0_words_needed = 0;
      g.vram_write_remaining = 0;
      break;
    case 0x02: g.irq1_flag = 0; break;
    case 0x03: gp1_display_enable(word); break;
    case 0x04: g.dma_direction = word & 3; break;
    case 0x05: gp1_display_start(word); break;
    case 0x06:
      g.h_display_x1 = word & 0xFFF;
      g.h_display_x2 = (word >> 12) & 0xFFF;
      break;
    case 0x07: gp1_vertical_range(word); break;
    case 0x08: gp1_display_mode(word); break;
    default:
      if (command >= 0x10 && command <= 0x1F) {
        gp1_info(word);
        break;
      }
      halt_with("GPU GP1 unknown command 0x%02X (word 0x%08X)", command, word);
  }
}

static platform::EnvSwitch s_pollhack{"PSX_POLLHACK_VBLANK", platform::EnvRule::kStartsWithOne};

u32 gpu_read_gpustat() {
  GpuCore& g = g_gpu;
  // Every thousandth poll restarts the count. Only with the switch on does it also flip the lcf
  // bit and raise interrupt 0, which can free a guest loop that spins on GPUSTAT.
  if (++g.gpustat_poll_count > 999) {
    g.gpustat_poll_count = 0;
    if (s_pollhack.on()) {
      ++g_pollhack_vblank_count;
      g.lcf ^= 1;
      psx_irq_raise(0, 0);
      event_ring_record_aux(10, 16, 0xFFFFFFFFu);
    }
  }
  // The low nine bits have the texpage layout; masking each field keeps a stray value out of its
  // neighbours' bits.
  u32 s = static_cast<u32>(g.texpage_x & 15) | (g.texpage_y & 1) << 4 | (g.semi_transparency & 3) << 5 |
          (g.texpage_colors & 3) << 7 | (g.dither_enabled & 1) << 9 | (g.draw_to_display & 1) << 10 |
          (g.set_mask_bit & 1) << 11 | (g.check_mask_bit & 1) << 12 | (g.interlace_field & 1) << 13 |
          (g.reverse_flag & 1) << 14 | (g.texture_disable & 1) << 15 | (g.hres2 & 1) << 16 |
          (g.hres1 & 3) << 17 | (g.vres & 1) << 19 | (g.video_mode & 1) << 20 | (g.display_depth & 1) << 21 |
          (g.vertical_interlace & 1) << 22 | (g.display_disabled & 1) << 23 | (g.irq1_flag & 1) << 24;
  if (g.dma_direction >= 1 && g.dma_direction <= 3) s |= kStatDmaRequest;
  // Reported ready on every read, as each GP0 word is fully handled before gpu_write_gp0 returns.
  s |= kStatReadyCmd | kStatReadyDma;
  if (g.vram_read_active) s |= kStatReadyVramToCpu;
  s |= static_cast<u32>(g.dma_direction & 3) << 29 | static_cast<u32>(g.lcf & 1) << 31;
  return s;
}

u32 gpu_read_gpuread() {
  GpuCore& g = g_gpu;
  // Without a readback running, the answer is the latch: a GP1 info result or the last pixel word.
  if (!g.vram_read_active) return g.gpuread_latch;
  u32 result = 0;
  for (int shift = 0; shift <= 16; shift += 16) {
    result |= static_cast<u32>(gr_vram_read((g.vram_read_x + g.vram_read_col) & 0x3FF,
                                            (g.vram_read_y + g.vram_read_row) & 0x1FF))
              << shift;
    if (++g.vram_read_col >= g.vram_read_w) {
      g.vram_read_col = 0;
      if (++g.vram_read_row >= g.vram_read_h) {
        g.vram_read_active = 0;
        // With an odd pixel count the last word ends after its low half, and the high half reads
        // 0.
        break;
      }
    }
  }
  // The second argument is true for the final word of a readback.
  gpu_diag_readback_word(result, !g.vram_read_active);
  g.gpuread_latch = result;
  return result;
}

u16* gpu_get_vram() { return &g_gpu.vram[0][0]; }
u16* gpu_get_vram_ptr() { return &g_gpu.vram[0][0]; }
// 1024 by 512 pixels of two bytes each.
u32 gpu_get_vram_bytes() { return 0x100000; }
u16 gpu_vram_peek(unsigned x, unsigned y) {
  // Coordinates outside VRAM give 0 here instead of wrapping as transfers do.
  if (x >= 1024 || y >= 512) return 0;
  return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
}
